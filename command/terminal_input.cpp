// Line input: every line the engine reads from a user. The DATA stack is
// taken first; then standard input. A terminal in the raw discipline gets
// the engine's own line editing and echo (raw reader); the operating
// system's discipline, a pipe, a file and the DATA stack are read as they
// come (line reader). Results lie in scratch buffers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

namespace velmora {
// Placeholder of the transaction layer (locking/).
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

void out_byte(unsigned char c) {
  std::fputc(c, stdout);
}
void out_text(const char *s) {
  std::fputs(s, stdout);
}
void flush_all() {
  std::fflush(stdout);
  std::fflush(stderr);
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
  bool on = false;
  int column = 0;
  std::vector<int> tab_widths;
  bool erase_run = false; // hard-copy style: a run of erasures is open

  uint32_t flags() const { return modes.w[TTY_W_ECHO]; }
  int erase_style() const { return static_cast<int>((flags() >> TTY_ECHO_ERASE_SHIFT) & 3u); }
  bool caret(unsigned char c) const {
    if (!(flags() & TTY_ECHO_CARET)) return false;
    return c < 32 || (c > 126 && !is_mark(c));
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
        column += n;
      } else {
        out_byte('\t');
        column += 1;
      }
    } else if (caret(c)) {
      out_byte('^');
      out_byte(c < 127 ? static_cast<unsigned char>(c + 64) : '?');
      column += 2;
    } else {
      out_byte(c);
      column += 1;
    }
  }

  // Shows the erasure of one character.
  void erase(unsigned char c) {
    int style = erase_style();
    if (style == ERASE_HARDCOPY && !erase_run) {
      out_byte('\\');
      erase_run = true;
    }
    unsigned char erase_char = tty_byte(modes, TTY_B_ERASE);
    auto back = [&](int cols) {
      for (int i = 0; i < cols; ++i) {
        switch (style) {
        case ERASE_RUBOUT:
          out_text("\b \b");
          break;
        case ERASE_BACKSPACE:
          out_byte(kBackspace);
          break;
        case ERASE_CHAR:
          out_byte(erase_char);
          break;
        default:
          out_byte(' ');
          break;
        }
      }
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

// Returns false when the DATA stack ran dry before any byte: the caller
// then reads standard input.
bool line_reader(Line &ln, int prompt, int flags, bool from_data, bool terminal, const kq_ttyrec &m) {
  ln.buf = scratch(kLineMax);
  ln.length = 0;
  bool echo = echo_wanted(m, flags);
  if (flags & INPUT_OS_QUIET || pp_int(PPS_HUSH) || pp_int(PPS_DIVERT_QUIET) || prompt == 0) echo = false;
  // The operating system echoes what is typed at a terminal it edits.
  if (!from_data && terminal && (m.w[0] & TTY_DISCIPLINE_MASK) != TTY_DISCIPLINE_RAW) echo = false;
  ln.echo = echo;
  if (echo && !ln.prompt_written) {
    out_byte(static_cast<unsigned char>(prompt));
    ln.prompt_written = true;
  }
  flush_all();
  for (;;) {
    int c;
    if (from_data) {
      c = data_take();
      if (c < 0) {
        DATAclear();
        if (prompt != 0 && !echo && !ln.prompt_written && !(flags & INPUT_OS_QUIET) && !pp_int(PPS_HUSH)) {
          out_byte(static_cast<unsigned char>(prompt));
          ln.prompt_written = true;
          flush_all();
        }
        return ln.length > 0;
      }
    } else {
      errno = 0;
      c = kqnt_fgetc(stdin);
      if (c < 0) {
        // The console reader reports an interrupted read as EINTR; a
        // would-block read of standard input never reaches here.
        if (errno == EINTR) continue;
        end_of_input(PFLAG_EOF_FATAL_LINE);
      }
    }
    if (c == '\n') {
      ln.ended_with_lf = true;
      if (prompt != 0 && echo && !(flags & INPUT_NO_LINE_END)) {
        out_byte('\n');
        line_count_add(1);
      }
      if ((m.w[0] & TTY_DISCIPLINE_MASK) == TTY_DISCIPLINE_RAW && from_data && Data_stack.rd == Data_stack.wr)
        DATAclear();
      break;
    }
    if (c == kBackspace) {
      if (ln.length > 0) {
        --ln.length;
        if (prompt != 0 && echo) out_byte(kBackspace);
      }
      continue;
    }
    if (ln.length == kLineMax) {
      drop_rest_of_line(from_data);
      ln.length = 0;
      ln.too_long = true;
      if (echo) out_byte('\n');
      break;
    }
    ln.buf[ln.length++] = static_cast<unsigned char>(c);
    if (echo) out_byte(static_cast<unsigned char>(c));
  }
  flush_all();
  return true;
}

// ---- raw-discipline reader ----------------------------------------------------

void raw_reader(Line &ln, int prompt, int maximum, int flags, const kq_ttyrec &m) {
  const bool marker = pp_int(PPS_INPUT_MARKER) != 0;
  ln.buf = scratch(maximum + 1);
  ln.length = 0;
  if (marker) flush_all();
  Echo e;
  e.modes = m;
  e.on = echo_wanted(m, flags);
  if (prompt != 0 && !ln.prompt_written) {
    out_byte(static_cast<unsigned char>(prompt));
    ln.prompt_written = true;
  }
  if (marker) {
    out_byte(kInputRequest);
    flush_all();
  }
  InputAlarm alarm(flags);
  const bool at_max = (flags & INPUT_RETURN_AT_MAX) != 0;
  e.column = ln.prompt_written ? 1 : 0;
  line_count_add(-1);
  const bool invert = (m.w[TTY_W_CASE] & TTY_CASE_INVERT) != 0;
  auto special = [&](int slot, unsigned char c) {
    unsigned char s = tty_byte(m, slot);
    return s != TTY_NO_CHAR && s == c;
  };
  auto erase_last = [&]() {
    if (ln.length == 0) return;
    unsigned char c = ln.buf[--ln.length];
    if (e.on) e.erase(c);
  };
  bool line_end = false;
  for (;;) {
    flush_all();
    if (g_in.time_out_hit) fatal(KQMSG_INPUT_TIMEOUT);
    if (g_in.timed_out) break;
    errno = 0;
    int ci = kqnt_fgetc(stdin);
    if (ci < 0) {
      if (g_in.time_out_hit) fatal(KQMSG_INPUT_TIMEOUT);
      if (g_in.timed_out) break;
      if (errno == EINTR) continue;
      end_of_input(PFLAG_EOF_FATAL_RAW);
    }
    auto c = static_cast<unsigned char>(ci);
    if (invert && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) c ^= 0x20;
    alarm.restart();
    if (g_in.timed_out) break;

    if (special(TTY_B_ERASE, c)) {
      erase_last();
      continue;
    }
    if (special(TTY_B_WORD_ERASE, c)) {
      while (ln.length > 0 && (ln.buf[ln.length - 1] == ' ' || ln.buf[ln.length - 1] == '\t'))
        erase_last();
      while (ln.length > 0 && ln.buf[ln.length - 1] != ' ' && ln.buf[ln.length - 1] != '\t')
        erase_last();
      continue;
    }
    if (special(TTY_B_KILL, c)) {
      if (((m.w[TTY_W_ECHO] >> TTY_ECHO_KILL_SHIFT) & 3u) == ERASE_RUBOUT) {
        while (ln.length > 0)
          erase_last();
      } else {
        if (e.on) {
          out_byte('\n');
          if (ln.prompt_written) out_byte(static_cast<unsigned char>(prompt));
        }
        ln.length = 0;
        e.column = ln.prompt_written ? 1 : 0;
        e.tab_widths.clear();
      }
      continue;
    }
    if (special(TTY_B_REPRINT, c)) {
      if (e.on) {
        out_byte('\n');
        e.column = 0;
        if (ln.prompt_written) {
          out_byte(static_cast<unsigned char>(prompt));
          e.column = 1;
        }
        e.tab_widths.clear();
        for (int i = 0; i < ln.length; ++i)
          e.show(ln.buf[i]);
      }
      continue;
    }
    if (c == '\r' || c == '\n' || special(TTY_B_LINE_END1, c) || special(TTY_B_LINE_END2, c) ||
        special(TTY_B_LINE_END3, c)) {
      line_end = true;
      break;
    }
    if (ln.length + 1 > maximum) {
      // A character beyond the maximum is refused (with flag 2 the line
      // has already ended at the maximum).
      out_byte(kBell);
      continue;
    }
    bool ends = false;
    if (special(TTY_B_CONTINUE, c)) {
      c = '_';
      ends = true;
    } else if (special(TTY_B_FIELD_MARK, c)) {
      c = AM;
    } else if (special(TTY_B_VALUE_MARK, c)) {
      c = VM;
    } else if (special(TTY_B_SUBVALUE_MARK, c)) {
      c = SVM;
    } else if (special(TTY_B_TEXT_MARK, c)) {
      c = TM;
    } else if (special(TTY_B_NULL, c)) {
      c = SQLNULL_BYTE;
    } else if (c < 32 && tty_byte(m, TTY_B_CTRL_FILTER) != 0 &&
               tty_byte(m, TTY_B_CTRL_FILTER) != TTY_NO_CHAR) {
      continue;
    }
    ln.buf[ln.length++] = c;
    if (e.on) {
      if (e.erase_run && e.erase_style() == ERASE_HARDCOPY) out_byte('/');
      e.erase_run = false;
      e.show(c);
    }
    if (ends) {
      line_end = true;
      break;
    }
    if (at_max && ln.length >= maximum) break;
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

  Line ln;
  for (;;) {
    bool raw = !from_data && ((terminal && (m.w[0] & TTY_DISCIPLINE_MASK) == TTY_DISCIPLINE_RAW) ||
                              pp_int(PPS_INPUT_MARKER));
    if (raw) {
      raw_reader(ln, prompt, maximum, flags, m);
      break;
    }
    if (line_reader(ln, prompt, flags, from_data, terminal, m)) break;
    from_data = false; // the DATA stack ran dry: the terminal's turn
  }

  // Our own: a line longer than the line reader takes is refused with a
  // message, and an empty line is read in its place.
  if (ln.too_long) warning(KQMSG_LINE_TOO_LONG, kLineMax);
  if (maximum > 0 && ln.length > maximum) ln.length = maximum;
  if (ln.echo && pp_int(PPS_DIVERT_ON) && maximum > 0) {
    if (ln.prompt_written) {
      auto p = static_cast<unsigned char>(prompt);
      crt_write(1, &p, 0);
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
