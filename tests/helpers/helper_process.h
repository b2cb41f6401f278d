// A messaging helper started as the engine starts it: no arguments, a pipe
// on its standard input and one on its standard output. The test writes
// requests and reads exact replies (a reply that never comes fails the
// test after a minute rather than hanging it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::test {

class HelperProcess {
public:
  explicit HelperProcess(const std::string &program, const std::vector<std::string> &args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char *> argv{const_cast<char *>(program.c_str())};
      for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HelperProcess() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess &) = delete;
  HelperProcess &operator=(const HelperProcess &) = delete;

  void send(const void *data, size_t n) {
    ASSERT_EQ(::write(to_, data, n), static_cast<ssize_t>(n));
  }
  template <typename T> void send_block(const T &block) { send(&block, sizeof block); }
  void send_words(const std::vector<int32_t> &words) { send(words.data(), words.size() * 4); }
  // Exactly n bytes, or fewer when the helper ended (or a minute passed).
  std::string recv(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buffer[65536];
      ssize_t got = ::read(from_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  template <typename T> T recv_block() {
    T block{};
    const std::string bytes = recv(sizeof block);
    EXPECT_EQ(bytes.size(), sizeof block);
    std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof block));
    return block;
  }
  int32_t recv_word() {
    const std::string b = recv(4);
    int32_t v = INT32_MIN;
    if (b.size() == 4) std::memcpy(&v, b.data(), 4);
    return v;
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The exit code, or 128 + the signal.
  int wait_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
};

} // namespace velmora::test
