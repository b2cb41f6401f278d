// A child session on a pseudo-terminal or pipe for the terminal tests: its
// standard input (and output) on the given descriptors, reporting framed
// strings back to the test through a pipe.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "test_home.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"

namespace velmora::test {

// Reads what arrives on fd until it has been quiet for a while.
inline std::string drain(int fd, int ms = 300) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    ms = 150;
  }
  return out;
}

inline void put(int fd, const std::string &s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Sends one framed report (a length byte pair, then the bytes).
inline void report(int fd, const std::string &s) {
  uint16_t n = static_cast<uint16_t>(s.size());
  if (write(fd, &n, 2) != 2 || write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(90);
}

inline std::string text(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
}

// A child session with standard input (and output, for a terminal) on in.
class Session {
public:
  Session(int in, int out, const std::function<void(int)> &body) {
    EXPECT_EQ(pipe(rep_), 0);
    pid_ = start_child([&] {
      dup2(in, 0);
      if (out >= 0) dup2(out, 1);
      setenv("VELMORA_CONTROLLING_TERM", "2", 1);
      close(rep_[0]);
      kqnt_input_init();
      body(rep_[1]);
      return 0;
    });
    close(rep_[1]);
  }
  // The next report of the child ("<none>" when it ended first).
  std::string next() {
    uint16_t n = 0;
    if (read(rep_[0], &n, 2) != 2) return "<none>";
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(rep_[0], s.data() + got, n - got);
      if (r <= 0) return "<short>";
      got += static_cast<size_t>(r);
    }
    return s;
  }
  int finish() {
    int rc = wait_exit(pid_);
    close(rep_[0]);
    return rc;
  }

private:
  int rep_[2];
  pid_t pid_ = -1;
};

} // namespace velmora::test
