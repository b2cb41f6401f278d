// The line editor: edits one line of at most 1024 characters in place at
// the terminal's cursor or in a window of fixed width that scrolls
// horizontally. Keys arrive as function codes from edit_getkey; the editor
// inserts or overwrites, moves by characters and words, cuts into and
// pastes from a one-entry kill buffer, transposes and redisplays, and ends
// on Return, on a full line when asked, or on a code of the caller's exit
// set. Letters (for word moves) are ASCII letters, as in the C locale.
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
#include "wrapped_cursor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

class LineEditor {
public:
  LineEditor(int flags, int column, int row, int width, std::string line, int cursor, int maximum,
             const unsigned char *exits)
      : flags_(flags), in_place_(column == -1), column_(std::max(column, 0)), row_(std::max(row, 0)),
        line_(std::move(line)), exits_(exits) {
    output_ = true;
    if (flags_ & LE_ECHO_ONLY) {
      const bool hushed = ppseg_base() != nullptr && pp_word(PPS_HUSH) != 0;
      output_ = (tty_modes().w[TTY_W_ECHO] & TTY_ECHO_ON) && !hushed;
    }
    insert_ = (flags_ & LE_START_INSERT) != 0;
    max_ = maximum >= 1 ? std::max<int>(maximum, static_cast<int>(line_.size())) : kLineMax;
    max_ = std::min(max_, kLineMax);
    if (static_cast<int>(line_.size()) > max_) line_.resize(static_cast<size_t>(max_));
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
          write_text(line_);
          move_in_place(cur_);
        },
        [this] { return in_place_ ? len() : 0; });
    for (;;) {
      uint16_t code = 0;
      const STR key = edit_getkey(&code);
      if (code >= 1 && code <= 128 && (exits_[(code - 1) / 8] & (1u << ((code - 1) % 8))))
        return finish(code);
      if (code == kData) {
        const unsigned char c = key.length > 0 ? key.data[0] : '\r';
        if (c == '\r' || c == '\n') return finish(0);
        type_char(c);
        if ((flags_ & LE_END_AT_MAX) && len() >= max_) return finish(0);
        continue;
      }
      act(code);
    }
  }

  const std::string &line() const { return line_; }
  int cursor() const { return cur_; }

private:
  int len() const { return static_cast<int>(line_.size()); }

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

  // In place: text written from the screen cursor on, which the terminal
  // may wrap at its margin.
  void write_text(const std::string &text) {
    if (!output_) return;
    emit(text);
    wrapped_.advanced(static_cast<int>(text.size()));
    scr_ += static_cast<int>(text.size());
  }

  // In place: the screen cursor sits at line position scr_; moving back
  // may cross the terminal's margin to an earlier row.
  void move_in_place(int to) {
    if (to < scr_ && output_) emit(wrapped_.back(scr_ - to));
    if (to > scr_) {
      write_text(line_.substr(static_cast<size_t>(scr_ - 1), static_cast<size_t>(to - scr_)));
    }
    scr_ = to;
  }

  // In place: writes the line from position from on, blanks over what the
  // line lost, and goes back to the cursor.
  void redraw_in_place(int from, int old_len) {
    move_in_place(from);
    std::string s = from <= len() ? line_.substr(static_cast<size_t>(from - 1)) : std::string();
    const int blanks = std::max(0, old_len - len());
    s.append(static_cast<size_t>(blanks), ' ');
    write_text(s);
    scr_ = from + static_cast<int>(s.size());
    move_in_place(cur_);
  }

  // Window: shows the part of the line from first_ and puts the cursor.
  void draw_window() {
    std::string s = go(0);
    std::string part =
        first_ <= len() ? line_.substr(static_cast<size_t>(first_ - 1), static_cast<size_t>(width_)) : "";
    part.append(static_cast<size_t>(width_ - static_cast<int>(part.size())), ' ');
    s += part + go(cur_ - first_);
    emit(s);
  }

  // Window: the rule that brings the cursor back into the window.
  void scroll_to_cursor() {
    const int third = width_ / 3;
    if (cur_ < first_ + third)
      first_ = std::max(1, cur_ - third);
    else
      first_ = std::max(1, cur_ - width_ + third);
    draw_window();
  }

  bool cursor_in_window() const { return cur_ >= first_ && cur_ <= first_ + width_ - 1; }

  void place_cursor() {
    if (in_place_) {
      move_in_place(cur_);
    } else if (!cursor_in_window()) {
      scroll_to_cursor();
    } else {
      emit(go(cur_ - first_));
    }
  }

  // After a change from position from on (the line was old_len long).
  void changed(int from, int old_len) {
    if (in_place_) {
      redraw_in_place(from, old_len);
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
      write_text(line_);
      move_in_place(cur_);
    } else if (len() < width_) {
      emit(go(0) + std::string(static_cast<size_t>(width_), ' '));
      draw_window();
    } else {
      scroll_to_cursor();
    }
    output_ = saved;
  }

  void type_char(unsigned char c) {
    const int old = len();
    const int at_pos = cur_;
    if (insert_ || cur_ > len()) {
      if (len() >= max_) {
        bell();
        return;
      }
      line_.insert(static_cast<size_t>(cur_ - 1), 1, static_cast<char>(c));
    } else {
      line_[static_cast<size_t>(cur_ - 1)] = static_cast<char>(c);
    }
    ++cur_;
    changed(at_pos, old);
  }

  void cut(int from, int count, bool keep) {
    const int old = len();
    if (keep) g_kill = line_.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count));
    line_.erase(static_cast<size_t>(from - 1), static_cast<size_t>(count));
    cur_ = from;
    changed(from, old);
  }

  void act(uint16_t code) {
    const int old = len();
    switch (code) {
    case kBackspace:
      if (cur_ <= 1) return bell();
      --cur_;
      if (insert_ || cur_ == len()) {
        cut(cur_, 1, false);
      } else {
        line_[static_cast<size_t>(cur_ - 1)] = ' ';
        changed(cur_, old);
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
      while (p <= len() && is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        ++p;
      while (p <= len() && !is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        ++p;
      cur_ = p;
      return place_cursor();
    }
    case kPrevWord: {
      int p = cur_ - 1;
      while (p >= 1 && !is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        --p;
      while (p >= 1 && is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        --p;
      cur_ = std::max(1, p + 1);
      return place_cursor();
    }
    case kInsertBlank: {
      const bool mode = insert_;
      insert_ = true;
      type_char(' ');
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
      if (len() + static_cast<int>(g_kill.size()) > max_) return bell();
      const int from = cur_;
      line_.insert(static_cast<size_t>(cur_ - 1), g_kill);
      cur_ += static_cast<int>(g_kill.size());
      if (in_place_) emit(at(-32));
      changed(from, old);
      if (in_place_) emit(at(-31));
      return;
    }
    case kCutToEnd:
      if (cur_ > len()) return;
      return cut(cur_, len() - cur_ + 1, true);
    case kTranspose:
      if (cur_ <= 2 || len() < 2) return bell();
      std::swap(line_[static_cast<size_t>(cur_ - 3)], line_[static_cast<size_t>(cur_ - 2)]);
      return changed(cur_ - 2, old);
    case kCutWord: {
      if (cur_ > len()) return;
      int p = cur_ + 1;
      while (p <= len() && !is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        ++p;
      while (p <= len() && is_letter(static_cast<unsigned char>(line_[static_cast<size_t>(p - 1)])))
        ++p;
      return cut(cur_, p - cur_, true);
    }
    case kRedisplay:
      if (in_place_) {
        move_in_place(1);
        write_text(line_);
        scr_ = cur_ = len() + 1;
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
    if (diverting) crt_write(len(), reinterpret_cast<const unsigned char *>(line_.data()), 0);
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
  std::string line_;
  const unsigned char *exits_;
  bool output_ = true;
  bool insert_ = false;
  int max_ = kLineMax;
  int cur_ = 1;
  int first_ = 1; // the first line position shown in the window
  int scr_ = 1;   // in place: the line position under the terminal's cursor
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
  velmora::command::LineEditor ed(flags, column, row, width, std::move(text), *cursor, maximum,
                                  exit_set ? exit_set : kNoExits);
  const uint16_t ended = ed.run();
  // The result goes into a buffer of its own: the caller's is never
  // written past its length.
  const std::string &out = ed.line();
  auto *data = static_cast<unsigned char *>(KQmalloc(out.size() + 1));
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  if (line->data && line->length > 0) KQfree(line->data);
  line->data = data;
  line->length = static_cast<int32_t>(out.size());
  *cursor = static_cast<int16_t>(ed.cursor());
  *code = ended;
}
