// Line input: every line the engine reads from a user. The DATA stack is
// taken first; then standard input. A terminal in the raw discipline gets
// the engine's own line editing and echo (raw reader); the operating
// system's discipline, a pipe, a file and the DATA stack are read as they
// come (line reader). Results lie in scratch buffers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/mirror.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/shown_line.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"
#include "terminal_text.h"
#include "wrapped_cursor.h"

namespace velmora {
// Of the transaction layer (locking/tx/tx_external.cpp).
bool tx_external_in_use();

namespace {

constexpr int kLineMax = 4096; // the line reader's buffer, and maximum 0
constexpr int kDefaultPaktime = 300;
constexpr unsigned char kInputRequest = 4; // asks a client at the far end for a line
constexpr unsigned char kBell = 7;
constexpr unsigned char kBackspace = 8;

// Process-wide input state (not shared with the group).
struct InputState {
  bool eof_latch = false;             // once set, every input returns an empty line
  volatile bool timed_out = false;    // the keep-alive interval elapsed
  volatile bool time_out_hit = false; // the session time-out elapsed
  InputWaitRoutine wait_routine = nullptr;
  kq_sighandler previous_alarm = KQ_SIG_DFL;
  int pending_clear = 0;
};
InputState g_in;

unsigned paktime() {
  if (DBshmseg == nullptr) return kDefaultPaktime;
  return ms_config_word(DBshmseg, KQC_PAKTIME);
}

// ---- output -------------------------------------------------------------

// The watcher's stream of a mirrored session (null when not mirrored):
// every echoed byte goes to it as well, and keys are read from its input.
FILE *mirror_out() {
  return pp_int(PPS_MIRRORING) && tandem_check() ? tandem_output() : nullptr;
}

void out_bytes(std::string_view b) {
  std::fwrite(b.data(), 1, b.size(), stdout);
  if (FILE *m = mirror_out()) std::fwrite(b.data(), 1, b.size(), m);
}
void out_byte(unsigned char c) {
  out_bytes(std::string_view(reinterpret_cast<const char *>(&c), 1));
}
void flush_all() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (FILE *m = mirror_out()) std::fflush(m);
}

// ---- the terminal's character maps ------------------------------------------

// With NLS on, keys are decoded through the terminal's input map and what
// is echoed goes out through print channel 0's output map; a null map
// means UTF-8 on both sides. With NLS off characters are single bytes.
struct TermMaps : command::TerminalText {
  void *in = nullptr;
};

TermMaps term_maps() {
  TermMaps t;
  static_cast<command::TerminalText &>(t) = command::TerminalText::current();
  if (t.nls())
    if (const uint32_t w = pp_word(PPS_TERM_MAP_HANDLE)) t.in = pp_ptr(w);
  return t;
}

// The stream keys are read from.
FILE *key_stream() {
  return stdin;
}

// Reads one key: a byte with NLS off, a whole character in the internal
// form with NLS on. `before` is the input map's shift state before the
// character. False at the end of the input or an interrupted read (errno
// EINTR then). The line reader takes standard input a line at a time
// (`whole_line`), the raw reader a key at a time.
bool read_key(FILE *stream, const TermMaps &tm, std::string &ch, void *&before, bool whole_line = false) {
  ch.clear();
  before = nullptr;
  errno = 0;
  if (whole_line && stream == stdin && kqnt_input_line() < 0 && errno == EINTR) return false;
  if (!tm.nls()) {
    const int c = kqnt_fgetc(stream);
    if (c < 0) return false;
    ch.push_back(static_cast<char>(c));
    return true;
  }
  int status = 0;
  const STR c = NLSmbinput(stream, tm.in, &status, &before);
  if (status == -1) return false;
  ch.assign(reinterpret_cast<const char *>(c.data), c.length > 0 ? static_cast<size_t>(c.length) : 0);
  return true;
}

// Puts the input map back in the shift state it had before a character
// that is taken back.
void restore_shift(FILE *stream, const TermMaps &tm, void *before) {
  if (!tm.nls() || tm.in == nullptr || before == nullptr) return;
  NLSshiftstate(1, fileno(stream), tm.in, &before);
}

// The prompt as the terminal shows it: with NLS on the prompt is a code
// point, sent through the terminal's output map.
std::string prompt_text(int prompt, const TermMaps &tm) {
  return prompt == 0 ? std::string() : tm.external(tm.character(prompt));
}
int prompt_columns(int prompt, const TermMaps &tm) {
  return prompt == 0 ? 0 : tm.columns(tm.character(prompt));
}

// The terminal print channel's line count.
void line_count_add(int n) {
  Pchan *p = Pctrl[0].pchan;
  if (p == nullptr) return;
  p->lines = static_cast<int16_t>(n < 0 ? 0 : p->lines + n);
}

bool is_mark(unsigned char c) {
  return c == AM || c == VM || c == SVM || c == TM || c == SQLNULL_BYTE;
}

// ---- the echo rule --------------------------------------------------------

struct Echo {
  kq_ttyrec modes;
  TermMaps maps;
  bool on = false;
  int column = 0;
  std::vector<int> tab_widths;
  bool erase_run = false; // hard-copy style: a run of erasures is open
  // Where the terminal's cursor is on the line, which may wrap: erasures
  // that move back across the right margin go up a row.
  command::WrappedCursor cursor{0};

  // The echo starts again at a screen column.
  void start(int at) {
    column = at;
    cursor = command::WrappedCursor(at);
    tab_widths.clear();
  }
  void written(int columns) {
    column += columns;
    cursor.advanced(columns);
  }

  uint32_t flags() const { return modes.w[TTY_W_ECHO]; }
  int erase_style() const { return static_cast<int>((flags() >> TTY_ECHO_ERASE_SHIFT) & 3u); }
  bool caret(unsigned char c) const {
    if (!(flags() & TTY_ECHO_CARET)) return false;
    return c < 32 || (!maps.nls() && c > 126 && !is_mark(c));
  }

  // Writes one character (with NLS on, in the internal form): a character
  // whose terminal form is one byte by the byte rule, a longer one as it
  // stands, counting its screen columns.
  void show_char(std::string_view ch) {
    if (!maps.nls()) {
      show(static_cast<unsigned char>(ch[0]));
      return;
    }
    const std::string ext = maps.external(ch);
    if (ext.size() == 1) {
      show(static_cast<unsigned char>(ext[0]));
      return;
    }
    out_bytes(ext);
    written(maps.columns(ch));
  }

  // Shows the erasure of one character: a one-byte terminal form by the
  // byte rule, a longer one column by column of its width.
  void erase_char(std::string_view ch) {
    if (!maps.nls()) {
      erase(static_cast<unsigned char>(ch[0]));
      return;
    }
    const std::string ext = maps.external(ch);
    const int cols = maps.columns(ch);
    if (ext.size() == 1 && cols < 2) {
      erase(static_cast<unsigned char>(ext[0]));
      return;
    }
    const int style = erase_style();
    if (style == ERASE_HARDCOPY) {
      if (!erase_run) out_byte('\\');
      erase_run = true;
      out_bytes(ext);
    } else {
      for (int i = 0; i < cols; ++i)
        back_one(style);
    }
    column = std::max(0, column - cols);
  }

  // Whether erasures move the cursor back (rather than echo the erase
  // character or print what they erase).
  bool moves_back() const {
    const int style = erase_style();
    return style == ERASE_RUBOUT || style == ERASE_BACKSPACE;
  }
  // Draws the characters of the cell before the cursor again.
  void redraw_cell(std::string_view cell) {
    const int cols = maps.columns(cell);
    out_bytes(cursor.back(cols));
    column = std::max(0, column - cols);
    for (size_t at = 0; at < cell.size();) {
      const size_t n = maps.char_length(cell, at);
      show_char(cell.substr(at, n));
      at += n;
    }
  }

  void back_one(int style) {
    switch (style) {
    case ERASE_RUBOUT:
      out_bytes(cursor.rub_out(1));
      break;
    case ERASE_BACKSPACE:
      out_bytes(cursor.back(1));
      break;
    case ERASE_CHAR:
      out_byte(tty_byte(modes, TTY_B_ERASE));
      break;
    default:
      out_byte(' ');
      break;
    }
  }
  bool expand_tabs() const { return (modes.w[TTY_W_ECHO_TABS] & TTY_ECHO_TABS) != 0; }

  // Writes one character as the echo rule shows it.
  void show(unsigned char c) {
    if (c == '\t') {
      if (expand_tabs()) {
        int n = 8 - column % 8;
        for (int i = 0; i < n; ++i)
          out_byte(' ');
        tab_widths.push_back(n);
        written(n);
      } else {
        out_byte('\t');
        written(1);
      }
    } else if (caret(c)) {
      out_byte('^');
      out_byte(c < 127 ? static_cast<unsigned char>(c + 64) : '?');
      written(2);
    } else {
      out_byte(c);
      written(1);
    }
  }

  // Shows the erasure of one character.
  void erase(unsigned char c) {
    int style = erase_style();
    if (style == ERASE_HARDCOPY && !erase_run) {
      out_byte('\\');
      erase_run = true;
    }
    auto back = [&](int cols) {
      for (int i = 0; i < cols; ++i)
        back_one(style);
    };
    if (c == '\t') {
      if (expand_tabs()) {
        int n = tab_widths.empty() ? 1 : tab_widths.back();
        if (!tab_widths.empty()) tab_widths.pop_back();
        back(n);
        column -= n;
      } else {
        out_byte('\t');
        column -= 1;
      }
    } else if (caret(c)) {
      if (style == ERASE_HARDCOPY) {
        out_byte('^');
        out_byte(c < 127 ? static_cast<unsigned char>(c + 64) : '?');
      } else {
        back(2);
      }
      column -= 2;
    } else {
      if (style == ERASE_HARDCOPY)
        out_byte(c);
      else
        back(1);
      column -= 1;
    }
    if (column < 0) column = 0;
  }
  static constexpr int ERASE_CHAR = ERASE_ECHO_CHAR;
};

// ---- the input alarm --------------------------------------------------------

void restore_alarm_handler() {
  kq_signal(KQSIG_ALARM, g_in.previous_alarm);
}
void on_time_out(int) {
  restore_alarm_handler();
  g_in.time_out_hit = true;
}
void on_keep_alive(int) {
  restore_alarm_handler();
  g_in.timed_out = true;
}
void on_input_wait(int) {
  restore_alarm_handler();
  if (g_in.wait_routine) g_in.wait_routine();
}

// Starts the alarm the reading calls for and cancels it, restoring the
// former handler, when the read is over.
class InputAlarm {
public:
  explicit InputAlarm(int flags) {
    unsigned timeout = static_cast<unsigned>(pp_int(PPS_INPUT_TIMEOUT) > 0 ? pp_int(PPS_INPUT_TIMEOUT) : 0);
    unsigned keep = paktime();
    kq_sighandler handler = nullptr;
    unsigned seconds = 0;
    bool short_timeout = timeout > 0 && timeout < keep;
    if (g_in.wait_routine != nullptr || (flags & INPUT_KEEP_ALIVE)) {
      if (short_timeout) {
        handler = on_time_out;
        seconds = timeout;
      } else {
        handler = g_in.wait_routine != nullptr ? on_input_wait : on_keep_alive;
        seconds = keep;
      }
    } else if (timeout > 0) {
      handler = on_time_out;
      seconds = timeout;
    }
    if (handler == nullptr || seconds == 0) return;
    timeout_ = handler == on_time_out ? seconds : 0;
    g_in.previous_alarm = kq_signal(KQSIG_ALARM, handler);
    kq_alarm(seconds);
    set_ = true;
  }
  ~InputAlarm() {
    if (!set_) return;
    kq_alarm(0);
    restore_alarm_handler();
  }
  // After each character the session time-out starts again.
  void restart() const {
    if (set_ && timeout_ > 0 && !g_in.time_out_hit) kq_alarm(timeout_);
  }
  InputAlarm(const InputAlarm &) = delete;
  InputAlarm &operator=(const InputAlarm &) = delete;

private:
  bool set_ = false;
  unsigned timeout_ = 0;
};

// ---- sources ----------------------------------------------------------------

// Takes one byte off the DATA stack; -1 when it is empty.
int data_take() {
  data_stack &d = Data_stack;
  if (d.buf == nullptr || d.rd == d.wr) return -1;
  int c = d.buf[d.rd];
  d.rd = (d.rd + 1) % d.size;
  int32_t handed = pp_int(PPS_DATA_HANDED);
  if (handed > 0) pp_set(PPS_DATA_HANDED, static_cast<uint32_t>(handed - 1));
  return c;
}

// Raises the end of input the process flags ask for.
[[noreturn]] void end_of_input(uint32_t fatal_bit) {
  if (pp_word(PPS_PROCESS_FLAGS) & fatal_bit) {
    fatal(KQMSG_INPUT_EOF);
    fatal_error(KQMSG_INPUT_EOF); // a deferred fatal still ends the read
  }
  g_in.eof_latch = true;
  fatal_error(KQMSG_INPUT_ENDED);
}

bool echo_wanted(const kq_ttyrec &m, int flags) {
  return (m.w[TTY_W_ECHO] & TTY_ECHO_ON) && !(flags & INPUT_NO_ECHO) && pp_int(PPS_HUSH) == 0 &&
         pp_int(PPS_DIVERT_QUIET) == 0;
}

struct Line {
  unsigned char *buf = nullptr;
  int length = 0;
  bool prompt_written = false;
  bool ended_with_lf = false;
  bool echo = false;
  bool too_long = false; // the line ran past the buffer and was dropped whole
  // With NLS on, each stored character's bytes and the input map's shift
  // state before it, so that an erasure takes back a whole character.
  std::vector<unsigned char> lens;
  std::vector<void *> shifts;

  void store(std::string_view ch, void *before) {
    std::memcpy(buf + length, ch.data(), ch.size());
    length += static_cast<int>(ch.size());
    lens.push_back(static_cast<unsigned char>(ch.size()));
    shifts.push_back(before);
  }
  // Takes back the last character; empty when there is none.
  std::string_view take_back(void **before) {
    if (length == 0 || lens.empty()) return {};
    const int n = lens.back();
    lens.pop_back();
    *before = shifts.back();
    shifts.pop_back();
    length -= n;
    return std::string_view(reinterpret_cast<const char *>(buf + length), static_cast<size_t>(n));
  }
  void clear() {
    length = 0;
    lens.clear();
    shifts.clear();
  }
  std::string_view last() const {
    if (lens.empty()) return {};
    return std::string_view(reinterpret_cast<const char *>(buf + length - lens.back()), lens.back());
  }
  // The characters the terminal shows in the last cell: the last one
  // that takes columns and the characters after it that take none (which
  // the terminal draws over it).
  std::string_view last_cell(const TermMaps &tm) const {
    int at = length;
    for (size_t i = lens.size(); i-- > 0;) {
      at -= lens[i];
      if (tm.columns(std::string_view(reinterpret_cast<const char *>(buf + at), lens[i])) > 0) break;
    }
    return std::string_view(reinterpret_cast<const char *>(buf + at), static_cast<size_t>(length - at));
  }
};

// Reads and drops the rest of a line that ran past the line reader's
// buffer, up to and with its line end: the line is refused whole, so that
// no part of it is ever taken as a line of its own.
void drop_rest_of_line(bool from_data) {
  for (;;) {
    int c;
    if (from_data) {
      c = data_take();
      if (c < 0) return;
    } else {
      errno = 0;
      if (kqnt_input_line() < 0 && errno == EINTR) continue;
      c = kqnt_fgetc(stdin);
      if (c < 0) {
        if (errno == EINTR) continue;
        return; // the end of the input is met by the next read
      }
    }
    if (c == '\n') return;
  }
}

// ---- line reader ------------------------------------------------------------

// Takes one character off the DATA stack: with NLS on a lead byte brings
// its continuation bytes. False when the stack is empty.
bool data_char(bool nls, std::string &ch) {
  const int c = data_take();
  if (c < 0) return false;
  ch.assign(1, static_cast<char>(c));
  if (!nls) return true;
  const int more = (c >= 0xC0 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : 0;
  for (int i = 0; i < more; ++i) {
    const int d = data_take();
    if (d < 0) break;
    ch.push_back(static_cast<char>(d));
  }
  return true;
}

// Returns false when the DATA stack ran dry before any byte: the caller
// then reads standard input.
bool line_reader(Line &ln, int prompt, int flags, bool from_data, bool terminal, const kq_ttyrec &m,
                 const TermMaps &tm) {
  ln.buf = scratch(kLineMax);
  ln.clear();
  bool echo = echo_wanted(m, flags);
  if (flags & INPUT_OS_QUIET || pp_int(PPS_HUSH) || pp_int(PPS_DIVERT_QUIET) || prompt == 0) echo = false;
  // The operating system echoes what is typed at a terminal it edits.
  if (!from_data && terminal && (m.w[0] & TTY_DISCIPLINE_MASK) != TTY_DISCIPLINE_RAW) echo = false;
  ln.echo = echo;
  if (echo && !ln.prompt_written) {
    out_bytes(prompt_text(prompt, tm));
    ln.prompt_written = true;
  }
  flush_all();
  FILE *stream = from_data ? nullptr : key_stream();
  std::string ch;
  void *before = nullptr;
  for (;;) {
    if (from_data) {
      if (!data_char(tm.nls(), ch)) {
        DATAclear();
        if (prompt != 0 && !echo && !ln.prompt_written && !(flags & INPUT_OS_QUIET) && !pp_int(PPS_HUSH)) {
          out_bytes(prompt_text(prompt, tm));
          ln.prompt_written = true;
          flush_all();
        }
        return ln.length > 0;
      }
    } else if (!read_key(stream, tm, ch, before, true)) {
      // The console reader reports an interrupted read as EINTR; a
      // would-block read of standard input never reaches here.
      if (errno == EINTR) continue;
      end_of_input(PFLAG_EOF_FATAL_LINE);
    }
    const auto c = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1 && c == '\n') {
      ln.ended_with_lf = true;
      if (prompt != 0 && echo && !(flags & INPUT_NO_LINE_END)) {
        out_byte('\n');
        line_count_add(1);
      }
      if ((m.w[0] & TTY_DISCIPLINE_MASK) == TTY_DISCIPLINE_RAW && from_data && Data_stack.rd == Data_stack.wr)
        DATAclear();
      break;
    }
    if (ch.size() == 1 && c == kBackspace) {
      void *shift = nullptr;
      const std::string_view gone = ln.take_back(&shift);
      if (!gone.empty()) {
        if (!from_data) restore_shift(stream, tm, shift);
        if (prompt != 0 && echo)
          for (int i = tm.nls() ? tm.columns(gone) : 1; i > 0; --i)
            out_byte(kBackspace);
      }
      continue;
    }
    if (ln.length + static_cast<int>(ch.size()) > kLineMax) {
      drop_rest_of_line(from_data);
      ln.clear();
      ln.too_long = true;
      if (echo) out_byte('\n');
      break;
    }
    ln.store(ch, before);
    if (echo) out_bytes(tm.external(ch));
  }
  flush_all();
  return true;
}

// ---- raw-discipline reader ----------------------------------------------------

// Inverts the case of a typed character: ASCII letters with NLS off, the
// locale's case with NLS on when its character classes are in force.
void invert_case(std::string &ch) {
  const auto c = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
    ch[0] = static_cast<char>(c ^ 0x20);
    return;
  }
  if (!NLSon || !nls_category_in_force(LocaleCategory::Ctype)) return;
  unsigned char out[8] = {};
  if (NLSLCCharInvCase(reinterpret_cast<const unsigned char *>(ch.data()), out) != 0) return;
  const int n = nls_char_len(out, out + sizeof out);
  ch.assign(reinterpret_cast<const char *>(out), static_cast<size_t>(n));
}

void raw_reader(Line &ln, int prompt, int maximum, int flags, const kq_ttyrec &m, const TermMaps &tm) {
  const bool marker = pp_int(PPS_INPUT_MARKER) != 0;
  // A character takes up to four bytes in the internal form.
  ln.buf = scratch(tm.nls() ? 4 * (maximum + 1) : maximum + 1);
  ln.clear();
  if (marker) flush_all();
  Echo e;
  e.modes = m;
  e.maps = tm;
  e.on = echo_wanted(m, flags);
  // The line starts after what the terminal already shows of it (the
  // prompt text before the prompt character).
  const int start_column = shown_line_column();
  // Writes the prompt and the line typed so far again from the column.
  auto draw = [&](int column) {
    e.start(column);
    if (ln.prompt_written) {
      out_bytes(prompt_text(prompt, tm));
      e.written(prompt_columns(prompt, tm));
    }
    if (e.on) {
      int at = 0;
      for (const unsigned char n : ln.lens) {
        e.show_char(std::string_view(reinterpret_cast<const char *>(ln.buf + at), n));
        at += n;
      }
    }
  };
  ln.prompt_written = prompt != 0;
  draw(start_column);
  const ShownLine shown(
      [&] {
        draw(start_column);
        flush_all();
      },
      [&] { return e.column - start_column; });
  if (marker) {
    out_byte(kInputRequest);
    flush_all();
  }
  InputAlarm alarm(flags);
  const bool at_max = (flags & INPUT_RETURN_AT_MAX) != 0;
  // With NLS on the maximum may count screen columns.
  const bool by_columns = tm.nls() && (flags & INPUT_KEEP_ALIVE);
  int width = 0;
  auto width_of = [&](std::string_view ch) { return by_columns ? tm.columns(ch) : 1; };
  line_count_add(-1);
  const bool invert = (m.w[TTY_W_CASE] & TTY_CASE_INVERT) != 0;
  FILE *stream = key_stream();
  auto special = [&](int slot, const std::string &ch) {
    unsigned char s = tty_byte(m, slot);
    return ch.size() == 1 && s != TTY_NO_CHAR && s == static_cast<unsigned char>(ch[0]);
  };
  auto erase_last = [&]() {
    void *shift = nullptr;
    const std::string_view gone = ln.take_back(&shift);
    if (gone.empty()) return;
    width -= width_of(gone);
    restore_shift(stream, tm, shift);
    if (!e.on) return;
    // A character that takes no column was drawn over the one before it:
    // that cell is drawn again without it.
    if (tm.nls() && ln.length > 0 && tm.columns(gone) == 0 && e.moves_back())
      e.redraw_cell(ln.last_cell(tm));
    else
      e.erase_char(gone);
  };
  auto last_is_blank = [&]() {
    const std::string_view l = ln.last();
    return l.size() == 1 && (l[0] == ' ' || l[0] == '\t');
  };
  bool line_end = false;
  std::string ch;
  void *before = nullptr;
  for (;;) {
    flush_all();
    if (g_in.time_out_hit) fatal(KQMSG_INPUT_TIMEOUT);
    if (g_in.timed_out) break;
    if (!read_key(stream, tm, ch, before)) {
      if (g_in.time_out_hit) fatal(KQMSG_INPUT_TIMEOUT);
      if (g_in.timed_out) break;
      if (errno == EINTR) continue;
      end_of_input(PFLAG_EOF_FATAL_RAW);
    }
    if (tm.nls() && (flags & INPUT_CLEAR_FIRST) && g_in.pending_clear > 0) {
      // The field's old text is blanked when the first key arrives.
      const std::string blanks(static_cast<size_t>(g_in.pending_clear), ' ');
      out_bytes(blanks);
      out_bytes(std::string(static_cast<size_t>(g_in.pending_clear), static_cast<char>(kBackspace)));
      g_in.pending_clear = 0;
    }
    if (invert) invert_case(ch);
    alarm.restart();
    if (g_in.timed_out) break;

    if (special(TTY_B_ERASE, ch)) {
      erase_last();
      continue;
    }
    if (special(TTY_B_WORD_ERASE, ch)) {
      while (ln.length > 0 && last_is_blank())
        erase_last();
      while (ln.length > 0 && !last_is_blank())
        erase_last();
      continue;
    }
    if (special(TTY_B_KILL, ch)) {
      if (((m.w[TTY_W_ECHO] >> TTY_ECHO_KILL_SHIFT) & 3u) == ERASE_RUBOUT) {
        while (ln.length > 0)
          erase_last();
      } else {
        for (void *shift = nullptr; !ln.take_back(&shift).empty();)
          restore_shift(stream, tm, shift);
        ln.clear();
        width = 0;
        if (e.on) {
          out_byte('\n');
          draw(0);
        }
      }
      continue;
    }
    if (special(TTY_B_REPRINT, ch)) {
      if (e.on) {
        out_byte('\n');
        draw(0);
      }
      continue;
    }
    const auto c0 = static_cast<unsigned char>(ch[0]);
    if ((ch.size() == 1 && (c0 == '\r' || c0 == '\n')) || special(TTY_B_LINE_END1, ch) ||
        special(TTY_B_LINE_END2, ch) || special(TTY_B_LINE_END3, ch)) {
      line_end = true;
      break;
    }
    const int w = width_of(ch);
    if (width + w > maximum) {
      // A character beyond the maximum is refused (with flag 2 the line
      // has already ended at the maximum).
      out_byte(kBell);
      continue;
    }
    bool ends = false;
    if (special(TTY_B_CONTINUE, ch)) {
      ch = "_";
      ends = true;
    } else if (special(TTY_B_FIELD_MARK, ch)) {
      ch.assign(1, static_cast<char>(AM));
    } else if (special(TTY_B_VALUE_MARK, ch)) {
      ch.assign(1, static_cast<char>(VM));
    } else if (special(TTY_B_SUBVALUE_MARK, ch)) {
      ch.assign(1, static_cast<char>(SVM));
    } else if (special(TTY_B_TEXT_MARK, ch)) {
      ch.assign(1, static_cast<char>(TM));
    } else if (special(TTY_B_NULL, ch)) {
      ch.assign(1, static_cast<char>(SQLNULL_BYTE));
    } else if (ch.size() == 1 && c0 < 32 && tty_byte(m, TTY_B_CTRL_FILTER) != 0 &&
               tty_byte(m, TTY_B_CTRL_FILTER) != TTY_NO_CHAR) {
      continue;
    }
    ln.store(ch, before);
    width += w;
    if (e.on) {
      if (e.erase_run && e.erase_style() == ERASE_HARDCOPY) out_byte('/');
      e.erase_run = false;
      e.show_char(ch);
    }
    if (ends) {
      line_end = true;
      break;
    }
    if (at_max && width >= maximum) break;
  }
  ln.ended_with_lf = line_end;
  ln.echo = e.on;
  if (!(flags & INPUT_NO_LINE_END) && (e.on || (m.w[TTY_W_ECHO] & TTY_ECHO_FINAL_LF))) {
    out_byte('\n');
  }
  flush_all();
}

} // namespace

void set_input_wait(InputWaitRoutine routine) {
  g_in.wait_routine = routine;
}

kq_ttyrec tty_modes() {
  kq_ttyrec r;
  std::memcpy(&r, ppseg_base() + PPS_TTY_MODES, sizeof r);
  return r;
}
void set_tty_modes(const kq_ttyrec &modes) {
  std::memcpy(ppseg_base() + PPS_TTY_MODES, &modes, sizeof modes);
}
kq_ttyrec tty_saved_modes() {
  kq_ttyrec r;
  std::memcpy(&r, ppseg_base() + PPS_TTY_SAVED, sizeof r);
  return r;
}

STR input(int prompt, int maximum, int flags) {
  // A line typed inside an external transaction would hold it open at
  // the user's pace.
  if (TX_active != nullptr && tx_external_in_use()) fatal(KQMSG_INPUT_IN_EXT_TX);
  g_in.timed_out = false;
  g_in.time_out_hit = false;
  if (maximum == 0) maximum = kLineMax;
  const kq_ttyrec m = tty_modes();

  bool from_data = !(flags & INPUT_NO_DATA) && pp_int(PPS_DATA_PENDING) != 0;
  bool terminal = kqnt_isatty(0) != 0;
  if (maximum < 0) {
    unsigned char *b = scratch(1);
    b[0] = (from_data || !terminal || kqnt_input_ready()) ? '1' : '0';
    return STR{1, b};
  }
  if (g_in.eof_latch) return STR{0, scratch(1)};

  const TermMaps tm = term_maps();
  Line ln;
  for (;;) {
    bool raw = !from_data && ((terminal && (m.w[0] & TTY_DISCIPLINE_MASK) == TTY_DISCIPLINE_RAW) ||
                              pp_int(PPS_INPUT_MARKER));
    if (raw) {
      raw_reader(ln, prompt, maximum, flags, m, tm);
      break;
    }
    if (line_reader(ln, prompt, flags, from_data, terminal, m, tm)) break;
    from_data = false; // the DATA stack ran dry: the terminal's turn
  }

  // Our own: a line longer than the line reader takes is refused with a
  // message, and an empty line is read in its place.
  if (ln.too_long) warning(KQMSG_LINE_TOO_LONG, kLineMax);
  if (!tm.nls() && maximum > 0 && ln.length > maximum) ln.length = maximum;
  if (ln.echo && pp_int(PPS_DIVERT_ON) && maximum > 0) {
    if (ln.prompt_written) {
      const std::string p = prompt_text(prompt, tm);
      crt_write(static_cast<int>(p.size()), reinterpret_cast<const unsigned char *>(p.data()), 0);
    }
    crt_write(ln.length, ln.buf, 0);
    if (ln.ended_with_lf) {
      unsigned char lf = '\n';
      crt_write(1, &lf, 0);
    }
  }
  // The terminal's euro code becomes the system's.
  if (termEuroOn && ln.length > 0) mapEuroString(ln.length, ln.buf, terminalEuro, systemEuro);
  return STR{ln.length, ln.buf};
}

STR input_after(std::string_view prompt, int maximum, int flags,
                const std::function<void(std::string_view)> &write) {
  if (prompt.empty()) return input(0, maximum, flags);
  const TermMaps tm = term_maps();
  size_t last = 0;
  const int code = tm.last_character(prompt, &last);
  const std::string_view lead = prompt.substr(0, last);
  write(lead);
  const ShownLine shown([&] { write(lead); }, [&] { return tm.columns(lead); });
  return input(code, maximum, flags);
}

} // namespace velmora

extern "C" {

// The prompt character of the input statements: "?" until PROMPT changes
// it; empty for none.
KQ_EXPORT char Prompt[64] = "?";

KQ_EXPORT STR kq_input(int prompt, int maximum, int flags) {
  return velmora::input(prompt, maximum, flags);
}

KQ_EXPORT void set_input_hush(int on) {
  velmora::pp_set(PPS_HUSH, on ? 1u : 0u);
}

// The count is kept for the field editor; blanking it at the first key
// belongs to multi-byte terminal input, with single bytes it stays.
KQ_EXPORT void set_input_clear(int columns) {
  velmora::g_in.pending_clear = columns;
}

} // extern "C"
