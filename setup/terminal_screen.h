// The launchpad's terminal: raw mode held by a guard, capability strings
// from the engine's terminal entries (with ANSI forms where an entry lacks
// one or none is found), pointer reports switched on, and input decoded
// into the events the launchpad answers.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

namespace velmora::setup {

struct InputEvent {
  enum class Kind { None, Tab, BackTab, Enter, Space, Escape, Up, Down, Pointer, ButtonUp, Other, End };
  Kind kind = Kind::None;
  int column = 0, row = 0; // Pointer, ButtonUp: the cell, from 0
};

class TerminalScreen {
public:
  TerminalScreen(int in_fd, int out_fd);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen &) = delete;
  TerminalScreen &operator=(const TerminalScreen &) = delete;

  // Raw mode and pointer reports on (true) or back as they were (false),
  // around a program that uses the terminal itself.
  void set_active(bool on);

  void clear();
  void move(int column, int row);
  void clear_to_end_of_line();
  void text(std::string_view s, bool bold = false);
  void flush();

  // The next input event; Kind::None after timeout_ms without one (a
  // negative time-out waits for ever), Kind::End when the input ended.
  InputEvent next(int timeout_ms = -1);

private:
  int byte(int timeout_ms);
  InputEvent escape_sequence();

  int in_, out_;
  bool active_ = false;
  bool saved_ok_ = false;
  termios saved_{};
  std::string clear_, cup_, el_, bold_, plain_, back_tab_, up_, down_, up_app_, down_app_;
  std::string pending_;
  std::string out_buffer_;
};

} // namespace velmora::setup
