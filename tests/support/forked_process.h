// Pieces for tests that step forked processes: a process set up as one of
// its own (its own lock-owner signature and per-process segment, no latches
// inherited from the parent) and a one-way pipe of ints between processes.
#pragma once

#include <unistd.h>

#include <functional>

#include "velmora/kqlock.h"
#include "velmora/session.h"

namespace velmora::test {

// Runs fn as a forked process of its own; 97 when that set-up fails.
inline int as_process(const std::function<int()> &fn) {
  DBlatchcnt = 0;
  return shminit(1) == 0 ? fn() : 97;
}

// A one-way pipe carrying ints between forked processes; a receive that
// cannot read a whole int gives -1.
class Pipe {
public:
  Pipe() {
    if (pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    close(fd_[0]);
    close(fd_[1]);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void send(int v) const { (void)!write(fd_[1], &v, sizeof v); }
  int recv() const {
    int v = -1;
    return read(fd_[0], &v, sizeof v) == sizeof v ? v : -1;
  }

private:
  int fd_[2];
};

} // namespace velmora::test
