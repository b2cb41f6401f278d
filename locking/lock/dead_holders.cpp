// What a process that ends without clean-up (killed, crashed) held in the
// lock tables is given back by whoever first meets it: a request that waits
// for a latch or a lock asks, every quarter of a second, whether any process
// that uses the tables has died, and the lock daemon sweeps once a second.
//
// Every process that takes a latch or a file lock keeps a small holder
// record in a shared object of its own, "lkh.<pid>" in the IPC namespace:
// its process id, signature and kernel start time, and a copy of its
// held-latch table (latch counts in the group entries carry no holder, so
// the copy is what says which counts a dead process still had). A process
// is dead when no process with its id and start time runs any more, so a
// reused process id is never taken for the dead one.
//
// The release claims the dead process's record (one releaser only), lowers
// the latch counts its copy names, removes its update locks and file locks
// and its node from shared locks, frees its waiter slots, each section under
// its own semaphore, and removes the record. When no process of the dead
// one's group is left, its signature slot, its group's per-process segment
// and its signal event file go too.
#include "lock_tables.h"

#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmora {
int process_table_reclaim();
int uno_increment();
} // namespace velmora

namespace velmora::lk {

static_assert(sizeof(HeldLatch) == 24 && offsetof(HolderRecord, latch) == 24, "holder record layout");

HolderRecord *holder_mapped = nullptr;

namespace {

constexpr uint32_t kMagicLive = 0x314B484Cu;      // "LHK1": the holder runs (or ran)
constexpr uint32_t kMagicReleasing = 0x324B484Cu; // claimed by a releaser
constexpr int kLatchSlots = kHolderSlots;
static_assert(sizeof(HolderRecord::latch) / sizeof(HeldLatch) == kLatchSlots, "one slot per held latch");
constexpr uint32_t kPerProcessKeyBase = 0xBBDC7478u;
constexpr int kSigSlots = MS_PROCESS_SIGNATURE_SLOTS;

velmora::lk::CutOffChangeRepair &cut_off_repair() {
  static velmora::lk::CutOffChangeRepair fn = nullptr;
  return fn;
}

struct CommitUndo {
  velmora::lk::CutOffCommitDue due = nullptr;
  velmora::lk::CutOffCommitUndo undo = nullptr;
};
CommitUndo &cut_off_commit() {
  static CommitUndo hooks;
  return hooks;
}

// Whether this process may put back a dead process's cut-off commit: it is
// a session (it has a lock signature) and holds no latch, so the record
// writes of the undo can wait for no latch of its own.
bool can_undo_commit() {
  return NET_signature != 0 && DBlatchcnt == 0;
}

std::string record_name(pid_t pid) {
  return "lkh." + std::to_string(pid);
}
std::string record_prefix() {
  return "velmora." + os::ipc_namespace() + ".lkh.";
}

struct Own {
  HolderRecord *rec = nullptr;
  pid_t pid = 0;
};
Own g_own;

HolderRecord *map_record(const std::string &name, bool create) {
  const std::string path = os::ipc_object_name(name);
  mode_t mode = 0660;
  gid_t group = static_cast<gid_t>(-1);
  if (create) {
    if (kqu_security_attributes *sa = kqu_sa()) {
      mode = static_cast<mode_t>(sa->mode);
      group = static_cast<gid_t>(sa->group);
      kqu_free_sa(sa);
    }
  }
  const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), mode);
  if (fd < 0) return nullptr;
  if (create) {
    (void)!fchmod(fd, mode);
    if (group != static_cast<gid_t>(-1)) (void)!fchown(fd, static_cast<uid_t>(-1), group);
    if (ftruncate(fd, sizeof(HolderRecord)) != 0) {
      close(fd);
      return nullptr;
    }
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(HolderRecord)) {
      close(fd);
      return nullptr;
    }
  }
  void *p = mmap(nullptr, sizeof(HolderRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<HolderRecord *>(p);
}

// At a normal end the process's record goes with it (a process made by
// fork runs its parent's handler: it removes only its own record).
void forget_own_record() {
  if (g_own.pid != os::self_pid() || !g_own.rec) return;
  holder_mapped = nullptr;
  munmap(g_own.rec, sizeof(HolderRecord));
  shm_unlink(os::ipc_object_name(record_name(g_own.pid)).c_str());
  g_own = Own{};
}

// A fork child holds no latch of its parent's and keeps no copy of its
// record: its first latch makes a record of its own. The parent's mapping
// stays in the child until then (own_record finds it by the process id).
void forget_parents_record_in_child() {
  holder_mapped = nullptr;
}

// This process's record, made on first use (null when it cannot be made:
// the locks then work as before, only a death goes unnoticed).
HolderRecord *own_record() {
  const pid_t me = os::self_pid();
  if (g_own.pid == me) return g_own.rec;
  static const bool at_end =
      std::atexit(forget_own_record) == 0 && pthread_atfork(nullptr, nullptr, forget_parents_record_in_child) == 0;
  (void)at_end;
  // A record under this process id left by a dead process whose id was
  // reused is released first, so that its holdings are not lost.
  if (HolderRecord *old = map_record(record_name(me), false)) {
    const bool stale = old->start_ticks != os::process_start_ticks(me);
    munmap(old, sizeof(HolderRecord));
    if (stale) LK_release_dead();
  }
  // A process made by fork has its parent's mapping: it gets one of its own.
  g_own.pid = me;
  g_own.rec = map_record(record_name(me), true);
  if (g_own.rec) {
    g_own.rec->pid = me;
    g_own.rec->sig = my_sig();
    g_own.rec->count = 0;
    g_own.rec->start_ticks = os::process_start_ticks(me);
    __atomic_store_n(&g_own.rec->magic, kMagicLive, __ATOMIC_RELEASE);
  }
  holder_mapped = g_own.rec;
  return g_own.rec;
}

// Lowers the counts of one latch a dead process held.
void release_latch(const HeldLatch &l, int32_t sig) {
  fdesc f{};
  f.fd_ino = l.inode;
  f.fd_dev = l.device;
  const int r = record_section(&f, l.group);
  const int S = _FSEMNUM + r;
  if (sem_take(S) != 0) return;
  unsigned char *g = find_group(r, &f, l.group);
  if (g && !group_free(g)) {
    auto lower = [g](uint32_t off) {
      if (u16(g, off) > 0) put<uint16_t>(g, off, static_cast<uint16_t>(u16(g, off) - 1));
    };
    switch (l.mode) {
    case LK_READ:
      lower(GL_RD);
      break;
    case LK_SHARED:
      lower(GL_SH);
      break;
    case LK_EXCL:
      lower(GL_EX);
      break;
    case LK_WRITE:
      if (i32(g, GL_OWNER) == sig) set_write_latch(g, false);
      break;
    }
    if (group_empty(g)) remove_group(r, g);
  }
  sem_give(S);
}

struct Dead {
  pid_t pid;
  int32_t sig;
};

bool is_dead_pid(const std::vector<Dead> &dead, int32_t pid) {
  for (const Dead &d : dead)
    if (d.pid == pid) return true;
  return false;
}

// The values of the owner list at head whose process is dead.
std::vector<int32_t> dead_owners(unsigned char *list, int head, const std::vector<Dead> &dead) {
  int32_t value = 0, pid = 0;
  std::vector<int32_t> gone;
  for (int ok = DBlist_first(list, head, &value, &pid); ok == 1;
       ok = DBlist_next(list, head, value, &value, &pid))
    if (is_dead_pid(dead, pid)) gone.push_back(value);
  return gone;
}

// Frees the waiter slots of the table w that dead processes hold.
void drop_dead_waiters(unsigned char *w, const std::vector<Dead> &dead) {
  for (int k = 1; k < RUCHUNK; ++k) {
    const unsigned char *slot = w + size_t(k) * WT_SIZE;
    if (u32(slot, WT_STATUS) != 0 && is_dead_pid(dead, i32(slot, WT_WPID))) DBwait_remove(w, k);
  }
}

// Removes the dead processes' record locks, owner nodes and waiter slots of
// record section r.
void sweep_record_section(int r, const std::vector<Dead> &dead) {
  const int S = _FSEMNUM + r;
  if (sem_take(S) != 0) return;
  unsigned char *list = record_list(r);
  for (int i = 0; i < RUCHUNK;) {
    unsigned char *e = record_entry(r, i);
    if (!entry_used(e)) break;
    if (!long_ids() && i64(e, RL_GROUP) == kContinuationGroup) {
      ++i;
      continue;
    }
    if (u32(e, RL_STATE) & kReadU) {
      if (is_dead_pid(dead, i32(e, RL_PID))) {
        remove_record_in_order(r, i);
        continue;
      }
      ++i;
      continue;
    }
    int head = static_cast<int>(u32(e, RL_OWNER));
    bool removed = false;
    for (int32_t v : dead_owners(list, head, dead)) {
      const int nh = DBlist_delete(list, head, v);
      const uint32_t count = u32(e, RL_STATE) & 0x7FFF;
      put<uint32_t>(e, RL_STATE, count > 0 ? count - 1 : 0);
      if (nh > 0) {
        head = nh;
        put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
      } else {
        remove_record_in_order(r, i);
        removed = true;
        break;
      }
    }
    if (!removed) ++i;
  }
  drop_dead_waiters(record_waiters(r), dead);
  sem_give(S);
}

void sweep_file_section(int s, const std::vector<Dead> &dead) {
  if (sem_take(s) != 0) return;
  unsigned char *sec = _ULFKPTR + size_t(s) * _LFKOFF;
  unsigned char *list = file_list(s);
  auto remove = [&](int i) {
    int last = i;
    for (int k = i + 1; k < _ULFKNUM && u32(sec + size_t(k) * FL_SIZE, FL_INODE) != 0; ++k)
      last = k;
    if (last != i) std::memcpy(sec + size_t(i) * FL_SIZE, sec + size_t(last) * FL_SIZE, FL_SIZE);
    std::memset(sec + size_t(last) * FL_SIZE, 0, FL_SIZE);
  };
  for (int i = 0; i < _ULFKNUM;) {
    unsigned char *e = sec + size_t(i) * FL_SIZE;
    if (u32(e, FL_INODE) == 0) break;
    if ((u32(e, FL_MODE) & LK_FMODE_MASK) != LK_FS) {
      if (is_dead_pid(dead, i32(e, FL_PID))) {
        remove(i);
        continue;
      }
      ++i;
      continue;
    }
    int head = static_cast<int>(u32(e, FL_OWNER));
    bool removed = false;
    for (int32_t v : dead_owners(list, head, dead)) {
      const int nh = DBlist_delete(list, head, v);
      const uint32_t count = u32(e, FL_MODE) & 0x7FFF;
      if (nh > 0) {
        head = nh;
        put<uint32_t>(e, FL_OWNER, static_cast<uint32_t>(nh));
        put<uint32_t>(e, FL_MODE, LK_FS | (count > 0 ? count - 1 : 0));
      } else {
        remove(i);
        removed = true;
        break;
      }
    }
    if (!removed) ++i;
  }
  drop_dead_waiters(file_waiters(s), dead);
  sem_give(s);
}

// True when no process is left in the process group.
bool group_gone(pid_t pgrp) {
  return pgrp > 0 && ::kill(-pgrp, 0) != 0 && errno == ESRCH;
}

// The signature slot, the group's per-process segment and the event file
// of a dead process whose group has no process left.
void release_process_objects(const Dead &d) {
  const std::string event = "/dev/shm" + os::ipc_object_name("velMora.sigevent." + std::to_string(d.pid));
  ::unlink(event.c_str());
  const int s = d.sig & 0xFFFF;
  if (s < 1 || s > kSigSlots) return;
  const auto value =
      static_cast<int32_t>(ms_entry(DBshmseg, MS_PROCESS_SIGNATURES, static_cast<uint32_t>(s)));
  if (value == 0) return;
  if (!group_gone(value - uno_increment())) return;
  int created = 0;
  const int id = kqu_shm_get(kPerProcessKeyBase + static_cast<uint32_t>(d.sig), 0, 1, &created);
  if (id >= 0) kqu_shm_remove(id);
  clear_kq_signature(s, 1);
}

} // namespace

// The record made on first use (a request has normally made it already).
void holder_latch_added_first(int index, int32_t mode, const fdesc *f, int64_t group) {
  if (HolderRecord *rec = own_record()) holder_write_added(rec, index, mode, f, group);
}
void holder_latch_removed_first(int index) {
  if (HolderRecord *rec = own_record()) holder_write_removed(rec, index);
}

void holder_register_slow() {
  own_record();
}

namespace {

using DeadClock = std::chrono::steady_clock;
constexpr auto kDeadCheckEvery = std::chrono::milliseconds(250);

DeadClock::time_point &next_dead_check() {
  static thread_local DeadClock::time_point next{};
  return next;
}

} // namespace

bool dead_holders_check_due() {
  return DeadClock::now() >= next_dead_check();
}

int release_dead_if_due() {
  const auto now = DeadClock::now();
  if (now < next_dead_check()) return 0;
  next_dead_check() = now + kDeadCheckEvery;
  return LK_release_dead();
}

namespace {

// Rebuilds an owner-list area from the holder lists of the entries that use
// it, so that nodes a torn change left behind go back to the free chain.
// heads: the list head of each entry (rewritten); nodes: the area's size.
void rebuild_lists(unsigned char *list, int nodes, std::vector<unsigned char *> &entries, uint32_t head_off) {
  std::vector<std::vector<std::pair<int32_t, int32_t>>> holders(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const int head = static_cast<int>(u32(entries[k], head_off));
    int32_t v = 0, pid = 0;
    int guard = 0;
    for (int ok = DBlist_first(list, head, &v, &pid); ok == 1 && guard < nodes;
         ok = DBlist_next(list, head, v, &v, &pid), ++guard)
      holders[k].emplace_back(v, pid);
  }
  DBlist_init(list, nodes);
  for (size_t k = 0; k < entries.size(); ++k) {
    int head = 0;
    for (const auto &h : holders[k]) {
      const int nh = DBlist_add(list, head, h.first, h.second);
      if (nh > 0) head = nh;
    }
    put<uint32_t>(entries[k], head_off, static_cast<uint32_t>(head));
  }
}

// A record section whose semaphore's last holder died inside it: entries
// that a torn change left half written or twice go, holder lists are
// rebuilt and each group entry's IN count is counted again.
void repair_record_section(int r) {
  const size_t E = size_t(entry_size());
  // Used entries to the front, in order; a second copy of an entry goes.
  std::vector<std::vector<unsigned char>> kept;
  for (int i = 0; i < RUCHUNK; ++i) {
    const unsigned char *e = record_entry(r, i);
    if (!entry_used(e)) continue;
    bool twice = false;
    for (const auto &k : kept)
      if (std::memcmp(k.data(), e, E) == 0 && i64(e, RL_GROUP) != kContinuationGroup) twice = true;
    if (!twice) kept.emplace_back(e, e + E);
  }
  for (int i = 0; i < RUCHUNK; ++i)
    std::memset(record_entry(r, i), 0, E);
  for (size_t i = 0; i < kept.size(); ++i)
    std::memcpy(record_entry(r, static_cast<int>(i)), kept[i].data(), E);
  unsigned char *list = record_list(r);
  for (int i = 0; i < RUCHUNK;) {
    unsigned char *e = record_entry(r, i);
    if (!entry_used(e)) break;
    const bool cont = !long_ids() && i64(e, RL_GROUP) == kContinuationGroup;
    bool bad = false;
    if (!cont) {
      if (u32(e, RL_STATE) & kReadU) {
        bad = i32(e, RL_OWNER) == 0 || i32(e, RL_PID) == 0;
      } else {
        int32_t v = 0, pid = 0;
        bad = DBlist_first(list, static_cast<int>(u32(e, RL_OWNER)), &v, &pid) != 1;
      }
    }
    if (bad) {
      remove_record_in_order(r, i);
      continue;
    }
    ++i;
  }
  std::vector<unsigned char *> shared;
  for (int i = 0; i < RUCHUNK && entry_used(record_entry(r, i)); ++i) {
    unsigned char *e = record_entry(r, i);
    if ((long_ids() || i64(e, RL_GROUP) != kContinuationGroup) && !(u32(e, RL_STATE) & kReadU))
      shared.push_back(e);
  }
  rebuild_lists(list, _ULOWNOFF / static_cast<int>(LN_SIZE), shared, RL_OWNER);
  for (unsigned char *e : shared) {
    int n = 0;
    int32_t v = 0, pid = 0;
    const int head = static_cast<int>(u32(e, RL_OWNER));
    for (int ok = DBlist_first(record_list(r), head, &v, &pid); ok == 1;
         ok = DBlist_next(record_list(r), head, v, &v, &pid))
      ++n;
    put<uint32_t>(e, RL_STATE, static_cast<uint32_t>(n));
  }
  for (int g = 0; g < _ULOKNUM;) {
    unsigned char *ge = group_entry(r, g);
    if (group_free(ge)) break;
    int in = 0;
    for (int i = 0; i < RUCHUNK && entry_used(record_entry(r, i)); ++i) {
      const unsigned char *e = record_entry(r, i);
      if (u32(e, RL_INODE) == u32(ge, GL_INODE) && u32(e, RL_DEV) == u32(ge, GL_DEV) &&
          i64(e, RL_GROUP) == i64(ge, GL_GROUP))
        ++in;
    }
    put<uint16_t>(ge, GL_IN, static_cast<uint16_t>(in));
    if (group_empty(ge)) {
      remove_group(r, ge);
      continue;
    }
    ++g;
  }
}

// The same for a file section: entries without an owner or with a broken
// holder list go; the holder lists are rebuilt.
void repair_file_section(int s) {
  unsigned char *sec = _ULFKPTR + size_t(s) * _LFKOFF;
  unsigned char *list = file_list(s);
  std::vector<std::vector<unsigned char>> kept;
  for (int i = 0; i < _ULFKNUM; ++i) {
    const unsigned char *e = sec + size_t(i) * FL_SIZE;
    if (u32(e, FL_INODE) == 0) continue;
    const bool fs = (u32(e, FL_MODE) & LK_FMODE_MASK) == LK_FS;
    int32_t v = 0, pid = 0;
    const bool bad = fs ? DBlist_first(list, static_cast<int>(u32(e, FL_OWNER)), &v, &pid) != 1
                        : i32(e, FL_OWNER) == 0 || (u32(e, FL_MODE) & LK_FMODE_MASK) == 0;
    bool twice = false;
    for (const auto &k : kept)
      if (u32(k.data(), FL_INODE) == u32(e, FL_INODE) && u32(k.data(), FL_DEV) == u32(e, FL_DEV))
        twice = true;
    if (!bad && !twice) kept.emplace_back(e, e + FL_SIZE);
  }
  std::memset(sec, 0, size_t(_LFKOFF));
  std::vector<unsigned char *> shared;
  for (size_t i = 0; i < kept.size(); ++i) {
    unsigned char *e = sec + i * FL_SIZE;
    std::memcpy(e, kept[i].data(), FL_SIZE);
    if ((u32(e, FL_MODE) & LK_FMODE_MASK) == LK_FS) shared.push_back(e);
  }
  rebuild_lists(list, _FSOWNOFF / static_cast<int>(LN_SIZE), shared, FL_OWNER);
}

} // namespace
} // namespace velmora::lk

using namespace velmora;
using namespace velmora::lk;

void velmora::lk::install_cut_off_change_repair(CutOffChangeRepair fn) {
  cut_off_repair() = fn;
}

void velmora::lk::install_cut_off_commit_undo(CutOffCommitDue due, CutOffCommitUndo undo) {
  cut_off_commit() = CommitUndo{due, undo};
}

extern "C" KQ_EXPORT void LK_section_abandoned(int n) {
  if (!DBshmseg || n < 0) return;
  if (n < _FSEMNUM)
    repair_file_section(n);
  else if (n < _FSEMNUM + _USEMNUM)
    repair_record_section(n - _FSEMNUM);
}

extern "C" KQ_EXPORT int LK_signature_live(int32_t sig) {
  const std::string prefix = record_prefix();
  for (const std::string &name : os::ipc_objects(os::ipc_namespace())) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (pid <= 0 || pid == os::self_pid()) continue;
    HolderRecord *rec = map_record(record_name(pid), false);
    if (!rec) continue;
    const bool live = rec->sig == sig && os::process_alive_since(pid, rec->start_ticks);
    munmap(rec, sizeof(HolderRecord));
    if (live) return 1;
  }
  return 0;
}

extern "C" KQ_EXPORT int LK_release_dead(void) {
  if (!DBshmseg || _USEMNUM <= 0 || _FSEMNUM <= 0) return 0;
  const std::string prefix = record_prefix();
  std::vector<Dead> dead;
  std::vector<int32_t> live_sigs;
  for (const std::string &name : os::ipc_objects(os::ipc_namespace())) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (pid <= 0) continue;
    HolderRecord *rec = map_record(record_name(pid), false);
    if (!rec) continue;
    const bool alive = os::process_alive_since(pid, rec->start_ticks);
    uint32_t expected = kMagicLive;
    const CommitUndo commit = cut_off_commit();
    // A commit the dead process was applying is put back by a releaser
    // that can make record writes; another leaves the process to it.
    const bool commit_due = !alive && commit.due != nullptr && commit.due(pid);
    if (alive) {
      live_sigs.push_back(rec->sig);
    } else if (commit_due && !can_undo_commit()) {
      // Left for the next releaser.
    } else if (__atomic_compare_exchange_n(&rec->magic, &expected, kMagicReleasing, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE)) {
      // This process releases it. A structure change it left half made is
      // taken back while its latches still keep everyone else off the
      // file; then the latches go, newest first; then a commit it was
      // applying is put back while its update locks still keep everyone
      // else off its records.
      if (const auto repair = cut_off_repair()) repair(pid);
      {
        Critical critical;
        const uint32_t n = rec->count < kLatchSlots ? rec->count : kLatchSlots;
        for (uint32_t i = n; i-- > 0;)
          release_latch(rec->latch[i], rec->sig);
      }
      if (commit.undo != nullptr) commit.undo(pid, rec->sig);
      dead.push_back(Dead{pid, rec->sig});
    }
    munmap(rec, sizeof(HolderRecord));
  }
  if (dead.empty()) return 0;
  {
    Critical critical;
    for (int r = 0; r < _USEMNUM; ++r)
      sweep_record_section(r, dead);
    for (int s = 0; s < _FSEMNUM; ++s)
      sweep_file_section(s, dead);
  }
  for (const Dead &d : dead) {
    bool group_alive = false;
    for (int32_t s : live_sigs)
      if (s == d.sig) group_alive = true;
    if (!group_alive) release_process_objects(d);
    shm_unlink(os::ipc_object_name(record_name(d.pid)).c_str());
  }
  process_table_reclaim();
  return static_cast<int>(dead.size());
}
