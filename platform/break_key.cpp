// The interrupt and quit keys. initcatch loads each key's choice word from
// the account's VOC ("INTR.KEY", "QUIT.KEY", "SUSP.KEY") and the help texts
// of the choices; kq_catch, the handler of signals 2 and 3, takes the
// key's automatic choice or asks the user, then aborts the sentence, logs
// off, quits, enters the debugger or lets the session continue.
//
// A key record: field 1 begins with X; field 2 holds the letters offered
// (A, C, L, Q, D in either case); exactly one letter makes that choice
// automatic. Without a record (or with field 2 empty) the key is ignored.
#include "velmora/breakkey.h"

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/kqterm.h"
#include "velmora/layer_hooks.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/session.h"
#include "velmora/shown_line.h"
#include "velmora/terminal_input.h"
#include "velmora/output_buffer.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

extern "C" {
KQ_EXPORT uint32_t Break_key_words[3] = {BRK_AUTO_A, BRK_AUTO_A, BRK_AUTO_A};
KQ_EXPORT int (*RAIDchk)(void) = nullptr;
KQ_EXPORT void (*RAIDint)(void) = nullptr;
}

namespace {

struct Choice {
  char letter;
  uint32_t bit;
  uint32_t automatic;
  int help;
};
// In the order the prompt lists them.
constexpr std::array<Choice, 5> kChoices{{{'A', BRK_ABORT, BRK_AUTO_A, 1177},
                                          {'C', BRK_CONTINUE, BRK_AUTO_C, 1178},
                                          {'L', BRK_LOGOFF, BRK_AUTO_L, 1180},
                                          {'Q', BRK_QUIT, BRK_AUTO_Q, 1181},
                                          {'D', BRK_DEBUGGER, BRK_AUTO_D, 1179}}};

std::array<std::string, 5> g_help;
std::string g_prompt;
bool g_alarm_came = false;

// A catalogue message as one line of text: marks become line ends and
// the trailing ones go.
std::string message_text(int n) {
  STR s = readmsg(n);
  std::string text;
  for (int32_t i = 0; s.data && i < s.length; ++i)
    text.push_back(s.data[i] == AM ? '\n' : static_cast<char>(s.data[i]));
  KQfree(s.data);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Field n (from 1) of a record.
std::string field_of(const STR &rec, int n) {
  std::string out;
  int field = 1;
  for (int32_t i = 0; i < rec.length; ++i) {
    const unsigned char c = rec.data[i];
    if (c == AM) {
      if (++field > n) break;
      continue;
    }
    if (field == n) out.push_back(static_cast<char>(c));
  }
  return out;
}

const Choice *choice_of(int letter) {
  for (const Choice &c : kChoices)
    if (c.letter == letter) return &c;
  return nullptr;
}

bool offered(uint32_t word, const Choice &c, bool debugger_ok) {
  if (!(word & c.bit)) return false;
  return c.letter != 'D' || debugger_ok;
}

bool foreign_process() {
  return _currentPid != -1 && _currentPid != static_cast<int>(getpid());
}

void reinstall_both() {
  velmora::signal(KQSIG_INTERRUPT, kq_catch);
  velmora::signal(KQSIG_QUIT, kq_catch);
}

// The per-process words the handler reads, 0 without a segment.
uint32_t pp_value(uint32_t off) {
  return velmora::ppseg_base() ? velmora::pp_word(off) : 0;
}

// Holds signals 2 and 3 ignored and the alarm postponed while the prompt
// is up; puts the previous handlers back, running the alarm handler first
// when an alarm came meanwhile.
class PromptSignals {
public:
  PromptSignals() {
    velmora::signal(KQSIG_INTERRUPT, KQ_SIG_IGN);
    velmora::signal(KQSIG_QUIT, KQ_SIG_IGN);
    g_alarm_came = false;
    alarm_ = velmora::signal(KQSIG_ALARM, catch_alarm);
  }
  ~PromptSignals() {
    const bool came = g_alarm_came;
    g_alarm_came = false;
    if (came && alarm_ != KQ_SIG_DFL && alarm_ != KQ_SIG_IGN && alarm_ != catch_alarm) alarm_(KQSIG_ALARM);
    velmora::signal(KQSIG_ALARM, alarm_);
  }
  PromptSignals(const PromptSignals &) = delete;
  PromptSignals &operator=(const PromptSignals &) = delete;

private:
  kq_sighandler alarm_ = KQ_SIG_DFL;
};

// Holds a terminal stream opened for the prompt.
class TerminalStream {
public:
  TerminalStream() = default;
  ~TerminalStream() {
    if (f_) std::fclose(f_);
  }
  TerminalStream(const TerminalStream &) = delete;
  TerminalStream &operator=(const TerminalStream &) = delete;
  void open(int fd) { f_ = fd >= 0 ? cont_tty_open(fd) : nullptr; }
  FILE *get() const { return f_; }

private:
  FILE *f_ = nullptr;
};

// The letter for a key press: asked at the prompt, the automatic one, or
// without a terminal the no-terminal choice (A when positive, else Q).
int choose(uint32_t word, bool debugger_ok) {
  if (!kqnt_isatty(0)) return static_cast<int32_t>(pp_value(PPS_BREAK_CHOICE)) > 0 ? 'A' : 'Q';
  if (word & BRK_AUTOMATIC) return static_cast<int>(word & 0x7F);
  TerminalStream tty;
  FILE *out = stdout;
  // A session whose output is redirected prompts on its terminal; a
  // background process has none and prompts on its output.
  if (!kqnt_isatty(1) && (get_ttytype() & TTY_BACKGROUND) == 0) {
    tty.open(static_cast<int32_t>(pp_value(PPS_STDOUT_DUP)));
    if (tty.get()) {
      out = tty.get();
    } else {
      fprintmsg(velmora::error_output(), KQMSG_NO_TERMINAL);
      out = velmora::error_output();
    }
  }
  const int letter = velmora::break_prompt(word, debugger_ok, out, [] { return kqnt_getchar(); });
  if (letter == EOF) fatal_error(KQMSG_INPUT_ENDED);
  return letter;
}

} // namespace

namespace velmora {

int break_prompt(uint32_t word, bool debugger_ok, FILE *out, const std::function<int()> &next_char) {
  for (;;) {
    std::fprintf(out, "\n%s", g_prompt.c_str());
    for (const Choice &c : kChoices)
      if (offered(word, c, debugger_ok)) std::fprintf(out, "%c,", c.letter);
    std::fputs("?) =", out);
    std::fflush(out);
    int ch = next_char();
    if (ch == EOF) return EOF;
    if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
    if (ch == '\n' || ch == '\t') ch = 'C';
    if (ch < 32 || ch > 126) ch = '.';
    std::fprintf(out, "%c\n", ch);
    const Choice *c = choice_of(ch);
    if (c && offered(word, *c, debugger_ok)) return ch;
    for (std::size_t i = 0; i < kChoices.size(); ++i)
      if (offered(word, kChoices[i], debugger_ok)) std::fprintf(out, "%s\n", g_help[i].c_str());
    std::fflush(out);
  }
}

} // namespace velmora

extern "C" {

KQ_EXPORT void read_break_key_record(const char *record_name, int word_index) {
  if (word_index < 0 || word_index > 2 || !record_name) return;
  int status = 0;
  STR id{static_cast<int32_t>(std::char_traits<char>::length(record_name)),
         reinterpret_cast<unsigned char *>(const_cast<char *>(record_name))};
  STR rec = DBread(&VOC, id, &status);
  if (status != 0 || !rec.data) {
    KQfree(rec.data);
    return;
  }
  const std::string type = field_of(rec, 1);
  const std::string letters = field_of(rec, 2);
  KQfree(rec.data);
  if (type.empty() || (type[0] != 'X' && type[0] != 'x')) {
    warning(KQMSG_BAD_KEY_RECORD, record_name);
    return;
  }
  uint32_t word = 0;
  int found = 0;
  const Choice *last = nullptr;
  for (char ch : letters) {
    const int up = ch >= 'a' && ch <= 'z' ? ch - ('a' - 'A') : ch;
    if (const Choice *c = choice_of(up)) {
      word |= c->bit;
      last = c;
      ++found;
    }
  }
  if (found == 1) word = last->automatic;
  Break_key_words[word_index] = word;
}

KQ_EXPORT void initcatch(void) {
  if (!VOC.fd_isopen && DBopenvoc(&VOC) != 1) {
    Break_key_words[BRK_INTR] = Break_key_words[BRK_QUITKEY] = Break_key_words[BRK_SUSP] = BRK_AUTO_Q;
  } else {
    Break_key_words[BRK_INTR] = Break_key_words[BRK_QUITKEY] = Break_key_words[BRK_SUSP] = 0;
    read_break_key_record("INTR.KEY", BRK_INTR);
    read_break_key_record("QUIT.KEY", BRK_QUITKEY);
    read_break_key_record("SUSP.KEY", BRK_SUSP);
  }
  for (std::size_t i = 0; i < kChoices.size(); ++i)
    g_help[i] = message_text(kChoices[i].help);
  g_prompt = message_text(KQMSG_BREAK_PROMPT_TEXT);
}

KQ_EXPORT void catch_alarm(int sig) {
  (void)sig;
  g_alarm_came = true;
  velmora::signal(KQSIG_ALARM, catch_alarm);
}

KQ_EXPORT void kq_catch(int sig) {
  if (foreign_process()) return reinstall_both();
  if (Icritical != 0) {
    if (ntiflags) __atomic_fetch_or(ntiflags, 1u << (sig - 1), __ATOMIC_SEQ_CST);
    return reinstall_both();
  }
  const uint32_t word = Break_key_words[sig == KQSIG_QUIT ? BRK_QUITKEY : BRK_INTR];
  if ((pp_value(PPS_BREAKOFF) & 0xFF) != 0 || word == 0) return reinstall_both();

  int letter = 'C';
  // The menu, when it is shown, is written over the line being read.
  const bool menu_shown = kqnt_isatty(0) && !(word & BRK_AUTOMATIC);
  {
    PromptSignals held;
    if (pp_value(PPS_COPY_ON) != 0) std::fflush(stdout);
    const bool debugger_ok = RAIDchk && RAIDchk() != 0;
    letter = choose(word, debugger_ok);
    reinstall_both();
    if (letter == 'A' || letter == 'L' || letter == 'Q')
      if (Pctrl[0].pchan) Pctrl[0].pchan->flags &= ~PF_PAUSE;
    if (letter == 'D') {
      if (debugger_ok && RAIDint) RAIDint();
      return;
    }
  }
  switch (letter) {
  case 'A':
    velmora::hooks::terminal_engine_modes();
    clearinputthread();
    fatal_error(KQMSG_ABORT_SENTENCE);
  case 'L':
    velmora::hooks::terminal_engine_modes();
    clearinputthread();
    fatal_error(KQMSG_LOG_OFF);
  case 'Q':
    fatal_error(KQMSG_END_SESSION);
  default:
    // Continued: the prompt and the line being read are shown again.
    if (menu_shown) velmora::redraw_shown_line();
    break;
  }
}
}
