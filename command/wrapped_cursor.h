// The cursor on a line the session writes in place, from some column of
// the screen on, while the terminal wraps it at its right margin. Moving
// back within a row takes backspaces; moving back to an earlier row, where
// a backspace at the first column goes nowhere, takes a carriage return,
// the entry's cursor-up and a move to the column. A terminal that wraps
// only when the next character comes (the deferred wrap) leaves the cursor
// at the margin after the row's last column is written; the cursor knows
// that too.
#pragma once

#include <string>

namespace velmora::command {

class WrappedCursor {
public:
  // A line that starts with the cursor at the given screen column, with
  // the session's terminal width and wrapping.
  explicit WrappedCursor(int column);

  // The cursor went on by n columns: text was written.
  void advanced(int n);
  // The bytes that take the cursor back by n columns.
  std::string back(int n);
  // The bytes that blank the n columns before the cursor and leave the
  // cursor where the first of them was.
  std::string rub_out(int n);
  // Columns from the start of the row the line began on.
  int offset() const { return at_; }

private:
  int at_;
  bool at_margin_ = false; // the row is full; the terminal wraps at the next character
  int width_;
  bool wraps_, deferred_;
  std::string up_;
};

} // namespace velmora::command
