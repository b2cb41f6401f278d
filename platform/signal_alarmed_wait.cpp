// The alarm-interruptible wait used by terminal input, until the signal
// emulation provides the per-process signal event: it waits on the object
// (an eventfd, whose count it consumes) in short slices and, between
// slices, looks for a pending alarm (signal 14) in the pending-signal word;
// a pending alarm is delivered and the wait returns 128.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmora {
int kill(int pid, int sig);
}

extern "C" uint32_t *ntiflags;

namespace velmora {

int kq_wait_for_object_alarmed(int fd) {
  constexpr uint32_t kAlarmBit = 1u << 13;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r > 0) {
      uint64_t count = 0;
      if (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return 0;
    } else if (r < 0 && errno != EINTR) {
      return -1;
    }
    if (ntiflags && (__atomic_load_n(ntiflags, __ATOMIC_ACQUIRE) & kAlarmBit)) {
      __atomic_fetch_and(ntiflags, ~kAlarmBit, __ATOMIC_ACQ_REL);
      velmora::kill(static_cast<int>(::getpid()), 14);
      return 128;
    }
  }
}

} // namespace velmora
