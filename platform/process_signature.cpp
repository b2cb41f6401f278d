// Process signatures: the small number (the user number) that names a whole
// process group to the lock layer, the per-process segment's key and
// @USERNO. Two hash tables in the main segment map groups to signatures:
//
//   signature table, slots 1-32767, word at byte 137332 + 4s: the group's
//     key (process-group id plus KQUNO_INCREMENT), giving signature s;
//   group table, slots 1-32766, word at byte 6264 + 4s: the negated group
//     id, giving signature -s.
//
// Both are guarded by engine semaphore FSEMNUM + GSEMNUM, taken inside a
// critical section. With NOKQLONGPID set, process ids are the signatures.
#include "velmora/export.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
KQ_EXPORT int signature = 0;
KQ_EXPORT int32_t NET_signature = 0;
KQ_EXPORT int Mypid = 0;
}

namespace velmora {
// The start value of the signature: the process group plus KQUNO_INCREMENT
// (0 for a background process); set by the shared-memory start-up.
int user_number = 0;
} // namespace velmora

namespace {

constexpr int kSigSlots = MS_PROCESS_SIGNATURE_SLOTS;
constexpr int kGroupSlots = MS_GROUP_SIGNATURE_SLOTS;

bool g_inserted = false; // this process entered its group's slot

bool nolongpid() {
  static const bool on = std::getenv("NOKQLONGPID") != nullptr;
  return on;
}
bool signature_log() {
  static const bool on = std::getenv("KQ_SIGNATURE_LOG") != nullptr;
  return on;
}

// A slot of one of the main segment's two signature tables.
struct Slot {
  mainseg_offset table;
  uint32_t index;
};
Slot sig_slot(int s) {
  return {MS_PROCESS_SIGNATURES, static_cast<uint32_t>(s)};
}
Slot group_slot(int s) {
  return {MS_GROUP_SIGNATURES, static_cast<uint32_t>(s)};
}
uint32_t load(Slot w) {
  return velmora::ms_entry(DBshmseg, w.table, w.index);
}
void store(Slot w, uint32_t v) {
  velmora::ms_set_entry(DBshmseg, w.table, w.index, v);
}

// Holds the tables' semaphore inside a critical section.
class TableGuard {
public:
  TableGuard() {
    ++Icritical;
    kqconfig_rec rec;
    rec = *velmora::ms_config(DBshmseg);
    n_ = static_cast<int>(rec.w[KQC_FSEMNUM] + rec.w[KQC_GSEMNUM]);
    held_ = semset(n_) == 0;
  }
  ~TableGuard() {
    if (held_) semclr(n_);
    kq_critical_leave();
  }
  bool held() const { return held_; }
  TableGuard(const TableGuard &) = delete;
  TableGuard &operator=(const TableGuard &) = delete;

private:
  int n_ = 0;
  bool held_ = false;
};

// True unless the process is known to be gone (a process of another user
// counts as alive).
bool alive(int pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

int group_of_process() {
  int g = velmora::getpgrp();
  return g != 0 ? g : static_cast<int>(getpid());
}

} // namespace

namespace velmora {
int uno_increment() {
  static const int inc = [] {
    const char *v = std::getenv("KQUNO_INCREMENT");
    return v ? std::atoi(v) : 0;
  }();
  return inc;
}
bool signature_inserted() {
  return g_inserted;
}
} // namespace velmora

extern "C" {

KQ_EXPORT int LogProcessExecutable(const char *text);

KQ_EXPORT void assign_kq_signature(void) {
  if (nolongpid() || !DBshmseg) return;
  const auto value = static_cast<uint32_t>(velmora::user_number);
  int home = static_cast<int>(value & 0x7FFF);
  if (home == 0) home = 1;
  int found = 0;
  bool inserted = false;
  {
    TableGuard guard;
    if (!guard.held()) {
      signature = 0;
      return;
    }
    for (int n = 0; n < kSigSlots && !found; ++n) {
      const int s = (home - 1 + n) % kSigSlots + 1;
      const uint32_t cur = load(sig_slot(s));
      if (cur == 0 || cur == value) {
        inserted = cur == 0;
        store(sig_slot(s), value);
        found = s;
      }
    }
  }
  if (!found) {
    signature = 0;
    return;
  }
  char line[96];
  std::snprintf(line, sizeof line, "*** kq_sig_hash: process group pid = %d hash key = %d",
                static_cast<int>(value), found);
  LogProcessExecutable(line);
  g_inserted = inserted;
  signature = found;
}

KQ_EXPORT void assign_group_signature(void) {
  if (!DBshmseg) return;
  const int g = -signature; // the signature holds -g on entry
  const uint32_t value = static_cast<uint32_t>(-g);
  TableGuard guard;
  if (!guard.held()) {
    signature = 0;
    return;
  }
  const int home = static_cast<int>(static_cast<uint32_t>(g) % kGroupSlots) + 1;
  for (int n = 0; n < kGroupSlots; ++n) {
    const int s = (home - 1 + n) % kGroupSlots + 1;
    const uint32_t cur = load(group_slot(s));
    if (cur == 0 || cur == value) {
      g_inserted = cur == 0;
      store(group_slot(s), value);
      signature = -s;
      return;
    }
  }
  signature = 0;
}

KQ_EXPORT int pid_to_signature(int pid) {
  if (nolongpid() || !DBshmseg) return pid;
  TableGuard guard;
  // The signature table holds group keys: a group id plus the increment.
  // The search is for that key, from the slot where its entry started
  // probing; a search for the bare id would never find a group's slot
  // while an increment is set.
  const uint32_t key = static_cast<uint32_t>(pid + velmora::uno_increment());
  int home = static_cast<int>(key & 0x7FFF);
  if (home == 0) home = 1;
  for (int n = 0; n < kSigSlots; ++n) {
    const int s = (home - 1 + n) % kSigSlots + 1;
    if (load(sig_slot(s)) == key) return s;
  }
  const uint32_t neg = static_cast<uint32_t>(-pid);
  const int ghome = static_cast<int>(static_cast<uint32_t>(pid) % kGroupSlots) + 1;
  for (int n = 0; n < kGroupSlots; ++n) {
    const int s = (ghome - 1 + n) % kGroupSlots + 1;
    if (load(group_slot(s)) == neg) return -s;
  }
  return pid;
}

KQ_EXPORT int get_kq_signature(int n) {
  if (nolongpid() || n >= 32768 || !DBshmseg) return n;
  if (n >= 1) {
    const auto v = static_cast<int32_t>(load(sig_slot(n)));
    if (v >= 1) return v;
  }
  return group_of_process();
}

KQ_EXPORT int kq_sig_count(void) {
  if (!DBshmseg) return 0;
  TableGuard guard;
  int c = 0;
  for (int s = 1; s <= kSigSlots; ++s)
    c += load(sig_slot(s)) != 0;
  return c;
}

KQ_EXPORT int sig_count(void) {
  if (!DBshmseg) return 0;
  TableGuard guard;
  int c = 0;
  for (int s = 1; s <= kGroupSlots; ++s)
    c += load(group_slot(s)) != 0;
  return c;
}

KQ_EXPORT int clean_signature_table(void) {
  if (!DBshmseg) return 0;
  TableGuard guard;
  for (int s = 1; s <= kSigSlots; ++s) {
    const auto v = static_cast<int32_t>(load(sig_slot(s)));
    if (v != 0 && !alive(v - velmora::uno_increment())) store(sig_slot(s), 0);
  }
  for (int s = 1; s <= kGroupSlots; ++s) {
    const auto v = static_cast<int32_t>(load(group_slot(s)));
    if (v != 0 && !alive(-v)) store(group_slot(s), 0);
  }
  return 0;
}

KQ_EXPORT void clear_kq_signature(int slot, int force) {
  if (nolongpid() || !DBshmseg || (!g_inserted && !force)) return;
  if (slot < 1 || slot > kSigSlots) return;
  char line[96];
  std::snprintf(line, sizeof line, "--- clear_kq_signature: hash key = %d process group pid = %d", slot,
                static_cast<int>(load(sig_slot(slot))));
  LogProcessExecutable(line);
  TableGuard guard;
  store(sig_slot(slot), 0);
  g_inserted = false;
}

KQ_EXPORT int LogProcessExecutable(const char *text) {
  if (!signature_log()) return 0;
  const char *home = getkqhome(1);
  if (!home || !*home) return 0;
  const std::string path = std::string(home) + "/kq_signature_table.txt";
  FILE *f = std::fopen(path.c_str(), "a+");
  if (!f) return 0;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) {
    std::fprintf(f, "Unable to find first module. Error = %d\n", errno);
    std::fclose(f);
    return 0;
  }
  exe[n] = '\0';
  const time_t now = std::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char when[16], day[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &tmv);
  std::strftime(day, sizeof day, "%m/%d/%y", &tmv);
  std::fprintf(f, "%s\n", text);
  std::fprintf(f, "    %s %s pid = %d executable:  %s\n", when, day, static_cast<int>(getpid()), exe);
  std::fclose(f);
  return 1;
}
}

namespace velmora {
// The group leader's end: its signature slot is freed (the group-table slot
// of a negative signature too).
void release_group_signature() {
  if (signature > 0) {
    clear_kq_signature(signature, 0);
  } else if (signature < 0 && g_inserted && DBshmseg && -signature <= kGroupSlots) {
    TableGuard guard;
    store(group_slot(-signature), 0);
    g_inserted = false;
  }
}
} // namespace velmora
