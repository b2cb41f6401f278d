// A program started on a new pseudo-terminal, as a user at a terminal
// runs it: the keys typed go in at the terminal's other side and what the
// program shows is collected there. Screen turns what a terminal was sent
// into the rows it shows.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class TerminalSession {
public:
  struct Options {
    std::string folder;                                       // where the program starts
    std::vector<std::string> argv;                            // the program and its arguments
    std::vector<std::pair<std::string, std::string>> env{};   // set in its environment
    unsigned short rows = 24, columns = 80;
  };

  explicit TerminalSession(const Options &o) {
    winsize size{o.rows, o.columns, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(o.folder.c_str()) != 0) _exit(90);
      for (const auto &[name, value] : o.env)
        setenv(name.c_str(), value.c_str(), 1);
      std::vector<char *> args;
      for (const std::string &a : o.argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(92);
    }
  }
  // A program still running is hung up, as a terminal that goes away hangs
  // up its session (a shell passes that on to its jobs), and killed when
  // it has not ended within ten seconds.
  ~TerminalSession() {
    if (master_ >= 0) close(master_);
    if (pid_ <= 0 || ended_) return;
    for (int waited = 0; waited < 200; ++waited) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(50 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TerminalSession(const TerminalSession &) = delete;
  TerminalSession &operator=(const TerminalSession &) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  void type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads what the terminal shows within ms milliseconds; false once the
  // other side is closed.
  bool drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until the screen from `from` on matches (or the time runs out);
  // whether it did.
  bool wait_for(const std::regex &shown, std::chrono::seconds limit = std::chrono::seconds(30), size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = [&] { return std::regex_search(screen_.begin() + static_cast<long>(std::min(from, screen_.size())),
                                               screen_.end(), shown); };
    while (!seen()) {
      if (std::chrono::steady_clock::now() >= deadline || !drain(100)) return seen();
    }
    return true;
  }
  // Reads while the terminal keeps showing more, until it has been quiet
  // for ms milliseconds.
  void settle(int ms = 300) {
    for (size_t before = screen_.size();; before = screen_.size()) {
      if (!drain(ms) || screen_.size() == before) return;
    }
  }
  // The program's exit status once it has ended (-1 when it did not end in
  // time).
  int end_status(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = drain(50); // keep the terminal drained
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        while (open && drain(50)) {
          if (screen_.empty()) break;
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  const std::string &screen() const { return screen_; }
  // Whether end_status saw the program end.
  bool ended() const { return ended_; }

private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
};

// The rows a terminal of the given width shows after the bytes it was
// sent: printable bytes (wrapping at the margin only when the next one
// comes, as the shipped entries' terminals do), carriage return, line feed,
// backspace, and the control sequences the engine's line editing sends:
// cursor up, down, right and left, to a column, to a row and column, and
// erasing to the end of the row. Other sequences are dropped unread.
class Screen {
public:
  explicit Screen(const std::string &sent, int width = 80) : width_(width) {
    rows_.emplace_back();
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto c = static_cast<unsigned char>(sent[i]);
      if (c == 0x1b) {
        i = escape(sent, i);
      } else if (c == '\r') {
        col_ = 0;
        wrap_ = false;
      } else if (c == '\n') {
        down();
      } else if (c == '\b') {
        if (wrap_)
          wrap_ = false;
        if (col_ > 0) --col_;
      } else if (c >= 32) {
        put(static_cast<char>(c));
      }
    }
  }
  // The rows, trailing blanks cut.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::string r : rows_) {
      r.erase(r.find_last_not_of(' ') + 1);
      out.push_back(r);
    }
    return out;
  }
  // The row the cursor is on and the column, from 0.
  int row() const { return row_; }
  int column() const { return col_; }

private:
  void down() {
    ++row_;
    wrap_ = false;
    if (row_ >= static_cast<int>(rows_.size())) rows_.resize(static_cast<size_t>(row_) + 1);
  }
  void put(char c) {
    if (wrap_) {
      col_ = 0;
      down();
    }
    std::string &r = rows_[static_cast<size_t>(row_)];
    if (static_cast<int>(r.size()) <= col_) r.resize(static_cast<size_t>(col_) + 1, ' ');
    r[static_cast<size_t>(col_)] = c;
    if (col_ == width_ - 1)
      wrap_ = true;
    else
      ++col_;
  }
  // One escape sequence from `at` (the ESC); the index of its last byte.
  size_t escape(const std::string &s, size_t at) {
    if (at + 1 >= s.size()) return at;
    if (s[at + 1] == 'M') { // reverse index: up a row
      if (row_ > 0) --row_;
      wrap_ = false;
      return at + 1;
    }
    if (s[at + 1] != '[') return at + 1;
    size_t i = at + 2;
    std::vector<int> n(1, 0);
    bool given = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == '?'); ++i) {
      if (s[i] == ';')
        n.push_back(0);
      else if (s[i] != '?') {
        n.back() = n.back() * 10 + (s[i] - '0');
        given = true;
      }
    }
    if (i >= s.size()) return i;
    const int count = given && n[0] > 0 ? n[0] : 1;
    wrap_ = false;
    switch (s[i]) {
    case 'A':
      row_ = std::max(0, row_ - count);
      break;
    case 'B':
      for (int k = 0; k < count; ++k)
        down();
      break;
    case 'C':
      col_ = std::min(width_ - 1, col_ + count);
      break;
    case 'D':
      col_ = std::max(0, col_ - count);
      break;
    case 'G':
      col_ = std::min(width_ - 1, count - 1);
      break;
    case 'H': {
      const int r = n.size() > 0 && n[0] > 0 ? n[0] - 1 : 0;
      col_ = n.size() > 1 && n[1] > 0 ? n[1] - 1 : 0;
      row_ = r;
      if (row_ >= static_cast<int>(rows_.size())) rows_.resize(static_cast<size_t>(row_) + 1);
      break;
    }
    case 'K': {
      std::string &r = rows_[static_cast<size_t>(row_)];
      if (static_cast<int>(r.size()) > col_) r.resize(static_cast<size_t>(col_));
      break;
    }
    default:
      break;
    }
    return i;
  }

  int width_;
  std::vector<std::string> rows_;
  int row_ = 0, col_ = 0;
  bool wrap_ = false; // written up to the margin: the next character wraps
};

} // namespace velmora::test
