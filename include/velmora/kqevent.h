/*
 * Named auto-reset events of the Linux layer.
 *
 * An event is a FIFO named "velmora.<namespace>.<name>" beside the
 * namespace's shared objects. The process that creates it keeps it open
 * for reading and writing and is the only one that waits on it; another
 * process opens it by name to set it. Opening fails (ENXIO or ENOENT) once
 * the creator has closed it or no longer exists, which is how a sender
 * tells a live receiver from a stale one. Setting writes one byte; a wait
 * that succeeds drains every byte (auto-reset). The event's descriptor can
 * be polled together with other descriptors.
 */
#ifndef VELMORA_KQEVENT_H
#define VELMORA_KQEVENT_H

#include <memory>
#include <string>

#include "velmora/kqos.h"

#pragma GCC visibility push(default)

namespace velmora::os {

class NamedEvent {
public:
  // Creates the event (replacing a stale one of the same name) and keeps it
  // open for waiting; null with errno set on failure.
  static std::unique_ptr<NamedEvent> create(const std::string &name, const SecurityAttributes &sa);
  // Opens another process's event for setting only; null with errno set
  // (ENXIO or ENOENT when nobody holds it open for waiting).
  static std::unique_ptr<NamedEvent> open(const std::string &name);
  ~NamedEvent();
  NamedEvent(const NamedEvent &) = delete;
  NamedEvent &operator=(const NamedEvent &) = delete;

  // Sets the event; false on failure. Safe in an asynchronous signal
  // handler (one write).
  bool set();
  // Waits at most timeout_ms (kInfinite: no limit) for the event and resets
  // it: Signalled, Timeout or Failed.
  WaitResult wait(int timeout_ms);
  // The descriptor to poll for readability (creator only; -1 otherwise).
  int wait_fd() const { return owner_ ? fd_ : -1; }
  // The descriptor that set() writes to.
  int set_fd() const { return fd_; }

private:
  NamedEvent(int fd, std::string path, bool owner) : fd_(fd), path_(std::move(path)), owner_(owner) {}
  int fd_;
  std::string path_;
  bool owner_;
};

// Empties an event's descriptor without waiting (true when it was set).
bool event_drain(int fd);

} // namespace velmora::os

#pragma GCC visibility pop

#endif
