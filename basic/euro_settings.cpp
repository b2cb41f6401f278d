// The euro settings from a program: the system euro code, the terminal euro
// code and the terminal conversion switch, read and changed. A refusal sets
// STATUS() and @SYSTEM.RETURN.CODE to -1; a getter that answers sets both
// to 0, a setter that succeeds only STATUS().
#include "string_frame.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/nlslocale.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

namespace velmora::basic {

namespace {

constexpr float kFailed = -1.0f;
constexpr int32_t kByteMask = 0xFF;

void refuse() {
  set_status_code(-1, kFailed);
}

void answer_code(vdesc *r, bool available, unsigned char code) {
  if (!available) {
    refuse();
    return store_int(r, 0);
  }
  set_status_code(0, 0);
  store_int(r, code);
}

// The code a setter takes: "X" and hexadecimal digits or a decimal number;
// false (with message 990062 for hexadecimal that is not) when there is no
// code.
bool code_value(std::string_view text, int32_t &out) {
  if (text[0] == 'X' || text[0] == 'x') {
    int32_t status = 0;
    const std::string_view digits = text.substr(1);
    STR decimal = xtd(STR{static_cast<int32_t>(digits.size()),
                          reinterpret_cast<unsigned char *>(const_cast<char *>(digits.data()))},
                      &status);
    // The decimal text is the conversion's own static area.
    if (status != 0 || digits.empty()) {
      printmsg(KQMSG_EURO_BAD_VALUE);
      return false;
    }
    out = STRtoi(decimal);
    return true;
  }
  out = STRtoi(STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))});
  return true;
}

// SET.SYSTEM.EURO and SET.TERM.EURO: the new code into *target.
void set_code(unsigned char *target, bool needs_terminal) {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  StringOperand code;
  if (!code.load(v)) return;
  if (code.null()) return fatal(KQMSG_BAD_TYPE);
  STATUS = 0;
  int32_t value = 0;
  if (code.size() == 0 || !euroOn || (needs_terminal && !termEuroOn) || !code_value(code.view(), value) ||
      (value & kByteMask) == SQLNUL[0]) {
    refuse();
    return store_int(r, 0);
  }
  *target = static_cast<unsigned char>(value & kByteMask);
  store_int(r, *target);
}

} // namespace

// getsystemeuro: R
void op_getsystemeuro() {
  answer_code(fetch_slot(), termEuroOn || euroOn, systemEuro);
}

// gettermeuro: R
void op_gettermeuro() {
  answer_code(fetch_slot(), termEuroOn != 0, terminalEuro);
}

// setconverttermeuro: flag; R
void op_setconverttermeuro() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  StringOperand flag;
  if (!flag.load(v)) return;
  if (flag.null() && euroOn) return fatal(KQMSG_BAD_TYPE);
  STATUS = 0;
  const char first = flag.null() || flag.size() == 0 ? '\0' : static_cast<char>(flag.data()[0]);
  if (euroOn && (first == '1' || first == '0'))
    termEuroOn = first == '1' ? 1 : 0;
  else
    refuse();
  store_int(r, termEuroOn);
}

// setsystemeuro: code; R
void op_setsystemeuro() {
  set_code(&systemEuro, false);
}

// settermeuro: code; R
void op_settermeuro() {
  set_code(&terminalEuro, true);
}

} // namespace velmora::basic
