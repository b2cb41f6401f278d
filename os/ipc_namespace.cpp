// The IPC namespace: its name, the control table shared by every process of
// the namespace, joining and leaving it, and the removal of all its objects
// when the last process leaves.
#include "ipc_table.h"

#include "velmora/kqos.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velmora::os {
namespace detail {
void segments_forget_all();
} // namespace detail

namespace {

int g_fd = -1;
detail::CtlTable *g_ctl = nullptr;
size_t g_size = 0; // bytes mapped of the table
IpcCapacity (*g_capacity_source)() = nullptr;
// The flock of the table's descriptor excludes other processes only: every
// thread of this process shares the descriptor and so the lock. This
// recursive mutex excludes the process's other threads (a thread may take
// the table's lock again inside its own hold); the flock is taken by the
// outermost hold only.
pthread_mutex_t g_threads = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int g_depth = 0;
// This process's id, learnt on first use and again in a child made by
// fork(), so that the latch and lock paths ask for it without a system call.
pid_t g_self_pid = 0;
// fork() waits until no other thread holds the table: the child starts with
// the mutex free and no hold of its own.
void ctl_fork_prepare() {
  pthread_mutex_lock(&g_threads);
}
void ctl_fork_parent() {
  pthread_mutex_unlock(&g_threads);
}
void ctl_fork_child() {
  __atomic_store_n(&g_self_pid, ::getpid(), __ATOMIC_RELAXED);
  // The child's thread has another thread id than the holder recorded in the
  // mutex: make the mutex afresh instead of unlocking it.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_threads, &attr);
  pthread_mutexattr_destroy(&attr);
  g_depth = 0;
}
[[maybe_unused]] const int g_atfork = pthread_atfork(ctl_fork_prepare, ctl_fork_parent, ctl_fork_child);

// Holds the process-local mutex for a scope (joining and leaving change the
// process's own view of the table).
struct ThreadHold {
  ThreadHold() { pthread_mutex_lock(&g_threads); }
  ~ThreadHold() { pthread_mutex_unlock(&g_threads); }
  ThreadHold(const ThreadHold &) = delete;
  ThreadHold &operator=(const ThreadHold &) = delete;
};
pid_t g_pid = 0;
std::string &g_ns = *new std::string; // the namespace joined (never destroyed: used at exit)

uint64_t fnv1a(const std::string &s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool valid_namespace(const char *s) {
  size_t n = std::strlen(s);
  if (n == 0 || n > 40) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

void lock_fd(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether the process a user record names still runs.
bool user_alive(const detail::UserRecord &u) {
  return u.start_ticks != 0 ? process_alive_since(u.pid, u.start_ticks) : process_alive(u.pid);
}

// Records this process as a user of the namespace; false when every record
// is taken by a live process. The records of processes that have ended are
// freed when no record is free (and by ipc_leave and the stale-segment
// check as they meet them).
bool register_self(detail::CtlTable *t) {
  const pid_t me = self_pid();
  const detail::UserRecord self{me, 0, process_start_ticks(me)};
  detail::UserRecord *free_slot = nullptr;
  for (auto &u : t->users()) {
    // Also a record left under this id by an ended process: it is ours now.
    if (u.pid == me) {
      u = self;
      return true;
    }
    if (u.pid == 0 && free_slot == nullptr) free_slot = &u;
  }
  if (free_slot == nullptr)
    for (auto &u : t->users())
      if (u.pid != 0 && !user_alive(u)) {
        u = detail::UserRecord{};
        if (free_slot == nullptr) free_slot = &u;
      }
  if (free_slot == nullptr) return false;
  *free_slot = self;
  return true;
}

// Whether a live process other than this one uses the namespace; the
// records of ended processes met on the way are freed.
bool others_alive(detail::CtlTable *t) {
  const pid_t me = self_pid();
  for (auto &u : t->users()) {
    if (u.pid == 0 || u.pid == me) continue;
    if (user_alive(u)) return true;
    u = detail::UserRecord{};
  }
  return false;
}

// After fork() the child shares the parent's open file description, and
// so its flock; give the child a description of its own and register it.
void adopt_after_fork() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", g_fd);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  close(g_fd);
  g_fd = fd;
  g_pid = self_pid();
  lock_fd(g_fd);
  // Best effort: without a free record the child still works, uncounted.
  (void)register_self(g_ctl);
  flock(g_fd, LOCK_UN);
}

// Segments left by processes that all died without leaving the namespace
// are stale (on their own, they would have gone with their last user):
// a process that finds itself the only live user removes them.
void drop_stale_segments(detail::CtlTable *t) {
  if (others_alive(t)) return;
  for (auto &seg : t->segments()) {
    if (!seg.in_use) continue;
    char what[16];
    std::snprintf(what, sizeof what, "k%08X", seg.key);
    shm_unlink(("/velmora." + g_ns + "." + what).c_str());
    seg.in_use = 0;
  }
}

} // namespace

std::string ipc_namespace() {
  // Computed at each call: a test may point the process at another store.
  return [] {
    const char *env = std::getenv("VELMORA_IPC_NAMESPACE");
    if (env && valid_namespace(env)) return std::string(env);
    std::string reg = registry_path();
    std::error_code ec;
    auto abs = std::filesystem::absolute(reg, ec);
    if (!ec) reg = abs.lexically_normal().string();
    char buf[32];
    std::snprintf(buf, sizeof buf, "r%012llx",
                  static_cast<unsigned long long>(fnv1a(reg) & 0xFFFFFFFFFFFFULL));
    return std::string(buf);
  }();
}

std::string registry_path() {
  const char *env = std::getenv("VELMORA_REGISTRY");
  return env && *env ? env : "/etc/velmora/registry";
}

std::string ipc_object_name(const std::string &what) {
  return "/velmora." + (g_ctl ? g_ns : ipc_namespace()) + "." + what;
}

namespace {
// The fields of /proc/<pid>/stat after the command name (from field 3, the
// state), NUL-terminated in buf; null when there is no such process. The
// command name may hold blanks and parentheses: fields count from the last
// ')'.
const char *stat_fields(pid_t pid, char (&buf)[1024]) {
  if (pid <= 0) return nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return nullptr;
  buf[n] = '\0';
  const char *close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return nullptr;
  return close_paren + 2;
}
} // namespace

pid_t self_pid() {
  pid_t me = __atomic_load_n(&g_self_pid, __ATOMIC_RELAXED);
  if (me == 0) {
    me = ::getpid();
    __atomic_store_n(&g_self_pid, me, __ATOMIC_RELAXED);
  }
  return me;
}

bool process_alive(pid_t pid) {
  char buf[1024];
  const char *f = stat_fields(pid, buf);
  return f != nullptr && *f != 'Z' && *f != 'X';
}

uint64_t process_start_ticks(pid_t pid) {
  char buf[1024];
  const char *p = stat_fields(pid, buf);
  if (p == nullptr || *p == 'Z' || *p == 'X') return 0;
  // From field 3 (state) onwards; the start time is field 22.
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p && *p != ' ')
      ++p;
    while (*p == ' ')
      ++p;
  }
  char *end = nullptr;
  const unsigned long long ticks = std::strtoull(p, &end, 10);
  return end != p ? static_cast<uint64_t>(ticks) : 0;
}

bool process_alive_since(pid_t pid, uint64_t start_ticks) {
  const uint64_t now = process_start_ticks(pid);
  return now != 0 && now == start_ticks;
}

void ipc_set_capacity_source(IpcCapacity (*source)()) {
  g_capacity_source = source;
}

IpcCapacity ipc_capacity() {
  detail::CtlTable *t = detail::ctl();
  return t ? IpcCapacity{t->max_users, t->max_segments} : IpcCapacity{0, 0};
}

bool ipc_join(const SecurityAttributes &sa) {
  ThreadHold hold;
  if (g_ctl) {
    if (g_pid != self_pid()) adopt_after_fork();
    return true;
  }
  g_ns = ipc_namespace();
  const std::string name = ipc_object_name("ctl");
  bool have_capacity = false;
  IpcCapacity cap;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, sa.mode);
    if (fd < 0) return false;
    lock_fd(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (st.st_nlink == 0) { // removed by the last leaver while we opened it
      close(fd);
      continue;
    }
    // A table whose header was never filled in (its creator ended half-way)
    // is made afresh.
    detail::CtlHeader head{};
    const auto head_bytes = static_cast<ssize_t>(sizeof head);
    bool fresh = st.st_size == 0 || pread(fd, &head, static_cast<size_t>(head_bytes), 0) != head_bytes ||
                 head.magic == 0;
    if (!fresh && (head.magic != detail::kCtlMagic || head.version != detail::kCtlVersion ||
                   head.size != static_cast<uint64_t>(st.st_size) ||
                   head.size != detail::CtlTable::size_for(head.max_users, head.max_segments))) {
      close(fd);
      errno = EPROTO;
      return false;
    }
    if (fresh && !have_capacity) {
      // The sizes come from outside (the engine reads its configuration):
      // asked for without the table locked, then the open starts again.
      close(fd);
      if (g_capacity_source) cap = g_capacity_source();
      cap.users = std::clamp(cap.users, kIpcCapacityMin, kIpcCapacityMax);
      cap.segments = std::clamp(cap.segments, kIpcCapacityMin, kIpcCapacityMax);
      have_capacity = true;
      continue;
    }
    const uint64_t size = fresh ? detail::CtlTable::size_for(cap.users, cap.segments) : head.size;
    if (fresh && (fchmod(fd, sa.mode) != 0 ||
                  (sa.group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), sa.group) != 0) ||
                  ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      int e = errno;
      shm_unlink(name.c_str());
      close(fd);
      errno = e;
      return false;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    auto *t = static_cast<detail::CtlTable *>(p);
    if (fresh) {
      t->version = detail::kCtlVersion;
      t->max_users = cap.users;
      t->max_segments = cap.segments;
      t->size = size;
      t->magic = detail::kCtlMagic;
    }
    if (!register_self(t)) {
      munmap(p, size);
      close(fd);
      errno = ENOSPC;
      return false;
    }
    drop_stale_segments(t);
    flock(fd, LOCK_UN);
    g_fd = fd;
    g_ctl = t;
    g_size = size;
    g_pid = self_pid();
    return true;
  }
  errno = EAGAIN;
  return false;
}

void ipc_leave() {
  ThreadHold hold;
  if (!g_ctl) return;
  if (g_pid != self_pid()) adopt_after_fork();
  lock_fd(g_fd);
  const pid_t me = self_pid();
  for (auto &u : g_ctl->users())
    if (u.pid == me) u = detail::UserRecord{};
  const bool others = others_alive(g_ctl);
  detail::segments_forget_all();
  if (!others) {
    // Last one out: remove the namespace's segments, then the table itself.
    for (auto &seg : g_ctl->segments()) {
      if (!seg.in_use) continue;
      char what[16];
      std::snprintf(what, sizeof what, "k%08X", seg.key);
      shm_unlink(ipc_object_name(what).c_str());
      seg.in_use = 0;
    }
    // The shared events of the namespace (include/velmora/kqsharedevent.h).
    const std::string events = "velmora." + g_ns + ".ev.";
    for (const auto &name : ipc_objects(g_ns))
      if (name.compare(0, events.size(), events) == 0) shm_unlink(("/" + name).c_str());
    shm_unlink(ipc_object_name("ctl").c_str());
  }
  flock(g_fd, LOCK_UN);
  munmap(g_ctl, g_size);
  close(g_fd);
  g_ctl = nullptr;
  g_size = 0;
  g_fd = -1;
}

namespace {

// A descriptor closed, and a mapping undone, on every way out.
struct Mapped {
  int fd = -1;
  void *base = MAP_FAILED;
  size_t size = 0;
  ~Mapped() {
    if (base != MAP_FAILED) munmap(base, size);
    if (fd >= 0) close(fd);
  }
  // Maps the whole object read-only; false when it cannot.
  bool map() {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    size = static_cast<size_t>(st.st_size);
    base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    return base != MAP_FAILED;
  }
};

} // namespace

LeftSegment::~LeftSegment() {
  munmap(const_cast<unsigned char *>(base_), size_);
}

std::unique_ptr<LeftSegment> ipc_map_left_segment(uint32_t key) {
  ThreadHold hold;
  if (g_ctl) {
    errno = EBUSY;
    return nullptr;
  }
  Mapped table;
  table.fd = shm_open(ipc_object_name("ctl").c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (table.fd < 0) return nullptr;
  // A shared hold: no process joins (and removes the segments) meanwhile.
  while (flock(table.fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  detail::CtlHeader head{};
  if (pread(table.fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      head.magic != detail::kCtlMagic || head.version != detail::kCtlVersion ||
      head.size != detail::CtlTable::size_for(head.max_users, head.max_segments) || !table.map() ||
      table.size < head.size) {
    errno = ENOENT;
    return nullptr;
  }
  // Read only: users() and segments() compute their places and write nothing.
  auto *t = static_cast<detail::CtlTable *>(table.base);
  for (const auto &u : t->users())
    if (u.pid != 0 && user_alive(u)) {
      errno = EBUSY;
      return nullptr;
    }
  char what[16];
  std::snprintf(what, sizeof what, "k%08X", key);
  Mapped seg;
  seg.fd = shm_open(ipc_object_name(what).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (seg.fd < 0 || !seg.map()) {
    errno = ENOENT;
    return nullptr;
  }
  auto left = std::make_unique<LeftSegment>(static_cast<const unsigned char *>(seg.base), seg.size);
  seg.base = MAP_FAILED; // the view owns the mapping now
  return left;
}

std::vector<std::string> ipc_objects(const std::string &ns) {
  std::vector<std::string> out;
  const std::string prefix = "velmora." + ns + ".";
  if (DIR *d = opendir("/dev/shm")) {
    while (dirent *e = ::readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

int ipc_purge(const std::string &ns) {
  int n = 0;
  for (const auto &name : ipc_objects(ns))
    if (shm_unlink(("/" + name).c_str()) == 0) ++n;
  return n;
}

namespace detail {

CtlTable *ctl() {
  if (g_ctl && g_pid != self_pid()) adopt_after_fork();
  return g_ctl;
}

CtlLock::CtlLock() {
  pthread_mutex_lock(&g_threads);
  if (g_depth++ == 0 && ctl()) lock_fd(g_fd);
}
CtlLock::~CtlLock() {
  if (--g_depth == 0 && g_fd >= 0) flock(g_fd, LOCK_UN);
  pthread_mutex_unlock(&g_threads);
}

} // namespace detail
} // namespace velmora::os

namespace velmora::os {

std::string ipc_describe_segments() {
  std::string out = "namespace " + ipc_namespace() + "\n";
  detail::CtlTable *t = detail::ctl();
  if (!t) return out + "not joined\n";
  detail::CtlLock lock;
  char line[160];
  for (int i = 0; i < kRegionSlots; ++i) {
    std::snprintf(line, sizeof line, "region %d at 0x%08X\n", i, t->regions[i]);
    out += line;
  }
  for (const auto &s : t->segments())
    if (s.in_use) {
      std::snprintf(line, sizeof line, "segment key 0x%08X size %u owner %u creator %d attaches %u\n", s.key,
                    s.size, s.owner_uid, s.creator_pid, s.attaches);
      out += line;
    }
  return out;
}

std::string ipc_describe_mutexes() {
  std::string out;
  detail::CtlTable *t = detail::ctl();
  if (!t) return out;
  detail::CtlLock lock;
  for (const auto &m : t->mutexes)
    if (m.state == 2) out += std::string(m.name) + "\n";
  return out;
}

} // namespace velmora::os
