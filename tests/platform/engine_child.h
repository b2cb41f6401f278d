// Helpers for tests that drive the error, message and signal layers: each
// case runs in a forked child (the layers keep per-process state), in a
// test home that also holds the shipped run-time messages "SYS.MESSAGE".
#pragma once

#include "test_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velmora::test {

// Installs the shipped SYS.MESSAGE records into the home.
inline void install_messages(const TestHome &home) {
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
}

// Runs body in a child; the child's result is 1 when any expectation inside
// it failed (its messages appear in the test's output).
inline int in_child(const std::function<void()> &body) {
  return run_in_child([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// Sends everything written on standard output (descriptor 1) to a file
// while it lives; text() reads what was written so far.
class CaptureStdout {
public:
  explicit CaptureStdout(const std::string &path) : path_(path) {
    fflush(stdout);
    saved_ = dup(1);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    fclose(f);
  }
  ~CaptureStdout() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string text() const { return TempDir::read(path_); }

private:
  std::string path_;
  int saved_ = -1;
};

} // namespace velmora::test
