// The task-lock verbs LOCK, CLEAR.LOCKS and LIST.LOCKS, and RELEASE, which
// gives back record and file locks.
//
// Task locks are numbered 0 to 63, and no higher than the configured
// number of task locks (PSEMNUM): the owner table holds that many entries,
// so a higher number is refused and the listing shows that many.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/kqjobs.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int plock(int lock, int mode);
extern "C" int punlock(void);

namespace velmora::command {
namespace {

constexpr int kMaxTaskLocks = 64;
constexpr int kPerLine = 8;
// Keywords.
constexpr int kKwNoWait = 69, kKwHelper = 71;
// Modes of plock.
constexpr int kGiveBack = 0, kWait = 1, kNoWait = 2;
// The longest LOCK waits for the lock helper to clear its flag; the wait
// also ends when the helper has ended.
constexpr std::chrono::seconds kHelperWait{60};
constexpr uint32_t kHelperBit = 1;

// The task locks a sentence may name: 0 to 63 and below the configured
// number.
int task_lock_count() {
  return std::clamp(_PSEMNUM, 0, kMaxTaskLocks);
}

std::optional<int> lock_number(const std::string &word) {
  const std::optional<long> n = parse_integer(word);
  if (!n || *n < 0 || *n >= task_lock_count()) return std::nullopt;
  return static_cast<int>(*n);
}

int16_t owner_entry(int n) {
  int16_t v = 0;
  if (_Lattptr != nullptr) std::memcpy(&v, _Lattptr + 2 * n, 2);
  return v;
}

// The holder of task lock n's semaphore (0 when free).
int semaphore_holder(int n) {
  if (_USEMPTR == nullptr) return 0;
  uint32_t v = 0;
  std::memcpy(&v, _USEMPTR + static_cast<size_t>(_FSEMNUM + _USEMNUM + n) * 16 + 4, 4);
  return static_cast<int>(v);
}

// One table of entries: "n:holder" or "n:------", eight to a line.
template <typename Holder> void print_table(Holder holder) {
  const int count = task_lock_count();
  for (int n = 0; n < count; ++n) {
    const int who = holder(n);
    if (who == 0)
      fmtprint("%(r#2)i:------", n);
    else
      fmtprint("%(r#2)i:%(l#6)i", n, who);
    fmtprint((n + 1) % kPerLine == 0 ? "\n" : " ");
  }
}

// The user number an owner entry names: a process signature, or for a
// negative entry -k the word k of the signature table.
int owner_of(int n) {
  const int16_t e = owner_entry(n);
  if (e == 0) return 0;
  if (e > 0) return get_kq_signature(e);
  if (DBshmseg == nullptr) return 0;
  return static_cast<int32_t>(ms_entry(DBshmseg, MS_GROUP_SIGNATURES, static_cast<uint32_t>(-e)));
}

// Starts the lock helper for task lock n and waits for it to clear the
// helper flag, or to end, for a bounded time.
int lock_through_helper(int n) {
  std::fflush(stdout);
  std::fflush(stderr);
  Pflush(0);
  const char *home = getkqhome(1);
  std::string program =
      std::string(home && home != reinterpret_cast<char *>(-1) ? home : "") + "/bin/plock_set";
  const uint32_t saved = pp_word(PPS_LOCK_HELPER);
  pp_set(PPS_LOCK_HELPER, 1);
  char text[16];
  std::snprintf(text, sizeof text, "%d", n);
  start_lock_helper(program.c_str(), text, n);
  JobRecord *helper = job_list().empty() ? nullptr : &job_list().front();
  const auto until = std::chrono::steady_clock::now() + kHelperWait;
  while ((pp_word(PPS_LOCK_HELPER) & kHelperBit) && std::chrono::steady_clock::now() < until) {
    if (helper != nullptr) {
      job_check(*helper);
      if (helper->state != KQ_JOB_RUNNING) break;
    }
    ::sleep(1);
  }
  pp_set(PPS_LOCK_HELPER, saved);
  return 0;
}

// The path of a VOC file name with its dictionary part; empty when it is
// not a file.
std::string file_path(const std::string &dict, const std::string &name) {
  if (!VOC.fd_isopen) DBopenvoc(&VOC);
  int keyword = 0;
  char *p = DBkeyfile(&VOC, static_cast<int>(dict.size()), dict.c_str(), static_cast<int>(name.size()),
                      name.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string path = p;
  KQfree(p);
  return path;
}

} // namespace

int verb_lock(SentenceWords &words) {
  // The dispatch has given LOCK its number word.
  const std::string word = words.next().value_or("");
  const std::optional<int> n = lock_number(word);
  if (!n) {
    warning(KQMSG_LOCK_BAD_NUMBER, word.c_str());
    return -1;
  }
  int mode = kWait;
  if (const std::optional<std::string> option = words.next()) {
    const int kw = voc_keyword(*option);
    if (kw == kKwNoWait) {
      mode = kNoWait;
    } else if (kw == kKwHelper) {
      return lock_through_helper(*n);
    } else {
      warning(KQMSG_BAD_KEYWORD, option->c_str());
      return -1;
    }
  }
  if (plock(*n, mode) != 0)
    warning(KQMSG_LOCK_NOT_TAKEN, *n);
  else
    printmsg(KQMSG_LOCK_TAKEN, *n);
  return 0;
}

int verb_clear_locks(SentenceWords &words) {
  if (const std::optional<std::string> word = words.next()) {
    const std::optional<int> n = lock_number(*word);
    if (!n) {
      warning(KQMSG_LOCK_BAD_CLEAR_NUMBER, word->c_str());
      return -1;
    }
    const int rc = plock(*n, kGiveBack);
    if (rc == 0) {
      printmsg(KQMSG_LOCK_FREED, *n);
      return 0;
    }
    warning(KQMSG_LOCK_NOT_FREED, *n);
    return rc;
  }
  const int rc = punlock();
  if (rc == 0) {
    printmsg(KQMSG_LOCKS_ALL_FREED);
    return 0;
  }
  warning(KQMSG_LOCKS_ALL_NOT_FREED);
  return rc;
}

int verb_list_locks(SentenceWords &) {
  return list_locks_all(0);
}

int verb_release(SentenceWords &words) {
  std::optional<std::string> w = words.next();
  std::string dict;
  if (w) {
    const int kw = voc_keyword(*w);
    if (kw == kw::kDict || kw == kw::kPdict) {
      dict = kw == kw::kDict ? "DICT" : "PDICT";
      w = words.next();
    }
  }
  if (!w) return DBclrlock(nullptr, 0, nullptr);
  const std::string id = words.next().value_or(std::string());
  const std::string path = file_path(dict, *w);
  if (path.empty()) {
    warning(KQMSG_CANNOT_OPEN_FILE, w->c_str());
    return -1;
  }
  return DBclrlock(path.c_str(), static_cast<int>(id.size()),
                   id.empty() ? nullptr : reinterpret_cast<const unsigned char *>(id.data()));
}

} // namespace velmora::command

extern "C" KQ_EXPORT int list_locks_all(int semaphores) {
  using namespace velmora::command;
  if (semaphores != 0) {
    fmtprint("Process Lock Semaphore Table\n");
    print_table(semaphore_holder);
    fmtprint("\n\nProcess Lock Table\n");
  }
  print_table(owner_of);
  fmtprint("\n");
  return 0;
}
