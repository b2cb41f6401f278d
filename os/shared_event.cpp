// Named manual-reset events in shared memory, waited on with a futex.
#include "velmora/kqsharedevent.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

namespace velmora::os {

// The shared words: set while the event is signalled, and a counter that
// every set advances (the futex word waiters sleep on).
struct SharedEvent::Shared {
  uint32_t signalled;
  uint32_t wakeups;
};

namespace {

constexpr size_t kObjectSize = 64;
static_assert(sizeof(SharedEvent::Shared) <= kObjectSize);

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

} // namespace

std::unique_ptr<SharedEvent> SharedEvent::open(const std::string &name, const SecurityAttributes &sa) {
  const std::string object = ipc_object_name(kSharedEventPrefix + name);
  // A new object is all zero bytes: an event that is not signalled.
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, sa.mode);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  // shm_open applies the umask: the creator gives the event exactly the
  // installation's mode and group, so that every engine process can open it.
  if ((created && (fchmod(fd, sa.mode) != 0 || (sa.group != static_cast<gid_t>(-1) &&
                                                  fchown(fd, static_cast<uid_t>(-1), sa.group) != 0))) ||
      fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(kObjectSize) && ftruncate(fd, kObjectSize) != 0)) {
    const int e = errno;
    if (created) shm_unlink(object.c_str());
    ::close(fd);
    errno = e;
    return nullptr;
  }
  void *p = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return std::unique_ptr<SharedEvent>(new SharedEvent(fd, static_cast<Shared *>(p)));
}

SharedEvent::~SharedEvent() {
  munmap(s_, kObjectSize);
  ::close(fd_);
}

void SharedEvent::set() {
  __atomic_store_n(&s_->signalled, 1u, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&s_->wakeups, 1u, __ATOMIC_SEQ_CST);
  futex(&s_->wakeups, FUTEX_WAKE, INT_MAX, nullptr);
}

void SharedEvent::reset() {
  __atomic_store_n(&s_->signalled, 0u, __ATOMIC_SEQ_CST);
}

bool SharedEvent::is_set() const {
  return __atomic_load_n(&s_->signalled, __ATOMIC_SEQ_CST) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_of(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// Sleeps on the counter while it still holds `seen`, at most until the
// deadline (no limit for kInfinite): false when the deadline has passed.
bool sleep_on(uint32_t *word, uint32_t seen, int timeout_ms, Clock::time_point deadline) {
  timespec ts{};
  const timespec *limit = nullptr;
  if (timeout_ms != kInfinite) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    limit = &ts;
  }
  // Sleeps only while no set has happened since the counter was read.
  futex(word, FUTEX_WAIT, seen, limit);
  return true;
}

} // namespace

WaitResult SharedEvent::wait(int timeout_ms) {
  const auto deadline = deadline_of(timeout_ms);
  for (;;) {
    const uint32_t seen = __atomic_load_n(&s_->wakeups, __ATOMIC_SEQ_CST);
    if (is_set()) return WaitResult::Signalled;
    if (!sleep_on(&s_->wakeups, seen, timeout_ms, deadline)) return WaitResult::Timeout;
  }
}

uint32_t SharedEvent::sets() const {
  return __atomic_load_n(&s_->wakeups, __ATOMIC_SEQ_CST);
}

WaitResult SharedEvent::wait_set_after(uint32_t seen, int timeout_ms) {
  const auto deadline = deadline_of(timeout_ms);
  for (;;) {
    if (sets() != seen) return WaitResult::Signalled;
    if (!sleep_on(&s_->wakeups, seen, timeout_ms, deadline)) return WaitResult::Timeout;
  }
}

} // namespace velmora::os
