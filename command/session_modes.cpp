// The session's terminal modes: the engine's mode block, read and set up
// at session start, applied to the terminal, and switched with the
// operating system's modes found at start around operating-system
// commands, lock waits and the break handler. A session whose standard
// input is no terminal (a pipe, a file) keeps its block without applying it.
#include <cstring>

#include "velmora/ppseg.h"
#include "velmora/terminal_input.h"

namespace {

using velmora::pp_int;
using velmora::pp_set;

constexpr unsigned char kContinue = 31;
constexpr unsigned char kFieldMark = 30;
constexpr unsigned char kValueMark = 29;
constexpr unsigned char kSubvalueMark = 28;
constexpr unsigned char kTextMark = 20;
constexpr unsigned char kNull = 14;
constexpr uint32_t kCharacterTiming = 0x3FFFFu; // discipline, MIN and TIME
constexpr uint32_t kWord11Bit3 = 0x8u;

void clear_block(kq_ttyrec &r) {
  std::memset(&r, 0, sizeof r);
  for (int i = 4; i <= TTY_B_CTRL_FILTER; ++i)
    velmora::set_tty_byte(r, i, TTY_NO_CHAR);
}

void save_os_block(const kq_ttyrec &r) {
  std::memcpy(velmora::ppseg_base() + PPS_TTY_SAVED, &r, sizeof r);
}

bool console() {
  return (get_ttytype() & TTY_CONSOLE) != 0;
}

} // namespace

extern "C" {

KQ_EXPORT void termset(void) {
  kq_ttyrec r = velmora::tty_modes();
  if ((r.w[0] & TTY_DISCIPLINE_MASK) == TTY_DISCIPLINE_RAW) {
    // The terminal hands over each key at once and echoes nothing; input
    // does the editing and the echo.
    r.w[TTY_W_ECHO] &= ~(TTY_ECHO_ON | TTY_ECHO_FINAL_LF);
    r.w[0] = (r.w[0] & ~kCharacterTiming) | 2u | (1u << 2);
  }
  nt_ttyset(0, &r, 0);
}

KQ_EXPORT void ttysetup(void) {
  kq_ttyrec r{};
  if (nt_ttyget(0, &r, 0) == 0) {
    save_os_block(r);
    r.w[0] = (r.w[0] & ~kCharacterTiming) | TTY_DISCIPLINE_RAW;
    r.w[TTY_W_ECHO] |= TTY_ECHO_CARET;
    r.w[TTY_W_CASE] |= TTY_CASE_INVERT;
    r.w[TTY_W_ECHO_TABS] |= kWord11Bit3;
    velmora::set_tty_byte(r, TTY_B_CONTINUE, kContinue);
    velmora::set_tty_byte(r, TTY_B_FIELD_MARK, kFieldMark);
    velmora::set_tty_byte(r, TTY_B_VALUE_MARK, kValueMark);
    velmora::set_tty_byte(r, TTY_B_SUBVALUE_MARK, kSubvalueMark);
    velmora::set_tty_byte(r, TTY_B_TEXT_MARK, kTextMark);
    velmora::set_tty_byte(r, TTY_B_NULL, kNull);
    velmora::set_tty_byte(r, TTY_B_CTRL_FILTER, 0);
    r.w[20] = r.w[21] = r.w[22] = 0; // no character maps
    velmora::set_tty_modes(r);
    pp_set(PPS_MODES_SAVED, 1);
    pp_set(PPS_ENGINE_MODE, 1);
    termset();
  } else {
    clear_block(r);
    r.w[0] = TTY_DISCIPLINE_RAW;
    r.w[TTY_W_ECHO] = TTY_ECHO_ON;
    velmora::set_tty_modes(r);
    save_os_block(r);
    pp_set(PPS_ENGINE_MODE, 1);
    pp_set(PPS_MODES_SAVED, 0);
  }
  pp_set(PPS_INPUT_MARKER, 0);
}

KQ_EXPORT void ttykq(void) {
  if (pp_int(PPS_MODES_SAVED) == 0 && !console()) return;
  pp_set(PPS_ENGINE_MODE, 1);
  termset();
}

KQ_EXPORT void ttyunix(void) {
  if (pp_int(PPS_MODES_SAVED) == 0 && !console()) return;
  pp_set(PPS_ENGINE_MODE, 0);
  kq_ttyrec saved = velmora::tty_saved_modes();
  nt_ttyset(0, &saved, 0);
}

} // extern "C"
