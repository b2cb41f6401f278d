// The keyboard statements: KEYIN (one raw key, under the session's input
// time-out), GETKEY (one decoded key and its code), the key bindings of
// KEYEDIT, KEYTRAP and KEYEXIT, the trap statements that make INPUT @ and
// EDITINPUT branch on trapped characters and status keys, INPUTNULL and
// PACKFNKEYS (a packed key table for EDITINPUT).
//
// KEYIN's time-out: the alarm's handler only records that the time ran
// out (the read then comes back interrupted); the fatal error is raised by
// KEYIN itself after the read, never from the handler.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "terminal_statements.h"
#include "velmora/field_editor.h"
#include "velmora/key_bindings.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

namespace velmora::basic {

namespace {

constexpr int kMsgKeyTimeOut = KQMSG_INPUT_TIMEOUT; // 50005
constexpr int kCodeInputEnded = KQMSG_INPUT_ENDED; // 50020
constexpr unsigned char kKeyRequest = 4;           // asks a client at the far end for a key
constexpr int kKeyOffset = 256;                    // a character key's code is the character + 256
constexpr int kFirstTrapKey = 288;                 // trap characters ("!" and above) are bound from here
constexpr int kMaxFunction = 82;                   // edit functions PACKFNKEYS binds
constexpr int kFnkeySetSize = 16;

// ---- KEYIN's alarm ----------------------------------------------------------

volatile bool g_key_timed_out = false;
kq_sighandler g_previous_alarm = KQ_SIG_DFL;

void on_key_time_out(int) {
  kq_signal(KQSIG_ALARM, g_previous_alarm);
  g_key_timed_out = true;
}

// The alarm of one key read: started with the session's input time-out,
// cancelled and its handler put back however the read ends.
class KeyAlarm {
public:
  explicit KeyAlarm(unsigned seconds) {
    g_key_timed_out = false;
    if (seconds == 0) return;
    g_previous_alarm = kq_signal(KQSIG_ALARM, on_key_time_out);
    kq_alarm(seconds);
    set_ = true;
  }
  ~KeyAlarm() { cancel(); }
  void cancel() {
    if (!set_) return;
    kq_alarm(0);
    if (!g_key_timed_out) kq_signal(KQSIG_ALARM, g_previous_alarm);
    set_ = false;
  }
  KeyAlarm(const KeyAlarm &) = delete;
  KeyAlarm &operator=(const KeyAlarm &) = delete;

private:
  bool set_ = false;
};

// Reads one key: one byte, or under NLS one character through the
// terminal's input map. Empty (with *failed) when the read failed.
std::string read_key(bool *failed) {
  *failed = false;
  for (;;) {
    errno = 0;
    if (NLSon) {
      const uint32_t map_word = ppseg_base() != nullptr ? pp_word(PPS_TERM_MAP_HANDLE) : 0;
      int status = 0;
      void *previous = nullptr;
      const STR c = NLSmbinput(stdin, map_word != 0 ? pp_ptr(map_word) : nullptr, &status, &previous);
      if (status != -1) return text_string(c);
    } else {
      const int c = kqnt_fgetc(stdin);
      if (c >= 0) return std::string(1, static_cast<char>(c));
    }
    if (g_key_timed_out) return std::string();
    if (errno == EINTR || errno == EAGAIN) continue;
    *failed = true;
    return std::string();
  }
}

// Removes the bindings of Key_control that match: the last entry moves
// into each hole.
template <class Match> void remove_bindings(Match match) {
  for (int i = 0; i < Keycnt;) {
    if (match(Key_control[i])) {
      Key_control[i] = Key_control[Keycnt - 1];
      Key_control[Keycnt - 1] = KeyBinding{};
      --Keycnt;
    } else {
      ++i;
    }
  }
}

// The trap statements' branch word: the branch point is the address after
// it; execution goes on at the word's target (past the trap block).
int branch_over_trap_block() {
  unsigned char *word = aligned_pc();
  const int point = static_cast<int>(word + 4 - R.code_base);
  take_target();
  return point;
}

// The packed key table of PACKFNKEYS outside the line-editor mode: the
// edit functions named by decimal numbers between field marks; empty when
// a definition is bad.
std::string packed_key_table(const std::string &definitions) {
  std::vector<int32_t> table(1 + KEYCONTROL_SIZE * (sizeof(KeyBinding) / sizeof(int32_t)), 0);
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(definitions.find(static_cast<char>(AM), start), definitions.size());
    int number = 0;
    for (size_t i = start; i < end; ++i) {
      const char c = definitions[i];
      if (c < '0' || c > '9') return std::string();
      if (number <= kMaxFunction) number = number * 10 + (c - '0');
    }
    if (number < 1 || number > kMaxFunction) return std::string();
    if (keybind_func(number, table.data()) != 0) return std::string();
    if (end >= definitions.size()) break;
    start = end + 1;
  }
  const size_t bytes = 4 + static_cast<size_t>(table[0]) * sizeof(KeyBinding);
  return std::string(reinterpret_cast<const char *>(table.data()), bytes);
}

} // namespace

void op_keyin() {
  vdesc *target = fetch_slot();
  std::string key;
  bool failed = false;
  {
    KeyAlarm alarm(ppseg_base() != nullptr && pp_int(PPS_INPUT_TIMEOUT) > 0
                       ? static_cast<unsigned>(pp_int(PPS_INPUT_TIMEOUT))
                       : 0u);
    std::fflush(stdout);
    std::fflush(stderr);
    const bool marked = ppseg_base() != nullptr && pp_word(PPS_INPUT_MARKER) != 0;
    if (marked) {
      std::fputc(kKeyRequest, stdout);
      std::fflush(stdout);
    }
    key = read_key(&failed);
    if (marked && !g_key_timed_out && !failed) {
      // The far end ends its key with a line feed; anything else is kept.
      const int next = kqnt_fgetc(stdin);
      if (next >= 0 && next != '\n') kqnt_ungetc(next, stdin);
    }
    alarm.cancel();
  }
  if (g_key_timed_out) {
    g_key_timed_out = false;
    fatal(kMsgKeyTimeOut);
    return;
  }
  if (failed) {
    if (pp_word(PPS_PROCESS_FLAGS) & PFLAG_EOF_FATAL_RAW) {
      fatal(KQMSG_KEY_READ_FAILED);
      return;
    }
    fatal_error(kCodeInputEnded);
  }
  store_text(target, text_view(key), false);
}

void op_getkey() {
  vdesc *key_v = fetch_slot(), *code_v = fetch_slot();
  STR key;
  if (input_edit_mode() == kLineEditorMode && pp_int(PPS_DATA_PENDING) == 0 && kqnt_isatty(0) != 0) {
    uint16_t code = 0;
    key = edit_getkey(&code);
    STATUS = code;
  } else {
    int trapped = 0;
    key = atinput_edit(0, 0, 0, nullptr, 10, 0, nullptr, &STATUS, &trapped, 0, FE_OP_ATINPUT, 10, FE_SINGLE_KEY,
                       nullptr);
  }
  store_text(key_v, key, false);
  store_integer(code_v, STATUS);
}

void op_keybind() {
  const int kind = R.opword == OPWORD(OP_KEYEDIT) ? KEY_EDIT : R.opword == OPWORD(OP_KEYTRAP) ? KEY_TRAP : KEY_EXIT;
  uint16_t n = fetch16();
  while (n >= 2) {
    vdesc *value_v = fetch_slot(), *key_v = fetch_slot();
    n = static_cast<uint16_t>(n - 2);
    const int32_t value = integer_operand(value_v);
    const int32_t key = deferred() ? 0 : integer_operand(key_v);
    if (deferred()) {
      pc += 2 * n;
      return;
    }
    keybind_set(key, kind, value, nullptr, nullptr);
  }
  pc += 2 * n; // a word without its pair
}

void op_trap_chars() {
  vdesc *v = fetch_slot();
  Text chars;
  const bool ok = text_operand(v, chars);
  // The compiled trap block is entered only by the input statements.
  const int point = branch_over_trap_block();
  if (!ok) return;
  R.traps[0] = point;
  remove_bindings([](const KeyBinding &k) { return k.kind == KEY_TRAP && k.key >= kFirstTrapKey; });
  const STR s = chars.str();
  for (int32_t i = 0; i < s.length; ++i) {
    const unsigned char c = s.data[i];
    if (c >= '!' && c <= 127) keybind_set(c + kKeyOffset, KEY_TRAP, -(i + 1), nullptr, nullptr);
  }
}

void op_trap_status() {
  R.traps[1] = branch_over_trap_block();
}

void op_in_null() {
  Text s;
  if (!text_operand(fetch_slot(), s)) return;
  remove_bindings([](const KeyBinding &k) { return k.kind == KEY_IN_NULL; });
  if (s.str().length > 0 && s.str().data[0] >= ' ' && s.str().data[0] <= '~')
    keybind_set(s.str().data[0] + kKeyOffset, KEY_IN_NULL, 1, nullptr, nullptr);
}

void op_packfnkeys() {
  vdesc *definitions_v = fetch_slot(), *target = fetch_slot();
  Text definitions;
  if (!text_operand(definitions_v, definitions)) return;
  std::string result;
  if (input_edit_mode() == kLineEditorMode) {
    unsigned char set[kFnkeySetSize];
    uint16_t error = 0;
    parse_fnkey(definitions.str().length, definitions.str().data, set, &error);
    if (error == 0) result.assign(reinterpret_cast<const char *>(set), sizeof set);
  } else {
    result = packed_key_table(text_string(definitions.str()));
  }
  store_text(target, text_view(result), false);
}

} // namespace velmora::basic
