// Waiting on a pipe whose other end answers within microseconds: the
// engine for a messaging helper's reply, a helper for the engine's next
// request. A short, bounded turn of reads that never block comes first, so
// that an answer arriving within the bound is taken without the reader going
// to sleep and being woken (which costs both processes far more than the
// reads on a virtual machine). Past the bound the caller blocks as before, so
// an idle reader takes no processor time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace velmora::pipe_wait {

// How long a reader reads without blocking before it blocks. A put's or
// get's reply takes the library call's time (15 to 25 µs on the stand-in),
// the next request the caller's own work between two calls. Measured with
// both processes on processors of their own: 30 µs missed a sixth of the
// replies, 50 µs almost none, 100 µs caught no more and cost more.
constexpr std::chrono::microseconds kSpinBound{50};
// Pause instructions between two reads of the spin: each read is a system
// call, so the processor is let rest a little between them.
constexpr int kPausesPerTurn = 16;
// The most waits that block at once after spins that missed.
constexpr unsigned kMaxBackoff = 64;

inline void pause_a_little() {
  for (int i = 0; i < kPausesPerTurn; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    asm volatile("" ::: "memory");
#endif
  }
}

// Reads what the pipe holds now, up to n bytes, without blocking and
// without changing the descriptor's flags: the count, 0 at end of file, or
// -1 with errno (EAGAIN: nothing there yet; EOPNOTSUPP or EINVAL: the
// kernel cannot read this descriptor without blocking).
inline ssize_t read_now(int fd, void *buffer, size_t n) {
  iovec part{buffer, n};
  return ::preadv2(fd, &part, 1, -1, RWF_NOWAIT);
}

// What a reader keeps of its spins between two waits.
struct SpinState {
  bool usable = true;   // the kernel reads the descriptor without blocking
  unsigned skip = 0;    // waits still to block at once, after a spin that missed
  unsigned backoff = 0; // waits to skip after the next miss
};

// Reads without blocking until the pipe gives something or bound has
// passed: the read's result; -1 with EAGAIN when the caller is to block
// (the bound passed with nothing to read, or the spin is skipped this time).
// A spin that missed means the other end was not running (on a loaded
// machine it may wait for the very processor the spin holds; or it is busy
// with a long call, or idle): the next wait blocks at once, two after a
// second miss in a row, and so on up to kMaxBackoff.
inline ssize_t spin_read(int fd, void *buffer, size_t n, SpinState &state,
                         std::chrono::nanoseconds bound = kSpinBound) {
  if (!state.usable || state.skip > 0) {
    if (state.skip > 0) --state.skip;
    errno = EAGAIN;
    return -1;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const ssize_t got = read_now(fd, buffer, n);
    if (got >= 0) {
      state.backoff = 0;
      return got;
    }
    if (errno == EOPNOTSUPP || errno == EINVAL) {
      state.usable = false;
      errno = EAGAIN;
      return -1;
    }
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      state.backoff = state.backoff == 0 ? 1 : std::min(state.backoff * 2, kMaxBackoff);
      state.skip = state.backoff;
      errno = EAGAIN;
      return -1;
    }
    pause_a_little();
  }
}

} // namespace velmora::pipe_wait
