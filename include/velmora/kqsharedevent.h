/*
 * Named manual-reset events shared by any number of processes.
 *
 * An event is a small POSIX shared-memory object "ev.<name>" of the IPC
 * namespace holding a signalled word and a wake-up counter. Any process
 * may open it (creating it, not signalled, when missing), set it, reset it,
 * test it or wait on it; every waiter wakes when it is set and it stays set
 * until someone resets it. Waits sleep on a futex of the counter, so a set
 * wakes them at once. The last process to leave the namespace removes the
 * events with the namespace's other objects.
 */
#ifndef VELMORA_KQSHAREDEVENT_H
#define VELMORA_KQSHAREDEVENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/kqos.h"

#pragma GCC visibility push(default)

namespace velmora::os {

class SharedEvent {
public:
  // Opens the event, creating it not signalled when missing; null with
  // errno set on failure.
  static std::unique_ptr<SharedEvent> open(const std::string &name, const SecurityAttributes &sa);
  ~SharedEvent();
  SharedEvent(const SharedEvent &) = delete;
  SharedEvent &operator=(const SharedEvent &) = delete;

  void set();
  void reset();
  bool is_set() const;
  // Waits at most timeout_ms (kInfinite: no limit) for the event to be set;
  // the event stays set. Signalled or Timeout.
  WaitResult wait(int timeout_ms);
  // The number of sets so far (it wraps), and a wait of at most timeout_ms
  // for a set made after that number was read: a waiter that reads the
  // number before it asks for something is not woken by an earlier set
  // that still stands.
  uint32_t sets() const;
  WaitResult wait_set_after(uint32_t seen, int timeout_ms);
  int handle() const { return fd_; }

  struct Shared;

private:
  SharedEvent(int fd, Shared *s) : fd_(fd), s_(s) {}
  int fd_;
  Shared *s_;
};

// The prefix of shared events' object names ("ev.").
inline constexpr const char *kSharedEventPrefix = "ev.";

} // namespace velmora::os

#pragma GCC visibility pop

#endif
