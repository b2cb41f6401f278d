// The cursor on a line written in place that the terminal wraps at its
// right margin (wrapped_cursor.h).
#include "wrapped_cursor.h"

#include "velmora/print_context.h"
#include "velmora/terminal_caps.h"

namespace velmora::command {
namespace {

// A capability's text without its padding ("$<5>", "$<2*/>"): the cursor
// moves are written with the line's own bytes, never slowed.
std::string without_padding(std::string s) {
  for (size_t at = s.find("$<"); at != std::string::npos; at = s.find("$<", at)) {
    const size_t end = s.find('>', at);
    if (end == std::string::npos) break;
    s.erase(at, end - at + 1);
  }
  return s;
}

std::string capability(int index) {
  return ::Terminfo != nullptr && ::Terminfo->strings[index] != nullptr ? without_padding(::Terminfo->strings[index])
                                                                        : "";
}

// The bytes that move the cursor from the start of its row to the column.
std::string to_column(int column) {
  if (column <= 0) return {};
  if (const std::string address = capability(TI_S_COLUMN_ADDRESS); !address.empty())
    return without_padding(tinfo_goto(address.c_str(), column, -1));
  const std::string right = capability(TI_S_CURSOR_RIGHT);
  std::string out;
  for (int i = 0; i < column; ++i)
    out += right;
  return out;
}

} // namespace

WrappedCursor::WrappedCursor(int column) : at_(column > 0 ? column : 0) {
  const TermDesc *t = velmora::Terminfo;
  width_ = t != nullptr && t->columns > 0 ? t->columns : TermDesc{}.columns;
  wraps_ = t == nullptr || t->auto_wrap;
  deferred_ = t != nullptr && t->deferred_wrap;
  // Up a row and along it: without both there is no way back to a row.
  if (!capability(TI_S_COLUMN_ADDRESS).empty() || !capability(TI_S_CURSOR_RIGHT).empty())
    up_ = capability(TI_S_CURSOR_UP);
}

void WrappedCursor::advanced(int n) {
  if (n <= 0) return;
  at_ += n;
  at_margin_ = wraps_ && deferred_ && at_ % width_ == 0;
}

std::string WrappedCursor::back(int n) {
  if (n <= 0) return {};
  const int target = at_ >= n ? at_ - n : 0;
  // Without wrapping, or without a way up, the line is taken as one row.
  if (!wraps_ || up_.empty()) {
    at_ = target;
    at_margin_ = false;
    return std::string(static_cast<size_t>(n), '\b');
  }
  const int row = at_margin_ ? at_ / width_ - 1 : at_ / width_;
  const int target_row = target / width_;
  std::string out;
  if (!at_margin_ && row == target_row) {
    out.assign(static_cast<size_t>(at_ - target), '\b');
  } else {
    out = "\r";
    for (int r = row; r > target_row; --r)
      out += up_;
    out += to_column(target % width_);
  }
  at_ = target;
  at_margin_ = false;
  return out;
}

std::string WrappedCursor::rub_out(int n) {
  std::string out = back(n);
  out.append(static_cast<size_t>(n), ' ');
  advanced(n);
  return out + back(n);
}

} // namespace velmora::command
