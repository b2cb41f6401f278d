// The line editor: edits one line of at most 1024 characters in place at
// the terminal's cursor or in a window of fixed width that scrolls
// horizontally. Keys arrive as function codes from edit_getkey; the editor
// inserts or overwrites, moves by characters and words, cuts into and
// pastes from a one-entry kill buffer, transposes and redisplays, and ends
// on Return, on a full line when asked, or on a code of the caller's exit
// set. Letters (for word moves) are ASCII letters, as in the C locale.
// Under NLS a character is a whole character of the internal form (a key
// brings all its bytes), shown through the terminal's map in the columns
// that map gives it; a character that combines with the one before it
// takes no column, and a change to it is shown from that character on.
#include "velmora/line_editor.h"

#include "velmora/key_bindings.h"
#include "velmora/kqmsg.h"
#include "velmora/mirror.h"
#include "velmora/perf_edit.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/shown_line.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "terminal_text.h"
#include "wrapped_cursor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::command {
namespace {

constexpr int kLineMax = 1024;

// Codes the editor acts on.
enum Code : uint16_t {
  kData = 0,
  kBackspace = 3,
  kLeft = 4,
  kRight = 5,
  kHomeOrEnd = 12,
  kEnd = 13,
  kNextWord = 14,
  kPrevWord = 15,
  kInsertBlank = 19,
  kToggleInsert = 21,
  kDeleteChar = 23,
  kCutLine = 24,
  kPaste = 35,
  kCutToEnd = 51,
  kTranspose = 56,
  kCutWord = 57,
  kRedisplay = 60,
};

// The kill buffer lasts for the process; the insert mode a toggle chose is
// remembered in the session's insert-mode word (SYSTEM(4000)).
std::string g_kill;
constexpr int kInsertWord = 0, kOverwriteWord = 5;

bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One character of the line: its internal bytes and its screen columns.
struct Char {
  std::string bytes;
  int width = 1;
};

class LineEditor {
public:
  LineEditor(int flags, int column, int row, int width, const std::string &line, int cursor, int maximum,
             const unsigned char *exits)
      : flags_(flags), in_place_(column == -1), column_(std::max(column, 0)), row_(std::max(row, 0)),
        exits_(exits), tt_(TerminalText::current()) {
    output_ = true;
    if (flags_ & LE_ECHO_ONLY) {
      const bool hushed = ppseg_base() != nullptr && pp_word(PPS_HUSH) != 0;
      output_ = (tty_modes().w[TTY_W_ECHO] & TTY_ECHO_ON) && !hushed;
    }
    insert_ = (flags_ & LE_START_INSERT) != 0;
    line_ = characters(line);
    max_ = maximum >= 1 ? std::max<int>(maximum, len()) : kLineMax;
    max_ = std::min(max_, kLineMax);
    if (len() > max_) line_.resize(static_cast<size_t>(max_));
    if (!in_place_) {
      width_ = width >= 1 ? width : max_;
      const int screen = Terminfo ? Terminfo->columns : 80;
      if (column_ + width_ > screen - 1) width_ = std::max(1, screen - 1 - column_);
    }
    cur_ = std::clamp(cursor, 1, len() + 1);
  }
  LineEditor(const LineEditor &) = delete;
  LineEditor &operator=(const LineEditor &) = delete;

  // Runs the edit; the code of the key that ended it.
  uint16_t run() {
    if (flags_ & LE_SCREEN_MODES) emit(at(-31));
    show_first();
    // Shown again when something wrote over it: in place the line from
    // where it starts, in a window the window.
    const ShownLine shown(
        [this] {
          if (!in_place_) return draw_window();
          wrapped_ = WrappedCursor(start_column_);
          scr_ = 1;
          scol_ = 0;
          write_chars(1, len() + 1);
          move_in_place(cur_);
        },
        [this] { return in_place_ ? cols(1, len() + 1) : 0; });
    for (;;) {
      uint16_t code = 0;
      const STR key = edit_getkey(&code);
      if (code >= 1 && code <= 128 && (exits_[(code - 1) / 8] & (1u << ((code - 1) % 8))))
        return finish(code);
      if (code == kData) {
        // A key is one character: under NLS all its internal bytes.
        std::string ch = key.length > 0 ? std::string(reinterpret_cast<const char *>(key.data),
                                                      tt_.nls() ? static_cast<size_t>(key.length) : 1)
                                        : std::string("\r");
        if (ch == "\r" || ch == "\n") return finish(0);
        type_char(std::move(ch));
        if ((flags_ & LE_END_AT_MAX) && len() >= max_) return finish(0);
        continue;
      }
      act(code);
    }
  }

  std::string line() const { return text(1, len() + 1); }
  int cursor() const { return cur_; }

private:
  int len() const { return static_cast<int>(line_.size()); }

  std::vector<Char> characters(const std::string &text) const {
    std::vector<Char> out;
    for (size_t at = 0; at < text.size();) {
      const size_t n = tt_.char_length(text, at);
      out.push_back(one(text.substr(at, n)));
      at += n;
    }
    return out;
  }
  Char one(std::string bytes) const {
    const int w = tt_.columns(bytes);
    return Char{std::move(bytes), w};
  }
  // The internal text, screen columns and terminal bytes of the
  // characters at positions from to to - 1.
  std::string text(int from, int to) const {
    std::string s;
    for (int p = std::max(from, 1); p < to && p <= len(); ++p)
      s += line_[static_cast<size_t>(p - 1)].bytes;
    return s;
  }
  int cols(int from, int to) const {
    int c = 0;
    for (int p = std::max(from, 1); p < to && p <= len(); ++p)
      c += line_[static_cast<size_t>(p - 1)].width;
    return c;
  }
  std::string shown(int from, int to) const { return tt_.external(text(from, to)); }
  bool letter_at(int p) const {
    const std::string &b = line_[static_cast<size_t>(p - 1)].bytes;
    return b.size() == 1 && is_letter(static_cast<unsigned char>(b[0]));
  }
  // A change at position from is shown from there; when the character
  // that changes there is one that combines with the character before it
  // (no column of its own), from that character on.
  int redraw_start(int from, bool combining) const {
    if (!combining) return from;
    while (from > 1 && line_[static_cast<size_t>(from - 2)].width == 0)
      --from;
    return std::max(1, from - 1);
  }

  void emit(const std::string &s) {
    if (!output_ || s.empty()) return;
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(1, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A watcher mirroring the session sees the edit as the terminal does.
    if (ppseg_base() != nullptr && pp_int(PPS_MIRRORING) != 0 && tandem_check() != 0)
      if (FILE *mirror = tandem_output()) {
        std::fwrite(s.data(), 1, s.size(), mirror);
        std::fflush(mirror);
      }
  }
  void bell() { emit("\a"); }

  static std::string at(int n) {
    const STR s = ::cursor(n, 0);
    return std::string(reinterpret_cast<const char *>(s.data),
                       static_cast<size_t>(s.length > 0 ? s.length : 0));
  }
  std::string go(int offset) const {
    const STR s = ::cursor(column_ + offset, row_);
    return std::string(reinterpret_cast<const char *>(s.data),
                       static_cast<size_t>(s.length > 0 ? s.length : 0));
  }

  // In place: writes the characters at positions from to to - 1 from the
  // screen cursor on (which stands at from), as the terminal may wrap them
  // at its margin.
  void write_chars(int from, int to) {
    emit(shown(from, to));
    const int c = cols(from, to);
    wrapped_.advanced(c);
    scol_ += c;
    scr_ = std::max(to, from);
  }

  // In place: the screen cursor stands at line position scr_, scol_
  // columns from the line's start; moving back may cross the terminal's
  // margin to an earlier row, moving on writes the characters passed.
  void move_in_place(int to) {
    const int target = cols(1, to);
    if (target < scol_) {
      emit(wrapped_.back(scol_ - target));
      scol_ = target;
    } else if (target > scol_) {
      write_chars(scr_, to);
    }
    scr_ = to;
  }

  // In place: writes the line from position from on, blanks over the
  // columns the line lost there (it took old_tail columns from from on),
  // and goes back to the cursor.
  void redraw_in_place(int from, int old_tail) {
    move_in_place(from);
    write_chars(from, len() + 1);
    const int blanks = std::max(0, old_tail - cols(from, len() + 1));
    if (blanks > 0) {
      emit(std::string(static_cast<size_t>(blanks), ' '));
      wrapped_.advanced(blanks);
      scol_ += blanks;
    }
    move_in_place(cur_);
  }

  // Window: the positions from first_ on that fit in the window.
  int window_end() const {
    int p = first_, c = 0;
    while (p <= len() && c + line_[static_cast<size_t>(p - 1)].width <= width_)
      c += line_[static_cast<size_t>(p++ - 1)].width;
    return p;
  }

  // Window: shows the part of the line from first_ and puts the cursor.
  void draw_window() {
    const int end = window_end();
    std::string s = go(0) + shown(first_, end);
    s.append(static_cast<size_t>(std::max(0, width_ - cols(first_, end))), ' ');
    s += go(cols(first_, cur_));
    emit(s);
  }

  // The first position from which the characters up to p take at most n
  // columns.
  int back_by(int p, int n) const {
    int q = std::min(p, len() + 1);
    while (q > 1 && cols(q - 1, p) <= n)
      --q;
    return q;
  }

  // Window: the rule that brings the cursor back into the window.
  void scroll_to_cursor() {
    const int third = width_ / 3;
    if (cur_ < first_ || cols(first_, cur_) < third)
      first_ = back_by(cur_, third);
    else
      first_ = back_by(cur_, width_ - third);
    draw_window();
  }

  bool cursor_in_window() const { return cur_ >= first_ && cols(first_, cur_) <= width_ - 1; }

  void place_cursor() {
    if (in_place_) {
      move_in_place(cur_);
    } else if (!cursor_in_window()) {
      scroll_to_cursor();
    } else {
      emit(go(cols(first_, cur_)));
    }
  }

  // After a change from position from on (the line took old_tail columns
  // from there before).
  void changed(int from, int old_tail) {
    if (in_place_) {
      redraw_in_place(from, old_tail);
    } else if (!cursor_in_window()) {
      scroll_to_cursor();
    } else {
      draw_window();
    }
  }

  void show_first() {
    const bool saved = output_;
    output_ = true;
    if (in_place_) {
      scr_ = 1;
      scol_ = 0;
      write_chars(1, len() + 1);
      move_in_place(cur_);
    } else if (cols(1, len() + 1) < width_) {
      emit(go(0) + std::string(static_cast<size_t>(width_), ' '));
      draw_window();
    } else {
      scroll_to_cursor();
    }
    output_ = saved;
  }

  void type_char(std::string bytes) {
    Char c = one(std::move(bytes));
    const bool replacing = !insert_ && cur_ <= len();
    const bool combining = c.width == 0 || (replacing && line_[static_cast<size_t>(cur_ - 1)].width == 0);
    const int from = redraw_start(cur_, combining);
    const int old_tail = cols(from, len() + 1);
    if (!replacing) {
      if (len() >= max_) {
        bell();
        return;
      }
      line_.insert(line_.begin() + (cur_ - 1), std::move(c));
    } else {
      line_[static_cast<size_t>(cur_ - 1)] = std::move(c);
    }
    ++cur_;
    changed(from, old_tail);
  }

  void cut(int at_pos, int count, bool keep) {
    bool combining = false;
    for (int p = at_pos; p < at_pos + count; ++p)
      combining = combining || line_[static_cast<size_t>(p - 1)].width == 0;
    const int from = redraw_start(at_pos, combining);
    const int old_tail = cols(from, len() + 1);
    if (keep) g_kill = text(at_pos, at_pos + count);
    line_.erase(line_.begin() + (at_pos - 1), line_.begin() + (at_pos - 1 + count));
    cur_ = at_pos;
    changed(from, old_tail);
  }

  void act(uint16_t code) {
    switch (code) {
    case kBackspace:
      if (cur_ <= 1) return bell();
      --cur_;
      if (insert_ || cur_ == len()) {
        cut(cur_, 1, false);
      } else {
        const int from = redraw_start(cur_, line_[static_cast<size_t>(cur_ - 1)].width == 0);
        const int old_tail = cols(from, len() + 1);
        line_[static_cast<size_t>(cur_ - 1)] = one(" ");
        changed(from, old_tail);
      }
      return;
    case kLeft:
      if (cur_ <= 1) return bell();
      --cur_;
      return place_cursor();
    case kRight:
      if (cur_ > len()) return bell();
      ++cur_;
      return place_cursor();
    case kHomeOrEnd:
      if (flags_ & LE_HOME_END_KEYS) return home_or_end(1);
      if (len() == 0) return;
      return home_or_end(cur_ <= (len() + 1) / 2 ? len() + 1 : 1);
    case kEnd:
      if (flags_ & LE_HOME_END_KEYS) return home_or_end(len() + 1);
      return bell();
    case kNextWord: {
      int p = cur_;
      while (p <= len() && letter_at(p))
        ++p;
      while (p <= len() && !letter_at(p))
        ++p;
      cur_ = p;
      return place_cursor();
    }
    case kPrevWord: {
      int p = cur_ - 1;
      while (p >= 1 && !letter_at(p))
        --p;
      while (p >= 1 && letter_at(p))
        --p;
      cur_ = std::max(1, p + 1);
      return place_cursor();
    }
    case kInsertBlank: {
      const bool mode = insert_;
      insert_ = true;
      type_char(" ");
      insert_ = mode;
      return;
    }
    case kToggleInsert:
      insert_ = !insert_;
      set_sentence_edit_setting(PERF_EDIT_MODE_CODE, insert_ ? kInsertWord : kOverwriteWord);
      return;
    case kDeleteChar:
      if (cur_ > len()) return;
      return cut(cur_, 1, false);
    case kCutLine:
      return cut(1, len(), true);
    case kPaste: {
      std::vector<Char> pasted = characters(g_kill);
      if (len() + static_cast<int>(pasted.size()) > max_) return bell();
      const int from = redraw_start(cur_, !pasted.empty() && pasted.front().width == 0);
      const int old_tail = cols(from, len() + 1);
      line_.insert(line_.begin() + (cur_ - 1), pasted.begin(), pasted.end());
      cur_ += static_cast<int>(pasted.size());
      if (in_place_) emit(at(-32));
      changed(from, old_tail);
      if (in_place_) emit(at(-31));
      return;
    }
    case kCutToEnd:
      if (cur_ > len()) return;
      return cut(cur_, len() - cur_ + 1, true);
    case kTranspose: {
      if (cur_ <= 2 || len() < 2) return bell();
      const int from = redraw_start(cur_ - 2, line_[static_cast<size_t>(cur_ - 3)].width == 0 ||
                                                  line_[static_cast<size_t>(cur_ - 2)].width == 0);
      const int old_tail = cols(from, len() + 1);
      std::swap(line_[static_cast<size_t>(cur_ - 3)], line_[static_cast<size_t>(cur_ - 2)]);
      return changed(from, old_tail);
    }
    case kCutWord: {
      if (cur_ > len()) return;
      int p = cur_ + 1;
      while (p <= len() && !letter_at(p))
        ++p;
      while (p <= len() && letter_at(p))
        ++p;
      return cut(cur_, p - cur_, true);
    }
    case kRedisplay:
      if (in_place_) {
        move_in_place(1);
        write_chars(1, len() + 1);
        cur_ = len() + 1;
      } else {
        draw_window();
      }
      return;
    default:
      return bell();
    }
  }

  void home_or_end(int to) {
    cur_ = to;
    if (in_place_) {
      emit(at(-32));
      move_in_place(cur_);
      emit(at(-31));
    } else {
      place_cursor();
    }
  }

  uint16_t finish(uint16_t code) {
    // While output is diverted the finished line (not the keys that made
    // it) goes to the diversion stream, with its line end.
    const bool diverting = ppseg_base() != nullptr && pp_word(PPS_DIVERT_ON) != 0;
    if (diverting) {
      const std::string l = line();
      crt_write(static_cast<int>(l.size()), reinterpret_cast<const unsigned char *>(l.data()), 0);
    }
    if ((flags_ & LE_LINE_END) && output_) {
      emit("\r\n");
      if (diverting) crt_write(1, reinterpret_cast<const unsigned char *>("\n"), 0);
    }
    if (flags_ & LE_SCREEN_MODES) {
      const bool saved = output_;
      output_ = true;
      emit(at(-32));
      output_ = saved;
    }
    return code;
  }

  int flags_;
  bool in_place_;
  int column_, row_, width_ = 0;
  std::vector<Char> line_;
  const unsigned char *exits_;
  TerminalText tt_;
  bool output_ = true;
  bool insert_ = false;
  int max_ = kLineMax;
  int cur_ = 1;
  int first_ = 1; // the first line position shown in the window
  // In place: the line position under the terminal's cursor and its
  // columns from the line's start (past the line's end after blanks).
  int scr_ = 1;
  int scol_ = 0;
  // In place: the screen column the line starts at (after the prompt) and
  // the terminal's cursor on the line as the terminal wraps it.
  int start_column_ = shown_line_column();
  WrappedCursor wrapped_{start_column_};
};

} // namespace

} // namespace velmora::command

extern "C" KQ_EXPORT void line_edit(int flags, int column, int row, int width, STR *line, int16_t *cursor,
                                    int maximum, const unsigned char *exit_set, uint16_t *code) {
  static const unsigned char kNoExits[16] = {};
  Pflush(0); // what was printed before comes first
  std::string text;
  if (line->data && line->length > 0)
    text.assign(reinterpret_cast<const char *>(line->data), static_cast<size_t>(line->length));
  velmora::command::LineEditor ed(flags, column, row, width, text, *cursor, maximum,
                                  exit_set ? exit_set : kNoExits);
  const uint16_t ended = ed.run();
  // The result goes into a buffer of its own: the caller's is never
  // written past its length.
  const std::string out = ed.line();
  auto *data = static_cast<unsigned char *>(KQmalloc(out.size() + 1));
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  if (line->data && line->length > 0) KQfree(line->data);
  line->data = data;
  line->length = static_cast<int32_t>(out.size());
  *cursor = static_cast<int16_t>(ed.cursor());
  *code = ended;
}
