// Signal-aware waits: wait for an object and for the own signal event
// together, running the handlers of signals that arrive meanwhile (only
// signal 27 inside a critical section) and waiting again, until the object
// is ready. A named mutex cannot be polled, so it is taken in short timed
// slices with the signal event checked between them.
#include "signal_internal.h"

#include "velmora/kqevent.h"
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"

#include <poll.h>

#include <cerrno>

namespace velmora {
namespace {

constexpr int kSliceMs = 20;

int wait_mutex(os::NamedMutex *handle, bool alarmed) {
  if (!handle) return static_cast<int>(os::WaitResult::Failed);
  // Only the session thread watches the signal event: another thread would
  // take the wake-up that the session needs.
  const bool session = sig::on_session_thread();
  for (;;) {
    int fd = session ? sig::event_fd() : -1;
    os::WaitResult r = handle->wait(fd < 0 ? os::kInfinite : kSliceMs);
    if (r != os::WaitResult::Timeout) return static_cast<int>(r);
    if (fd >= 0 && os::event_drain(fd) && sig::deliver_after_wake(alarmed)) return 128;
  }
}

// Waits until one of fds (at most kMaxFds) has an event, its revents then
// set; the own signal event is polled beside them.
int wait_fds(pollfd *fds, int n, bool alarmed) {
  constexpr int kMaxFds = 4;
  if (n < 1 || n > kMaxFds) return -1;
  const bool session = sig::on_session_thread();
  for (;;) {
    int sfd = session ? sig::event_fd() : -1;
    pollfd p[kMaxFds + 1];
    for (int i = 0; i < n; ++i)
      p[i] = pollfd{fds[i].fd, fds[i].events, 0};
    p[n] = pollfd{sfd, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(sfd < 0 ? n : n + 1), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bool ready = false;
    for (int i = 0; i < n; ++i) {
      fds[i].revents = p[i].revents;
      if (p[i].revents & POLLNVAL) return -1;
      ready = ready || p[i].revents != 0;
    }
    if (ready) return 0;
    if (sfd >= 0 && p[n].revents && os::event_drain(sfd) && sig::deliver_after_wake(alarmed)) return 128;
  }
}

int wait_fd(int fd, bool alarmed) {
  pollfd p{fd, POLLIN, 0};
  return wait_fds(&p, 1, alarmed);
}

} // namespace

int kq_wait_for_object(os::NamedMutex *handle) {
  return wait_mutex(handle, false);
}
int kq_wait_for_object_alarmed(os::NamedMutex *handle) {
  return wait_mutex(handle, true);
}
namespace sig {
int wait_for_fds_alarmed(pollfd *fds, int n) {
  return wait_fds(fds, n, true);
}
} // namespace sig

} // namespace velmora

extern "C" {
KQ_EXPORT int kq_wait_for_fd(int fd) {
  return velmora::wait_fd(fd, false);
}
KQ_EXPORT int kq_wait_for_fd_alarmed(int fd) {
  return velmora::wait_fd(fd, true);
}
}
