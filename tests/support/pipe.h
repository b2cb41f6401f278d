// A one-way pipe carrying values of one type between forked processes: the
// writer sends, the reader receives; a receive that cannot read a whole value
// gives None.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace velmora::test {

template <class T, T None = T{}> struct PipeOf {
  int fd[2] = {-1, -1};
  PipeOf() { EXPECT_EQ(pipe(fd), 0); }
  ~PipeOf() {
    close(fd[0]);
    close(fd[1]);
  }
  PipeOf(const PipeOf &) = delete;
  PipeOf &operator=(const PipeOf &) = delete;

  void send(T v) const { EXPECT_EQ(write(fd[1], &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
  T recv() const {
    T v = None;
    return read(fd[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : None;
  }
};

} // namespace velmora::test
