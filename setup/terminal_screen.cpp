// Raw terminal, capability strings and input decoding for the launchpad.
#include "terminal_screen.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/kqstr.h"
#include "velmora/terminal_caps.h"

namespace velmora::setup {
namespace {

// Standard string capabilities by their compiled index.
constexpr int kClrEol = 6;
constexpr int kEnterBold = 27;
constexpr int kExitAttributes = 39;
constexpr int kKeyDown = 61;
constexpr int kKeyUp = 87;
// Indexes a compiled entry's string table, so the value must match the standard order of string
// capabilities.
constexpr int kKeyBackTab = 148;

// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceGapMs = 60;

// Any-motion pointer reports in the extended coordinate form.
constexpr std::string_view kPointerOn = "\033[?1003h\033[?1006h";
constexpr std::string_view kPointerOff = "\033[?1006l\033[?1003l";

// The answer is a copy, which lets the constructor free the entry once the members are filled. A
// missing entry, an absent capability and an empty one all give the fallback.
std::string cap(const TINFO *t, int index, const char *fallback) {
  if (t != nullptr && t->strings[index] != nullptr && *t->strings[index] != '\0') return t->strings[index];
  return fallback;
}

// A write may take part of the bytes, so the loop drops what went out and sends the rest; an error
// or a zero count ends it with the remainder unsent.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace

TerminalScreen::TerminalScreen(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {
  TINFO *t = nullptr;
  if (const char *term = std::getenv("TERM"); term != nullptr && *term != '\0') t = read_tinfo(term);
  clear_ = cap(t, TI_S_CLEAR_SCREEN, "\033[H\033[2J");
  cup_ = cap(t, TI_S_CURSOR_ADDRESS, "\033[%i%p1%d;%p2%dH");
  el_ = cap(t, kClrEol, "\033[K");
  bold_ = cap(t, kEnterBold, "\033[1m");
  plain_ = cap(t, kExitAttributes, "\033[0m");
  back_tab_ = cap(t, kKeyBackTab, "\033[Z");
  up_ = cap(t, kKeyUp, "\033[A");
  down_ = cap(t, kKeyDown, "\033[B");
  // Terminals in application cursor mode send these instead.
  up_app_ = "\033OA";
  down_app_ = "\033OB";
  KQfree(t);
  // Saved before raw mode changes anything. When the input is not a terminal this fails, and
  // set_active then neither sets nor restores modes.
  saved_ok_ = tcgetattr(in_, &saved_) == 0;
  set_active(true);
}

TerminalScreen::~TerminalScreen() {
  clear();
  flush();
  set_active(false);
}

void TerminalScreen::set_active(bool on) {
  // A repeated call must not run the switch twice: a second "off" would write the reset strings
  // again and discard typed input.
  if (on == active_) return;
  if (on) {
    if (saved_ok_) {
      termios raw = saved_;
      // Without ICANON bytes arrive at once instead of by line, and without ISIG Ctrl-C comes in
      // as a plain byte, which next() reports as Other.
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
      raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR);
      // A read returns as soon as one byte is there; time-outs are left to the poll in byte().
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      tcsetattr(in_, TCSAFLUSH, &raw);
    }
    write_all(out_, kPointerOn);
  } else {
    // Attributes are reset and the buffer sent while raw mode still holds, so nothing queued
    // appears after the terminal is handed over.
    out_buffer_ += plain_;
    flush();
    write_all(out_, kPointerOff);
    if (saved_ok_) tcsetattr(in_, TCSAFLUSH, &saved_);
  }
  active_ = on;
}

void TerminalScreen::clear() { out_buffer_ += clear_; }

void TerminalScreen::move(int column, int row) { out_buffer_ += tinfo_goto(cup_.c_str(), column, row); }

void TerminalScreen::clear_to_end_of_line() { out_buffer_ += el_; }

void TerminalScreen::text(std::string_view s, bool bold) {
  if (bold) out_buffer_ += bold_;
  out_buffer_ += s;
  if (bold) out_buffer_ += plain_;
}

void TerminalScreen::flush() {
  write_all(out_, out_buffer_);
  out_buffer_.clear();
}

// Gives a byte as 0 to 255, -1 on a time-out and -2 when the input ended or failed; reading into
// an unsigned char keeps byte 0xFF apart from -1.
int TerminalScreen::byte(int timeout_ms) {
  if (!pending_.empty()) {
    unsigned char c = static_cast<unsigned char>(pending_.front());
    pending_.erase(0, 1);
    return c;
  }
  pollfd p{in_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return -1;
  if (r < 0) return -2;
  unsigned char c;
  ssize_t n = ::read(in_, &c, 1);
  if (n <= 0) return -2;
  return c;
}

InputEvent TerminalScreen::next(int timeout_ms) {
  int c = byte(timeout_ms);
  if (c == -1) return {};
  if (c == -2) return {InputEvent::Kind::End};
  switch (c) {
  case '\t': return {InputEvent::Kind::Tab};
  case '\r':
  case '\n': return {InputEvent::Kind::Enter};
  case ' ': return {InputEvent::Kind::Space};
  case 033: return escape_sequence();
  default: return {InputEvent::Kind::Other};
  }
}

// After an escape: a lone Esc, a key's sequence or a pointer report.
InputEvent TerminalScreen::escape_sequence() {
  std::string seq = "\033";
  int c = byte(kSequenceGapMs);
  // Silence for 60 ms after the escape is what tells the Esc key from the start of a sequence.
  if (c < 0) return {InputEvent::Kind::Escape};
  seq += static_cast<char>(c);
  // Only "ESC [" and "ESC O" open a longer sequence; another pair, such as Alt with a letter, is
  // consumed whole as Other.
  if (c != '[' && c != 'O') return {InputEvent::Kind::Other};
  // The rest: parameters up to a final byte.
  for (;;) {
    c = byte(kSequenceGapMs);
    if (c < 0) return {InputEvent::Kind::Other};
    seq += static_cast<char>(c);
    // Digits and ";" lie below 0x40 and so continue the sequence: "ESC [ 1 ; 5 A" ends at "A"
    // (0x41).
    if (c >= 0x40 && c <= 0x7E && !(seq.size() == 3 && c == '<')) break;
    // Bounds a stream that never sends a final byte.
    if (seq.size() > 32) return {InputEvent::Kind::Other};
  }
  if (seq == back_tab_ || seq == "\033[Z") return {InputEvent::Kind::BackTab};
  if (seq == up_ || seq == up_app_) return {InputEvent::Kind::Up};
  if (seq == down_ || seq == down_app_) return {InputEvent::Kind::Down};
  // "ESC [ < b ; x ; y M" (press or motion) or "... m" (release).
  if (seq.size() > 3 && seq.compare(0, 3, "\033[<") == 0) {
    int b = 0, x = 0, y = 0;
    char fin = seq.back();
    // Reports count cells from 1 and events from 0, so smaller values are refused before the
    // subtraction.
    if (std::sscanf(seq.c_str() + 3, "%d;%d;%d", &b, &x, &y) != 3 || x < 1 || y < 1) return {InputEvent::Kind::Other};
    InputEvent e;
    e.column = x - 1;
    e.row = y - 1;
    // The low two bits of b name the button, 0 being the left, and 32 marks motion. "0;10;5m" is
    // ButtonUp at column 9, row 4; the same with "M" is a press and comes out as Pointer.
    e.kind = (fin == 'm' && (b & 3) == 0 && (b & 32) == 0) ? InputEvent::Kind::ButtonUp : InputEvent::Kind::Pointer;
    return e;
  }
  return {InputEvent::Kind::Other};
}

} // namespace velmora::setup
