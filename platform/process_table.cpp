// The process table: every engine process takes one 88-byte entry at
// start-up and frees it at its end. The table is a chain of shared segments
// of 50 entries (segment n has key 0x12340000 + n), created zero-filled when
// first needed, guarded by the named mutex "velMora.proclock". Main-segment
// words 67117 and 67118 count the entries in use and the group leaders
// among them.
//
// An entry whose process died without ending (killed, crashed) is found by
// the next process that joins the table, or by process_table_reclaim, and
// freed with its counts, so that dead sessions neither fill the table nor
// linger in the listings. A joining process frees the entries of processes
// that no longer exist at all (one system call an entry, so that hundreds
// of sessions can start at once); the entries of processes whose id has
// been taken by a later process, or that wait to be reaped, are freed by
// process_table_reclaim, and by a joining process that finds no free entry
// before it adds a segment to the chain.
#include "process_table.h"

#include "velmora/errors.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/time.h>
#include <vector>

extern "C" {
extern int signature;
int create_user_mailslot(int pid);
void close_user_mailslot(void);
}

namespace {

constexpr const char *kSource = "proctbl";
constexpr const char *kMutexName = "velMora.proclock";

struct Link {
  unsigned char *base;
};

struct TableState {
  std::unique_ptr<velmora::os::NamedMutex> mutex;
  std::vector<Link> chain; // segments mapped by this process, in order
  unsigned char *own = nullptr;
  pid_t owner = 0; // the process these globals belong to
};

TableState &state() {
  static TableState s;
  return s;
}

// A process made by fork has its parent's globals: the mappings and the
// mutex handle stay valid in it, but the entry is the parent's.
void forget_parent_state() {
  TableState &t = state();
  if (t.owner == getpid()) return;
  t.owner = getpid();
  t.own = nullptr;
}

void add_count(mainseg_word word, int delta) {
  if (!DBshmseg) return;
  uint32_t cur = velmora::ms_word(DBshmseg, word);
  if (delta < 0 && cur == 0) return; // never below zero
  velmora::ms_set_word(DBshmseg, word, cur + static_cast<uint32_t>(delta));
}

bool is_leader(const unsigned char *e) {
  return pte_word(e, PTE_PID) == pte_word(e, PTE_PGRP);
}

void store_local_time(unsigned char *e) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm tmv {};
  localtime_r(&tv.tv_sec, &tmv);
  const uint16_t f[8] = {static_cast<uint16_t>(tmv.tm_year + 1900), static_cast<uint16_t>(tmv.tm_mon + 1),
                         static_cast<uint16_t>(tmv.tm_wday),        static_cast<uint16_t>(tmv.tm_mday),
                         static_cast<uint16_t>(tmv.tm_hour),        static_cast<uint16_t>(tmv.tm_min),
                         static_cast<uint16_t>(tmv.tm_sec),         static_cast<uint16_t>(tv.tv_usec / 1000)};
  std::memcpy(e + PTE_START, f, sizeof f);
}

void store_login(unsigned char *e) {
  std::memset(e + PTE_LOGIN, 0, PTE_MSGSTATE - 2 - PTE_LOGIN);
  const char *login = velmora::getlogin();
  if (login) std::strncpy(reinterpret_cast<char *>(e + PTE_LOGIN), login, PTE_LOGIN_MAX);
}

// The wall-clock time, in milliseconds, at which the entry was filled.
int64_t entry_time_ms(const unsigned char *e) {
  uint16_t ms;
  std::memcpy(&ms, e + PTE_START + 7 * sizeof ms, sizeof ms);
  return static_cast<int64_t>(velmora::process_entry_start(e)) * 1000 + ms;
}

// Whether the entry's process still runs: a process with its id exists and
// started before the entry was filled (a process id reused since then
// names a process that started later). Two seconds of leeway cover the
// clocks' differences.
bool entry_alive(const unsigned char *e) {
  const auto pid = static_cast<pid_t>(pte_word(e, PTE_PID));
  const uint64_t ticks = velmora::os::process_start_ticks(pid);
  if (ticks == 0) return false;
  struct timespec real {};
  struct timespec boot {};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const long hz = sysconf(_SC_CLK_TCK);
  const int64_t boot_ms = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000 +
                          (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec) / 1000000;
  const int64_t started_ms = boot_ms + static_cast<int64_t>(ticks) * 1000 / (hz > 0 ? hz : 100);
  return started_ms <= entry_time_ms(e) + 2000;
}

// How closely a reclaim looks at the entries' processes.
enum class Check {
  Gone,  // only whether a process with the id exists at all
  Exact, // also whether it is the process that filled the entry, and not a zombie
};

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Frees the entries of processes that have ended; the caller holds the
// lock. Returns how many were freed.
int reclaim_dead_locked(Check check) {
  int freed = 0;
  for_each_process_entry([&](unsigned char *e) {
    const auto pid = static_cast<pid_t>(pte_word(e, PTE_PID));
    if (pid == getpid()) return;
    if (!process_gone(pid) && (check == Check::Gone || entry_alive(e))) return;
    clear_process_entry(e);
    ++freed;
  });
  return freed;
}

// The entries whose processes no longer exist, looked for without the lock
// (so that the many processes of a busy machine do not queue behind the
// system calls): the caller takes the lock and frees those still so.
std::vector<std::pair<unsigned char *, uint32_t>> gone_entries() {
  std::vector<std::pair<unsigned char *, uint32_t>> gone;
  for_each_process_entry([&](unsigned char *e) {
    const uint32_t pid = pte_word(e, PTE_PID);
    if (static_cast<pid_t>(pid) != getpid() && process_gone(static_cast<pid_t>(pid)))
      gone.emplace_back(e, pid);
  });
  return gone;
}

// The first free entry of the chain; with extend, a segment is added when
// every entry is taken. Null when there is none (or a segment could not be
// made).
unsigned char *free_entry(bool extend) {
  for (int s = 0;; ++s) {
    unsigned char *base = attach_segment(s, extend ? 1 : 0);
    if (!base) return nullptr;
    for (int i = 0; i < PT_ENTRIES; ++i)
      if (pte_word(base + i * PTE_SIZE, PTE_INUSE) == 0) return base + i * PTE_SIZE;
  }
}

} // namespace

namespace velmora {
time_t process_entry_start(const unsigned char *e) {
  uint16_t f[8];
  std::memcpy(f, e + PTE_START, sizeof f);
  struct tm tmv {};
  tmv.tm_year = f[0] - 1900;
  tmv.tm_mon = f[1] - 1;
  tmv.tm_mday = f[3];
  tmv.tm_hour = f[4];
  tmv.tm_min = f[5];
  tmv.tm_sec = f[6];
  tmv.tm_isdst = -1;
  return mktime(&tmv);
}

int process_table_reclaim() {
  if (!state().mutex) return 0;
  lock_process_table();
  int n = reclaim_dead_locked(Check::Exact);
  release_process_table();
  return n;
}
unsigned char *process_table_own_entry() {
  return state().own;
}
} // namespace velmora

extern "C" {

KQ_EXPORT void lock_process_table(void) {
  forget_parent_state();
  TableState &t = state();
  if (!t.mutex) fatal(KQMSG_PROCESS_TABLE_MUTEX, 0);
  const int r = velmora::kq_wait_for_object(t.mutex.get());
  // 128: the last holder died; the table itself is consistent word by word.
  if (r != 0 && r != 128) fatal(KQMSG_PROCESS_TABLE_MUTEX, errno);
}

KQ_EXPORT void release_process_table(void) {
  TableState &t = state();
  if (!t.mutex || !t.mutex->release()) {
    char text[96];
    std::snprintf(text, sizeof text, "Failed to release process table lock, pid=%d, handle=0x%x",
                  static_cast<int>(getpid()), 0u);
    kqu_report_error(kSource, __LINE__, text);
  }
}

KQ_EXPORT unsigned char *attach_segment(int n, int create) {
  TableState &t = state();
  while (static_cast<int>(t.chain.size()) <= n) {
    const int i = static_cast<int>(t.chain.size());
    const uint32_t key = PT_SEGMENT_KEY + static_cast<uint32_t>(i);
    int created = 0;
    int id = kqu_shm_get(key, PT_SEGMENT_SIZE, 1, &created);
    if (id < 0) {
      if (!create) return nullptr;
      id = kqu_shm_get(key, PT_SEGMENT_SIZE, 2, &created);
      if (id < 0) return nullptr;
    }
    void *base = kqu_shm_attach(id, 0, 2);
    if (!base) return nullptr;
    // A new segment is zero-filled by its creation.
    t.chain.push_back(Link{static_cast<unsigned char *>(base)});
  }
  return t.chain[n].base;
}

KQ_EXPORT int attach_process_table(void) {
  forget_parent_state();
  TableState &t = state();
  if (!t.mutex) {
    kqu_security_attributes *sa = kqu_sa();
    if (!sa) {
      kqu_event_log(kSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "Unable to generate security attributes");
      return 0;
    }
    const velmora::os::SecurityAttributes osa{static_cast<mode_t>(sa->mode), static_cast<gid_t>(sa->group)};
    kqu_free_sa(sa);
    bool existed = false;
    t.mutex = velmora::os::NamedMutex::create(kMutexName, false, &existed, osa);
    if (!t.mutex) {
      kqu_event_log(kSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "Failed to create process table mutex");
      return 0;
    }
  }
  // The chain's segments are mapped, and the entries of ended processes
  // found, before the table is locked.
  for (int s = 0; attach_segment(s, 0) != nullptr; ++s) {
  }
  const auto gone = gone_entries();
  lock_process_table();
  for (const auto &[e, pid] : gone)
    if (pte_word(e, PTE_INUSE) != 0 && pte_word(e, PTE_PID) == pid && process_gone(static_cast<pid_t>(pid)))
      clear_process_entry(e);
  unsigned char *entry = free_entry(false);
  if (!entry) {
    reclaim_dead_locked(Check::Exact);
    entry = free_entry(true);
  }
  if (!entry) {
    kqu_event_log(kSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr,
                  "Failed to attach process table memory segment");
    release_process_table();
    return 0;
  }
  std::memset(entry, 0, PTE_SIZE);
  const auto pid = static_cast<uint32_t>(getpid());
  const auto group = static_cast<uint32_t>(velmora::getpgrp());
  const uint32_t tty = get_ttytype();
  pte_set_word(entry, PTE_PID, pid);
  pte_set_word(entry, PTE_PGRP, group);
  pte_set_word(entry, PTE_UID, static_cast<uint32_t>(velmora::getuid()));
  store_local_time(entry);
  pte_set_word(entry, PTE_TTYTYPE, tty);
  store_login(entry);
  pte_set_word(entry, PTE_SIGNATURE, static_cast<uint32_t>(signature));
  uint32_t msgstate = 0;
  if (pid == group && (tty & (TTY_CONSOLE | TTY_TELNET)))
    msgstate = create_user_mailslot(static_cast<int>(pid)) ? 1 : 0;
  pte_set_word(entry, PTE_MSGSTATE, msgstate);
  __atomic_store_n(pte_pending(entry), 0u, __ATOMIC_SEQ_CST);
  // In use last, so that a reader never sees a half-filled entry in use.
  __atomic_store_n(reinterpret_cast<uint32_t *>(entry + PTE_INUSE), 1u, __ATOMIC_RELEASE);
  ntiflags = pte_pending(entry);
  t.own = entry;
  add_count(MSW_PROCESS_COUNT, 1);
  if (pid == group) add_count(MSW_LEADER_COUNT, 1);
  release_process_table();
  return 1;
}

KQ_EXPORT int update_user_pte_info(void) {
  TableState &t = state();
  if (!t.mutex || !t.own) return 0;
  lock_process_table();
  pte_set_word(t.own, PTE_UID, static_cast<uint32_t>(velmora::getuid()));
  pte_set_word(t.own, PTE_TTYTYPE, get_ttytype());
  store_login(t.own);
  release_process_table();
  return 1;
}

KQ_EXPORT void clear_process_entry(unsigned char *entry) {
  if (pte_word(entry, PTE_INUSE) == 0) return;
  add_count(MSW_PROCESS_COUNT, -1);
  if (is_leader(entry)) add_count(MSW_LEADER_COUNT, -1);
  __atomic_store_n(reinterpret_cast<uint32_t *>(entry + PTE_INUSE), 0u, __ATOMIC_RELEASE);
}

KQ_EXPORT void detach_process_table(void) {
  forget_parent_state();
  TableState &t = state();
  if (t.mutex) {
    lock_process_table();
    if (t.own) {
      // Signals posted from now on go to a word of the process's own.
      static uint32_t after_detach = 0;
      after_detach = __atomic_load_n(pte_pending(t.own), __ATOMIC_SEQ_CST);
      ntiflags = &after_detach;
      clear_process_entry(t.own);
      t.own = nullptr;
    }
    release_process_table();
    // This process's own mappings: unmapped with the table unlocked.
    for (Link &l : t.chain)
      kqu_shm_detach(l.base);
    t.chain.clear();
    t.mutex.reset();
  }
  close_user_mailslot();
}

KQ_EXPORT unsigned char *find_process_entry(int pid) {
  unsigned char *found = nullptr;
  for_each_process_entry([&](unsigned char *e) {
    if (static_cast<int>(pte_word(e, PTE_PID)) == pid) found = e;
    return found == nullptr;
  });
  return found;
}
}
