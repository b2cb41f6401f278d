// Named auto-reset events as FIFOs beside the namespace's shared objects.
#include "velmora/kqevent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora::os {
namespace {

// Keeps an event as a named pipe: a byte in the pipe means set, and emptying the pipe takes the
// signal. The creator opens it for both directions and is the one that can wait; openers get a
// write-only descriptor and can just set. Sets made before a wait merge into one signal.
std::string event_path(const std::string &name) {
  return "/dev/shm" + ipc_object_name(name);
}

} // namespace

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, where a
// blocking one would hang. Three sets leave three bytes, read at once and reported as one true.
bool event_drain(int fd) {
  bool was_set = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      was_set = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return was_set;
  }
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string &name, const SecurityAttributes &sa) {
  const std::string path = event_path(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (mkfifo(path.c_str(), sa.mode) == 0) break;
    if (errno != EEXIST || attempt == 1) return nullptr;
    // A FIFO of a process that ended without closing it; the name is ours now.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      errno = EEXIST;
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  // Opened for both directions, the pipe keeps a writer of its own, so poll reports no hang-up
  // when the last setter closes.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return nullptr;
  }
  // mkfifo applies the umask: give the event exactly the mode and group asked for.
  if (fchmod(fd, sa.mode) != 0 ||
      (sa.group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), sa.group) != 0)) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = e;
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, path, true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string &name) {
  const std::string path = event_path(name);
  // With O_NONBLOCK a write-only open fails with ENXIO when nobody has the FIFO open for reading,
  // so a leftover one is not opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, path, false));
}

NamedEvent::~NamedEvent() {
  if (owner_) ::unlink(path_.c_str());
  ::close(fd_);
}

bool NamedEvent::set() {
  const char one = 1;
  for (;;) {
    ssize_t n = ::write(fd_, &one, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe means the event is already set.
    return n < 0 && errno == EAGAIN;
  }
}

WaitResult NamedEvent::wait(int timeout_ms) {
  if (!owner_) return WaitResult::Failed;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Drained before the clock is checked, so a timeout of 0 still takes a signal already there.
    if (event_drain(fd_)) return WaitResult::Signalled;
    int left = -1;
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (ms <= 0) return WaitResult::Timeout;
      left = static_cast<int>(ms);
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    // Readiness, a timeout and EINTR all loop back: another waiter may have drained the byte
    // first.
    if (r < 0 && errno != EINTR) return WaitResult::Failed;
  }
}

} // namespace velmora::os
