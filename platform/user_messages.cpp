// Messages between the users of interactive sessions.
//
// Each interactive group leader owns a spool folder "msgspool/<pid>" under
// the engine's home, mode 01733: anyone may drop a message in, nobody but
// the owner can list it, and nobody can remove another's file. A sender
// writes one message as one file there, created exclusively with mode
// 0600, and posts the message signal to the receiver; the receiver's
// handler reads the folder in name order. The sender is whoever owns the
// file: the reader builds the header from that owner's login name itself
// and prints the text as it stands, never as a format.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "process_table.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"
#include "velmora/user_messages.h"

namespace velmora {

namespace {

constexpr const char *kSource = "msg_utils";

// First byte of a message file: an ordinary message gets a header and a
// line end, a plain one is shown as it stands.
constexpr char kOrdinary = 'M';
constexpr char kPlain = 'P';

constexpr mode_t kSpoolMode = 01733;
constexpr size_t kMaxMessage = 64 * 1024;

struct SlotState {
  std::string folder; // this process's spool folder; empty when none
};
SlotState &slot() {
  static SlotState s;
  return s;
}

// The spool folder of a receiver's pid.
std::string folder_of(int pid) {
  return spool_root() + "/" + std::to_string(pid);
}

// Makes dir with mode (exactly, whatever the umask) unless it is there as
// a real folder owned by owner; false when it is something else.
bool ensure_folder(const std::string &dir, mode_t mode, uid_t owner, bool replace_stale) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == owner) return ::chmod(dir.c_str(), mode) == 0;
    if (!replace_stale) return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode;
    // A stale folder of an earlier process with this pid.
    rmtree_spool(dir);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) return false;
  return ::chmod(dir.c_str(), mode) == 0;
}

std::string login_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

// Reads one message file; empty when it is not a message of its owner
// (not a regular file, linked elsewhere, readable by others, too long).
bool read_message(const std::string &path, std::string &body, uid_t &sender) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 &&
            static_cast<size_t>(st.st_size) <= kMaxMessage + 1;
  if (ok) {
    body.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, body.data(), body.size());
    ok = n == st.st_size && !body.empty() && (body[0] == kOrdinary || body[0] == kPlain);
    sender = st.st_uid;
  }
  ::close(fd);
  return ok;
}

void print_text(const std::string &text) {
  Pprint(0, static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()));
}

std::atomic<unsigned> g_sequence{0};

} // namespace

std::string spool_root() {
  const char *home = getkqhome(1);
  return std::string(home && home != reinterpret_cast<char *>(-1) ? home : ".") + "/msgspool";
}

void rmtree_spool(const std::string &dir) {
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ::unlinkat(dirfd(d), e->d_name, 0);
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

std::vector<std::string> take_messages() {
  std::vector<std::string> shown;
  const std::string &dir = slot().folder;
  if (dir.empty()) return shown;
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    kqu_report_error(kSource, __LINE__, "Unable to get mailslot info");
    return shown;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string path = dir + "/" + name;
    std::string body;
    uid_t sender = 0;
    const bool ok = read_message(path, body, sender);
    ::unlink(path.c_str());
    if (!ok) {
      kqu_report_error(kSource, __LINE__, "Unable to read from mailslot");
      continue;
    }
    std::string text;
    if (body[0] == kOrdinary) {
      STR h = kqgetmsg(KQMSG_USER_MSG_HEADER, login_of(sender).c_str());
      if (h.data && h.length > 0)
        text.assign(reinterpret_cast<const char *>(h.data), static_cast<size_t>(h.length));
      if (h.data && h.length > 0) KQfree(h.data);
      text += body.substr(1) + "\n";
    } else {
      text = body.substr(1);
    }
    shown.push_back(text);
  }
  return shown;
}

} // namespace velmora

using namespace velmora;

extern "C" {

// The handler of the message signal: prints every message waiting, as it
// stands.
KQ_EXPORT void mailslot_reader(int) {
  for (const std::string &text : take_messages()) {
    if (!text.empty() && text.back() == '\n') {
      print_text(text.substr(0, text.size() - 1));
      Pcrlf(0);
    } else {
      print_text(text);
    }
  }
  Pflush(0);
}

KQ_EXPORT int create_user_mailslot(int pid) {
  const uid_t me = ::geteuid();
  const std::string root = spool_root();
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (::mkdir(root.c_str(), 0700) == 0) ::chmod(root.c_str(), kSpoolMode);
  }
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != kSpoolMode) {
    kqu_report_error(kSource, __LINE__, "Unable to create Mailslot");
    return 0;
  }
  const std::string dir = folder_of(pid);
  if (!ensure_folder(dir, kSpoolMode, me, true)) {
    kqu_report_error(kSource, __LINE__, "Unable to create Mailslot");
    return 0;
  }
  slot().folder = dir;
  set_message_signal_handler(mailslot_reader);
  return 1;
}

KQ_EXPORT void close_user_mailslot(void) {
  SlotState &s = slot();
  if (s.folder.empty()) return;
  rmtree_spool(s.folder);
  s.folder.clear();
}

KQ_EXPORT int msg_send_msg(int, int pid, int, int length, const char *text, int plain) {
  if (pid <= 0 || length < 0 || (length > 0 && text == nullptr)) return -1;
  const std::string dir = folder_of(pid);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != kSpoolMode) {
    kqu_report_error(kSource, __LINE__, "Unable to open mailslot file");
    return -1;
  }
  // The text ends at its first NUL byte.
  size_t n = static_cast<size_t>(length);
  if (const void *nul = n ? std::memchr(text, '\0', n) : nullptr)
    n = static_cast<size_t>(static_cast<const char *>(nul) - text);
  if (n > kMaxMessage) n = kMaxMessage;
  std::string body(1, plain ? kPlain : kOrdinary);
  body.append(text ? text : "", n);
  // Names sort in the order of sending from one sender.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char name[96];
  std::snprintf(name, sizeof name, "/%020lld.%09ld.%d.%u", static_cast<long long>(ts.tv_sec), ts.tv_nsec,
                static_cast<int>(::getpid()), g_sequence.fetch_add(1));
  const std::string path = dir + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    kqu_report_error(kSource, __LINE__, "Unable to open mailslot file");
    return -1;
  }
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    kqu_report_error(kSource, __LINE__, "Unable to Write to mailslot");
    return -1;
  }
  kq_kill(pid, KQSIG_MESSAGE);
  return 0;
}

KQ_EXPORT int userlist_match(unsigned char *entry, char **names, int count) {
  const char *login = reinterpret_cast<const char *>(entry + PTE_LOGIN);
  const char *slash = std::strchr(login, '\\');
  for (int i = 1; i < count; ++i) {
    const char *n = names[i];
    if (n == nullptr) continue;
    if (strcasecmp(n, login) == 0) return i;
    if (slash) {
      if (strcasecmp(n, slash + 1) == 0) return i;
      const size_t dl = static_cast<size_t>(slash - login);
      if (std::strlen(n) == dl && strncasecmp(n, login, dl) == 0) return i;
    }
    char *end = nullptr;
    const long v = std::strtol(n, &end, 10);
    if (end && *end == '\0' && end != n && v != 0 && static_cast<uint32_t>(v) == pte_word(entry, PTE_PGRP))
      return i;
  }
  return 0;
}

KQ_EXPORT void msg_build_userlist(msg_user **list, int *count, char **names, int nnames, int *found, int,
                                  int all, int self) {
  int capacity = *count;
  auto append = [&](const char *name, uint32_t pgrp, uint32_t accepts) {
    if (*count >= capacity) {
      capacity += 128;
      *list = static_cast<msg_user *>(std::realloc(*list, sizeof(msg_user) * static_cast<size_t>(capacity)));
    }
    (*list)[(*count)++] = msg_user{const_cast<char *>(name), pgrp, accepts};
  };
  if (self) {
    unsigned char *own = find_process_entry(static_cast<int>(::getpid()));
    unsigned char *leader = own ? find_process_entry(static_cast<int>(pte_word(own, PTE_PGRP))) : nullptr;
    if (own)
      append(reinterpret_cast<const char *>(own + PTE_LOGIN), pte_word(own, PTE_PGRP),
             leader && pte_word(leader, PTE_MSGSTATE) == 1 ? 1 : 0);
    return;
  }
  lock_process_table();
  for_each_process_entry([&](unsigned char *e) {
    if (pte_word(e, PTE_PID) != pte_word(e, PTE_PGRP)) return;
    if (!(pte_word(e, PTE_TTYTYPE) & (TTY_CONSOLE | TTY_TELNET))) return;
    int which = all ? 0 : userlist_match(e, names, nnames);
    if (!all && which == 0) return;
    if (which && found) found[which] = 1;
    append(reinterpret_cast<const char *>(e + PTE_LOGIN), pte_word(e, PTE_PGRP),
           pte_word(e, PTE_MSGSTATE) == 1 ? 1 : 0);
  });
  release_process_table();
}

KQ_EXPORT void msg_display_user(const char *name, int pgrp, int, int kind) {
  switch (kind) {
  case 1:
    printmsg(KQMSG_USER_LINE, name, pgrp, "Accept");
    break;
  case 2:
    printmsg(KQMSG_USER_LINE, name, pgrp, "Reject");
    break;
  case 3:
    printmsg(KQMSG_NO_SUCH_USER);
    break;
  case 4:
    fmtprint(" %n(%i)", name, pgrp);
    break;
  case 5:
    printmsg(KQMSG_MSG_ACCEPTING);
    break;
  case 6:
    printmsg(KQMSG_MSG_REFUSING);
    break;
  default:
    break;
  }
}

// The process-table entry of this process's group leader, or null.
static unsigned char *own_leader() {
  unsigned char *own = find_process_entry(static_cast<int>(::getpid()));
  return own ? find_process_entry(static_cast<int>(pte_word(own, PTE_PGRP))) : nullptr;
}

KQ_EXPORT void msg_change_state(int on) {
  // A process outside the table, or a leader without a spool, has nothing
  // to change.
  unsigned char *leader = own_leader();
  if (leader == nullptr || pte_word(leader, PTE_MSGSTATE) == 0) return;
  lock_process_table();
  if (pte_word(leader, PTE_MSGSTATE) != 0) pte_set_word(leader, PTE_MSGSTATE, on ? 1 : 2);
  release_process_table();
}

KQ_EXPORT int msg_accept_state(void) {
  unsigned char *leader = own_leader();
  return leader && pte_word(leader, PTE_MSGSTATE) == 1 ? 1 : 0;
}

KQ_EXPORT int msg_operator_accept_state(void) {
  return 0;
}

KQ_EXPORT int GetGlobalName(char *name) {
  // Decided once per process: KQTSOFF forbids global names, KQTSON asks
  // for them; this system has one namespace for named objects, so without
  // KQTSON names stay as they are.
  static const bool global = !std::getenv("KQTSOFF") && std::getenv("KQTSON");
  if (global && name) {
    const size_t n = std::strlen(name);
    std::memmove(name + 7, name, n + 1);
    std::memcpy(name, "Global\\", 7);
  }
  return 0;
}

} // extern "C"
