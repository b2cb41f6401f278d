// A recursive lock between processes in 16 bytes of shared memory, whose
// holder, should it die, leaves it to the next taker as abandoned.
//
// The lock word is 0 while the lock is free and the holder's thread id
// while it is held, with the top bit set once a taker has had to wait. A
// free lock is taken with one compare-exchange and given back with one
// exchange; the kernel is asked (FUTEX_WAIT, FUTEX_WAKE on the shared word)
// only when a taker must wait or a waiter must be woken. A waiting taker
// looks at the holder between timed waits: when the holder's thread no
// longer runs (or its id now names a thread started at another time) the
// waiter takes the lock over and is told it is abandoned, so that it puts in
// order what the lock guards. A thread of a fork child has an id of its own
// and never holds what its parent held.
//
// The record is used in place in shared memory: made free with init(),
// never copied. Only the holder touches depth.
#ifndef VELMORA_SHARED_LOCK_H
#define VELMORA_SHARED_LOCK_H

#include "velmora/kqos.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#pragma GCC visibility push(default)

namespace velmora::os {

// The calling thread's id and its stamp (start time's low half over the
// id); tid is 0 until the thread's first take learns them (and again in a
// fork child).
struct ThreadIdentity {
  uint32_t tid;
  uint64_t stamp;
};
extern constinit thread_local ThreadIdentity t_self;

struct SharedLock {
  // The word's top bit: a taker waits or has waited, so a give wakes one.
  static constexpr uint32_t kWaiting = 0x80000000u;
  static constexpr uint32_t kHolderMask = ~kWaiting;

  // Makes the lock free (its maker only, before any other process sees it).
  void init();
  // The usual take inline: a free lock taken with one compare-exchange by
  // a thread whose identity is learnt. False, nothing changed, otherwise
  // (try_take or take then decide).
  bool take_if_free() {
    const ThreadIdentity &me = t_self;
    const uint32_t tid = me.tid;
    // Read before the exchange, which the compiler may not move reads across.
    const uint64_t my_stamp = me.stamp;
    uint32_t w = 0;
    if (tid == 0 || !word.compare_exchange_strong(w, tid, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    depth = 1;
    stamp.store(my_stamp, std::memory_order_relaxed);
    return true;
  }
  // The usual give inline: the one hold of this thread given back (a
  // waiter woken). False, nothing changed, when this thread does not hold
  // the lock or holds it more than once (give then decides).
  bool give_if_once() {
    const uint32_t me = t_self.tid;
    if (me == 0 || (word.load(std::memory_order_relaxed) & kHolderMask) != me || depth != 1) return false;
    depth = 0;
    // A later holder's stamp is then either its own or none, never that of
    // an earlier holder whose thread id it now bears.
    stamp.store(0, std::memory_order_relaxed);
    if (word.exchange(0, std::memory_order_release) & kWaiting) wake_one();
    return true;
  }
  // The give of a hold this thread took with take_if_free and still holds:
  // as give_if_once, without learning the thread's identity again. False,
  // nothing changed, when the thread holds the lock more than once (give
  // then decides).
  bool give_taken_once() {
    if (depth != 1) return false;
    depth = 0;
    stamp.store(0, std::memory_order_relaxed);
    if (word.exchange(0, std::memory_order_release) & kWaiting) wake_one();
    return true;
  }
  // Takes the lock when it is free or already this thread's; never waits
  // and never looks at the holder.
  bool try_take();
  // Waits at most timeout_ms (kInfinite: no limit; 0: only a free lock or
  // one whose holder is gone). Signalled, Abandoned (taken over from a dead
  // holder: this thread holds it once), or Timeout.
  WaitResult take(int timeout_ms);
  // Gives back one hold; false when this thread does not hold the lock.
  bool give();
  // The thread id of the holder, 0 when free.
  pid_t holder() const;
  // Wakes one taker that sleeps on the word.
  void wake_one();

  std::atomic<uint32_t> word;
  uint32_t depth;
  // The holder's thread id (low half) and the low 32 bits of its start time
  // in clock ticks since boot (high half), written just after each take.
  std::atomic<uint64_t> stamp;
};
static_assert(sizeof(SharedLock) == 16);
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// The calling thread's id without a system call (learnt on its first use in
// each thread, and again in a fork child).
pid_t self_tid();

} // namespace velmora::os

#pragma GCC visibility pop

#endif
