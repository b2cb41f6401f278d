// The shared lock: a futex word holding the holder's thread id, a depth for
// recursive takes and a stamp that tells a live holder from a dead one.
#include "velmora/shared_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace velmora::os {

constinit thread_local ThreadIdentity t_self{0, 0};

namespace {

constexpr uint32_t kWaiting = SharedLock::kWaiting;
constexpr uint32_t kHolderMask = SharedLock::kHolderMask;
// The longest wait between two looks at the holder: a dead holder's lock
// reaches a waiter within this.
constexpr int kLookMs = 50;
// A holder of these locks keeps them for a fraction of a microsecond, far
// less than a sleep in the kernel and the wake-up after it cost both sides:
// a taker that finds the lock held looks at the word this many times before
// it sleeps, with 1, 2, 4, 8 and then 16 pauses between two looks (about
// 270 pauses, a few microseconds, in all), so that the watchers do not keep
// pulling the word's line from its holder.
constexpr int kSpinLooks = 20;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A fork child's only thread has another id than the thread that forked.
void forget_identity_in_child() {
  t_self = ThreadIdentity{0, 0};
}
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, forget_identity_in_child);

[[gnu::noinline]] const ThreadIdentity &learn_identity() {
  const auto tid = static_cast<uint32_t>(::gettid());
  const uint64_t start = process_start_ticks(static_cast<pid_t>(tid));
  t_self = ThreadIdentity{tid, (start << 32) | tid};
  return t_self;
}

inline const ThreadIdentity &identity() {
  const ThreadIdentity &me = t_self;
  return me.tid != 0 ? me : learn_identity();
}

uint32_t *futex_word(std::atomic<uint32_t> &w) {
  return reinterpret_cast<uint32_t *>(&w);
}

// Sleeps while the word still reads `expected`, at most ms milliseconds;
// false when the time ran out.
bool futex_wait(std::atomic<uint32_t> &w, uint32_t expected, int ms) {
  timespec rel{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  if (::syscall(SYS_futex, futex_word(w), FUTEX_WAIT, expected, &rel, nullptr, 0) == 0) return true;
  return errno != ETIMEDOUT;
}

void futex_wake_one(std::atomic<uint32_t> &w) {
  ::syscall(SYS_futex, futex_word(w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// True when the thread recorded in the word no longer runs: no such thread,
// a zombie, or (when its stamp was written) a thread of that id started at
// another time.
bool holder_gone(uint32_t word, uint64_t stamp) {
  const auto tid = static_cast<pid_t>(word & kHolderMask);
  const uint64_t start = process_start_ticks(tid);
  if (start == 0) {
    // No start time: a zombie, no such thread, or a thread /proc does not
    // show us (another user's, where /proc hides them). A zombie's status
    // can still be read; of the others only a thread that is gone answers
    // the signal test with ESRCH.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
    if (::access(path, F_OK) == 0) return true;
    return ::kill(tid, 0) != 0 && errno == ESRCH;
  }
  const bool stamped = static_cast<uint32_t>(stamp) == static_cast<uint32_t>(tid);
  return stamped && static_cast<uint32_t>(stamp >> 32) != static_cast<uint32_t>(start);
}

} // namespace

pid_t self_tid() {
  return static_cast<pid_t>(identity().tid);
}

namespace {

// Makes the lock ours when its word still reads expected: the word becomes
// taken (our id with the waiting bit when others may sleep on it), the
// depth one, the stamp ours.
inline bool claim(SharedLock &l, uint32_t &expected, uint32_t taken, const ThreadIdentity &me) {
  if (!l.word.compare_exchange_strong(expected, taken, std::memory_order_acquire, std::memory_order_relaxed))
    return false;
  l.depth = 1;
  l.stamp.store(me.stamp, std::memory_order_relaxed);
  return true;
}

} // namespace

void SharedLock::init() {
  word.store(0, std::memory_order_relaxed);
  depth = 0;
  stamp.store(0, std::memory_order_release);
}

bool SharedLock::try_take() {
  const ThreadIdentity &me = identity();
  uint32_t w = 0;
  if (claim(*this, w, me.tid, me)) return true;
  if ((w & kHolderMask) == me.tid) {
    ++depth;
    return true;
  }
  return false;
}

WaitResult SharedLock::take(int timeout_ms) {
  if (try_take()) return WaitResult::Signalled;
  const ThreadIdentity &me = identity();
  // A try (no time to wait) does not watch.
  for (int look = 0, looks = timeout_ms == 0 ? 0 : kSpinLooks; look < looks; ++look) {
    for (int p = 0, n = look < 4 ? 1 << look : 16; p < n; ++p)
      spin_pause();
    uint32_t w = word.load(std::memory_order_relaxed);
    if (w == 0 && claim(*this, w, me.tid, me)) return WaitResult::Signalled;
  }
  const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  bool look = timeout_ms == 0; // a try looks at the holder at once
  for (;;) {
    uint32_t w = word.load(std::memory_order_relaxed);
    if (w == 0) {
      // Taken with the waiting bit: other takers may still sleep on it.
      if (claim(*this, w, me.tid | kWaiting, me)) return WaitResult::Signalled;
      continue;
    }
    if (look && holder_gone(w, stamp.load(std::memory_order_relaxed))) {
      if (claim(*this, w, me.tid | kWaiting, me)) return WaitResult::Abandoned;
      continue;
    }
    long long left = kLookMs;
    if (timeout_ms >= 0) {
      left = deadline - now_ms();
      if (left <= 0) return WaitResult::Timeout;
      if (left > kLookMs) left = kLookMs;
    }
    if (!(w & kWaiting)) {
      if (!word.compare_exchange_strong(w, w | kWaiting, std::memory_order_relaxed)) continue;
      w |= kWaiting;
    }
    // A wait that runs out without a wake-up looks at the holder next.
    look = !futex_wait(word, w, static_cast<int>(left));
  }
}

bool SharedLock::give() {
  const uint32_t me = t_self.tid;
  if (me == 0 || (word.load(std::memory_order_relaxed) & kHolderMask) != me) return false;
  if (depth > 1) {
    --depth;
    return true;
  }
  depth = 0;
  // A later holder's stamp is then either its own or none, never that of an
  // earlier holder whose thread id it now bears.
  stamp.store(0, std::memory_order_relaxed);
  if (word.exchange(0, std::memory_order_release) & kWaiting) futex_wake_one(word);
  return true;
}

void SharedLock::wake_one() {
  futex_wake_one(word);
}

pid_t SharedLock::holder() const {
  return static_cast<pid_t>(word.load(std::memory_order_relaxed) & kHolderMask);
}

} // namespace velmora::os
