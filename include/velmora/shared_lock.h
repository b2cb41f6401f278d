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

struct SharedLock {
  // Makes the lock free (its maker only, before any other process sees it).
  void init();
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
