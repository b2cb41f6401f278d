// Shared state of the signal layer between its files.
#pragma once

#include <cstdint>

struct pollfd;

namespace velmora::sig {

// True once nt_signal_init has created the events.
bool initialised();
// True on the session thread (or before the signal layer started): the
// only thread on which handlers run.
bool on_session_thread();
// The handler word of a signal (KQ_SIG_DFL when out of range).
void (*handler_of(int sig))(int);
// The descriptor to poll for the own signal event (-1 when none).
int event_fd();
// Atomic operations on a pending-signal word.
inline uint32_t pending_load(const uint32_t *w) {
  return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}
inline void pending_set(uint32_t *w, int sig) {
  __atomic_fetch_or(w, 1u << (sig - 1), __ATOMIC_SEQ_CST);
}
inline void pending_clear(uint32_t *w, int sig) {
  __atomic_fetch_and(w, ~(1u << (sig - 1)), __ATOMIC_SEQ_CST);
}
// The delivery step of a signal-aware wait after the signal event fired:
// inside a critical section only signal 27; outside, every pending signal.
// Returns true when the alarmed form must report the alarm.
bool deliver_after_wake(bool alarmed);
// Signal-aware wait until one of up to four descriptors has an event (its
// revents then set), running handlers meanwhile: 0, or 128 when the alarm
// interrupted the wait, -1 on failure (a descriptor that is not open).
int wait_for_fds_alarmed(pollfd *fds, int n);
// Applies again the terminal's character mode when the session last
// applied one (terminal_modes.cpp); safe in a signal handler.
void restore_character_modes();

} // namespace velmora::sig
