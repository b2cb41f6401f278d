// What the terminal, keyboard, print and session statements share: value
// to printed text, truth, the rounded integer rule, the session's input
// settings and error line, the current print channel and the trap
// branches after an input field.
#include <cmath>
#include <climits>
#include <cstring>

#include "terminal_statements.h"
#include "velmora/conv.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/strtext.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

extern "C" {
extern char Prompt[64];
}

namespace velmora::basic {

int g_error_line = 0;

namespace {
constexpr int kDefaultWidth = 80, kDefaultLines = 24;
} // namespace

// A line count of zero or less in the global Terminfo counts as missing; the namespace's own
// Terminfo is tried next, then 24.
int terminal_lines() {
  if (::Terminfo && ::Terminfo->numbers[TI_N_LINES] > 0) return ::Terminfo->numbers[TI_N_LINES];
  return ::velmora::Terminfo ? ::velmora::Terminfo->lines : kDefaultLines;
}

void skip_rest_of_instruction() {
  const std::span<const unsigned char> code{R.code_base, R.current->header.codesize};
  // The end is worked out from the instruction's start, not from pc, so the result is the same
  // however many operands were already fetched.
  pc = R.code_base + instruction_end(code, static_cast<size_t>(R.instr_start - R.code_base));
}

bool printed_text(vdesc *v, Text &out) {
  switch (v->type) {
  case VD_SQLNULL:
    out.hold(STR{0, nullptr}, false);
    return true;
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    out.hold(STR{0, nullptr}, false);
    // The warning can itself end in a deferred error, and then the caller must stop, although out
    // already holds the empty text.
    return !deferred();
  default:
    return text_operand(v, out);
  }
}

bool truth_value(vdesc *v) {
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival != 0;
  case VD_DOUBLE:
    return v->w0.dval != 0;
  case VD_STRING: {
    const STR s{v->w0.len, v->w1.data};
    if (s.length <= 0) return false;
    // Text that is not a number is true, so "abc" is true while "0" goes on to the conversion and
    // is false.
    if (!numform(s)) return true;
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    // A return of 1 means the value is in iv; otherwise dv is tested.
    return stfori(s, &iv, &dv, &stop) == 1 ? iv != 0 : dv != 0;
  }
  case VD_SQLNULL:
    return false;
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return false;
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

int32_t rounded_integer(vdesc *v) {
  if (v->type != VD_DOUBLE) return int_value(v);
  const double d = v->w0.dval;
  // NaN and values beyond the int32_t range must be handled before the cast, whose result would be
  // undefined. Halves round away from zero: 2.5 gives 3, -2.5 gives -3, and 3e9 gives INT32_MAX.
  if (std::isnan(d)) return 0;
  const double r = std::round(d);
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

bool line_editor_road(int32_t length) {
  return input_edit_mode() == kLineEditorMode && pp_int(PPS_DATA_PENDING) == 0 && kqnt_isatty(0) != 0 &&
         length >= 0;
}

void clear_error_line() {
  if (g_error_line != 2) return;
  // Rows count from 0, so on a 24-line terminal the bottom line is row 23.
  const STR at = ::cursor(0, terminal_lines() - 1);
  std::fwrite(at.data, 1, static_cast<size_t>(at.length > 0 ? at.length : 0), stdout);
  if (const char *clr = ::Terminfo ? ::Terminfo->strings[kCapClearToEol] : nullptr)
    tinfo_puts(static_cast<int>(std::strlen(clr)), clr, stdout, static_cast<int>(tty_modes().w[TTY_W_SPEED]));
  std::fflush(stdout);
  g_error_line = 0;
}

int prompt_character() {
  // The cast keeps a prompt byte above 127 from becoming negative.
  return static_cast<unsigned char>(Prompt[0]);
}

int terminal_width() {
  const Pchan *d = Pctrl[0].pchan;
  return d != nullptr && d->width > 0 ? d->width : kDefaultWidth;
}

int current_channel() {
  return print_statement_channel;
}

void reset_channel() {
  print_statement_channel = Printer;
}

void take_trap_branch() {
  // A zero branch offset means no branch. With STATUS -3 and traps[0] set, STATUS becomes 3 and pc
  // moves there; without that trap, STATUS stays -3 and execution continues in line.
  if (STATUS > 0 && R.traps[1] != 0) {
    pc = R.code_base + R.traps[1];
  } else if (STATUS < 0 && R.traps[0] != 0) {
    STATUS = -STATUS;
    pc = R.code_base + R.traps[0];
  }
}

} // namespace velmora::basic
