// Small statements that change session settings or talk to neighbouring
// facilities: ABORT, BREAK, CLEAR, CLEARCOMMON, CLEARDATA, DATA,
// CLEARPROMPTS, ECHO, EMESSAGE, HUSH, ILPROMPT, INMAT, PRECISION, PROCREAD,
// PROCWRITE and PROMPT.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "terminal_statements.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/fmtmask.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

extern "C" {
// Applies small changes to process-wide state: the settings segment, terminal modes, program and
// common variables, the data queue and the prompt buffer. Handlers fetch their operands first and
// convert them before changing a setting, so a failed conversion leaves that setting as it was.
// op_data differs, because it queues lines one by one and keeps those added before a failure.
// CLEAR and CLEARCOMMON share one recursive routine over different sets of variables.
extern char Prompt[64];
}

namespace velmora::basic {

namespace {

constexpr int kMinPrecision = 0, kMaxPrecision = 14, kDefaultPrecision = 4;

// Clears one variable as CLEAR does: a matrix element by element (element
// 0 too), anything else becomes the integer 0.
void clear_variable(vdesc *v) {
  if (v->type == VD_MATRIX) {
    // The extra one covers element 0, so a 2 by 3 matrix has 7 elements, 0 to 6. Widening before
    // the multiplication keeps the product in 64 bits.
    const int64_t n = static_cast<int64_t>(v->w0.rows) * v->w1.cols + 1;
    for (int64_t i = 0; i < n; ++i)
      clear_variable(&v->w2.elems[i]);
    return;
  }
  store_integer(v, 0);
}

} // namespace

void op_abort() {
  // The abort code is set to 1 before the error is raised, since raising it may not return here.
  vdesc &code = ATvar[AT_ABORT_CODE];
  rel_var(&code);
  num_store(1, &code);
  code.imark = 1;
  if (variant()) fatal_error(KQMSG_ABORT_STATEMENT);
  fatal(KQMSG_ABORT_STATEMENT);
}

void op_break() {
  const bool on = truth_value(fetch_slot());
  if (deferred()) return;
  // BREAKOFF is a nesting count, not a flag. Two BREAK OFF statements take it from 0 to 2, and two
  // BREAK ON bring it back to 0; a further ON leaves it at 0.
  const int32_t count = pp_int(PPS_BREAKOFF);
  if (on)
    pp_set(PPS_BREAKOFF, static_cast<uint32_t>(count > 0 ? count - 1 : 0));
  else
    pp_set(PPS_BREAKOFF, static_cast<uint32_t>(count + 1));
}

void op_clear() {
  const objhdr &h = R.current->header;
  // Slots are numbered from 1, with temporaries and arguments counted together: 3 and 2 clear
  // slots 1 to 5.
  const uint32_t last = static_cast<uint32_t>(h.ntemps) + h.nargs;
  for (uint32_t i = 1; i <= last; ++i)
    clear_variable(Vartab[i]);
}

void op_clearcommon() {
  for (common_block *b = Commonhead; b != nullptr; b = b->next)
    for (uint32_t i = 0; i < b->count; ++i)
      clear_variable(&b->vars[i]);
}

void op_cleardata() {
  DATAclear();
}

void op_data() {
  const uint16_t n = fetch16();
  for (uint16_t i = 0; i < n; ++i) {
    Text line;
    if (!text_operand(fetch_slot(), line)) {
      // Steps over the operands not yet fetched so that execution resumes at the next instruction.
      // With n = 5 and a failure at i = 1, pc moves on by 6, two for each of the three left.
      pc += 2 * (n - i - 1);
      return;
    }
    DATAadd(line.str().length, line.str().data);
  }
}

void op_clearprompts() {
  clearilprompt();
}

void op_echo() {
  const bool on = truth_value(fetch_slot());
  if (deferred()) return;
  // Starts from the current modes so that only the echo bit changes.
  kq_ttyrec modes = tty_modes();
  modes.w[TTY_W_ECHO] = on ? modes.w[TTY_W_ECHO] | TTY_ECHO_ON : modes.w[TTY_W_ECHO] & ~TTY_ECHO_ON;
  set_tty_modes(modes);
  termset();
}

void op_emessage() {
  Text text;
  if (!printed_text(fetch_slot(), text)) return;
  Pprint(0, text.str().length, text.str().data);
  Pcrlf(0);
}

void op_hush() {
  vdesc *v = fetch_slot();
  const int32_t was = pp_int(PPS_HUSH);
  int32_t n = 0;
  // Null, unassigned and empty operands all mean 0, which turns HUSH off without a conversion.
  if (v->type != VD_SQLNULL && v->type != VD_UNASSIGNED && !(v->type == VD_STRING && v->w0.len == 0)) {
    n = rounded_integer(v);
    if (deferred()) return;
  }
  // STATUS reports the earlier setting as 0 or 1: an old value of 5 gives 1.
  STATUS = was != 0 ? 1 : 0;
  pp_set(PPS_HUSH, static_cast<uint32_t>(n));
}

void op_ilprompt() {
  vdesc *text_v = fetch_slot(), *target = fetch_slot();
  Text text;
  if (!text_operand(text_v, text)) return;
  STR copy = text.release();
  ilprompt_expand(&copy, 0);
  store_text(target, copy, true);
}

void op_inmat() {
  store_integer(fetch_slot(), INMAT);
}

void op_precision() {
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  if (n < kMinPrecision || n > kMaxPrecision) {
    warning(KQMSG_BAD_PRECISION, static_cast<int>(n));
    // An out-of-range value does not keep the old precision: 15 warns and sets 4.
    set_basic_precision(kDefaultPrecision);
    return;
  }
  set_basic_precision(n);
}

void op_procread() {
  vdesc *target = fetch_slot();
  bool exists = false;
  const std::optional<std::string> text = command::proc_buffer_read(&exists);
  R.cond = exists ? 1 : 0;
  store_text(target, text_view(text.value_or(std::string())), false);
}

void op_procwrite() {
  vdesc *v = fetch_slot();
  // The operand is already fetched, so returning here leaves the instruction fully consumed.
  if (!command::proc_buffer_exists()) {
    warning(KQMSG_NO_PROC_BUFFER);
    return;
  }
  Text text;
  if (!text_operand(v, text)) return;
  command::proc_buffer_write(std::string_view(reinterpret_cast<const char *>(text.str().data),
                                              static_cast<size_t>(text.str().length > 0 ? text.str().length : 0)));
}

void op_prompt() {
  vdesc *v = fetch_slot();
  std::string first;
  if (v->type != VD_SQLNULL) {
    Text text;
    if (!printed_text(v, text)) return;
    const STR s = text.str();
    if (s.length > 0) {
      // Only the first character is kept. With NLS on it may span several bytes; the clamp keeps
      // at least one byte and never reads past the text.
      int32_t n = 1;
      if (NLSon) n = static_cast<int32_t>(NLScharfwd(s.length, s.data, 1) - s.data);
      n = std::min<int32_t>(std::max<int32_t>(n, 1), s.length);
      first.assign(reinterpret_cast<const char *>(s.data), static_cast<size_t>(n));
    }
  }
  // A null or empty operand leaves first empty, so the prompt is cleared. Copying at most 63 of
  // the 64 bytes keeps a terminating zero.
  std::memset(Prompt, 0, sizeof Prompt);
  std::memcpy(Prompt, first.data(), std::min(first.size(), sizeof Prompt - 1));
}

} // namespace velmora::basic
