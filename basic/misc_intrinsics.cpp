// The intrinsics that stand alone: ITYPE (an I-descriptor run from a
// program), TOTAL and its jump (how a compiled I-descriptor takes part in
// report totals), DESCRINFO, the SQL null byte, the terminal euro switch,
// the NLS check of the UTF functions, the PC driver opcode the run machine
// refuses, and the one routine that sets STATUS() and @SYSTEM.RETURN.CODE
// together.
#include <cstdio>
#include <span>
#include <cstring>
#include <memory>
#include <string>

#include "raid/raid_internal.h"
#include "string_frame.h"
#include "terminal_statements.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/kqstr.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"
#include "velmora/output_buffer.h"

extern "C" {
KQ_EXPORT int Byexpcalc = 0;
KQ_EXPORT double **Totalacc = nullptr;
}

namespace velmora::basic {

namespace {

// The extent of the TOTAL accumulator table: accumulator numbers below
// g_total_count, elements below g_total_levels.
int32_t g_total_count = 0, g_total_levels = 0;

constexpr unsigned char kFieldMark = 0xFE;
// An I-descriptor starts with I and holds at least this many field marks.
constexpr int kItypeFieldMarks = 15;
constexpr int kDetailRow = 1;

// The answers of DESCRINFO(1, v) by type; -1 for the rest.
int32_t type_answer(unsigned char type) {
  switch (type) {
  case VD_UNASSIGNED:
    return 0;
  case VD_INTEGER:
    return 1;
  case VD_DOUBLE:
    return 2;
  case VD_STRING:
    return 3;
  case VD_FILE:
    return 4;
  case VD_SUBREF:
    return 6;
  case VD_SEQFILE:
    return 7;
  case VD_CALLTARGET:
    return 8;
  case VD_SQLNULL:
    return 9;
  case VD_SQLHANDLE:
    return 10;
  default:
    return -1;
  }
}

void store_empty_at(int index) {
  rel_var(&ATvar[index]);
  str_store(STR{0, nullptr}, &ATvar[index], 0);
}

// The sum TOTAL leaves for the report writer: the whole text's SUM, or with
// BY.EXP value @NV of field 1; the SQL null gives 0 silently, a text that is
// no number 0 after warning 40025.
double total_of(STR text) {
  STR part = text;
  STR extracted{0, nullptr};
  if (Byexpcalc) {
    STR nv = str_load(&ATvar[AT_NV]);
    const int32_t m = STRtoi(nv);
    if (sl_tem && nv.data && nv.length > 0) KQfree(nv.data);
    extracted = dyn_xtract(text, 1, m, 0);
    part = extracted;
  }
  const STR sum = dyn_sum(part, basic_precision());
  if (extracted.data) KQfree(extracted.data);
  double value = 0;
  if (!(sum.length == 1 && sum.data[0] == SQLNUL[0]) && sum.length > 0) {
    unsigned char *stop = nullptr;
    value = stf(sum, &stop);
    if (stop != nullptr) {
      warning(KQMSG_NOT_NUMERIC);
      value = 0;
    }
  }
  if (sum.data) KQfree(sum.data);
  return value;
}

} // namespace

void set_status_code(int32_t status, float code) {
  STATUS = status;
  rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
  store_double(&ATvar[AT_SYSTEM_RETURN_CODE], code);
}

// itype: I-descriptor; R
void op_itype() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  StringOperand t;
  if (!t.load(v)) return;
  if (t.null()) return fatal(KQMSG_BAD_TYPE);
  if (t.size() == 0) {
    store_string(r, {});
    for (int index : {AT_ANS, AT_RECORD, AT_ID})
      store_empty_at(index);
    return;
  }
  const std::string_view text = t.view();
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'I') return fatal(KQMSG_ITYPE_NOT_I);
  int marks = 0;
  for (char c : text)
    if (static_cast<unsigned char>(c) == kFieldMark) ++marks;
  if (marks < kItypeFieldMarks) return fatal(KQMSG_ITYPE_SHORT);
  std::string record(text);
  int handed = 0;
  progdesc *p = loaditype(static_cast<int>(record.size()), reinterpret_cast<unsigned char *>(record.data()), &handed);
  // A descriptor that does not load or run ends the program as STOP does.
  if (p == nullptr) end_level(-1);
  {
    const std::unique_ptr<progdesc, void (*)(progdesc *)> loaded(p, unloadprog);
    raid::before_call();
    if (velmora::execute(p, 0, R.sentence_slot, nullptr, 0) != 0) end_level(-1);
    rel_var(r);
    var_copy(&ATvar[AT_ANS], r);
  }
  // The debugger gets control back as after a CALL.
  raid::call_returned();
}

// totaljump: jump target
void op_totaljump() {
  if (R.totals >= 2)
    take_target();
  else
    skip_target();
}

// total: accumulator number (aligned u32), value; R
void op_total() {
  unsigned char *at = aligned_pc();
  const uint32_t k = load_le32(at);
  pc = at + 4;
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  const int p = R.totals;
  // The row of the table this accumulator number has (none past its end).
  double *row = Totalacc != nullptr && k < static_cast<uint32_t>(g_total_count) ? Totalacc[k] : nullptr;
  // Break totals: the accumulated total, the value not evaluated.
  if (p != 0 && p != kDetailRow && row != nullptr)
    return store_double(r, p - 1 < g_total_levels ? row[p - 1] : 0.0);
  StringOperand t;
  if (!t.load(v)) return;
  const double sum = t.null() ? 0 : total_of(t.str());
  if (p != 0 && row != nullptr) row[0] = sum;
  if (t.null()) return store_sqlnull(r);
  store_string(r, t.view());
}

// descrinfo: key, variable; R
void op_descrinfo() {
  vdesc *kv = fetch_slot();
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  int32_t key = 0;
  if (!int_operand(kv, &key)) return;
  int32_t answer = -1;
  if (key == 1) {
    answer = type_answer(v->type);
    if (v->type == VD_MATRIX || v->owns == kElementMark) answer += 5;
  } else if (key == 2) {
    if (v->flag != 0) answer = 1;
  } else {
    std::fputs("Wrong key value in function descinfo:\n", velmora::error_output());
  }
  store_int(r, answer);
}

// getsqlnull: R
void op_getsqlnull() {
  store_int(fetch_slot(), SQLNUL[0]);
}

// getconverttermeuro: R
void op_getconverttermeuro() {
  store_int(fetch_slot(), termEuroOn && euroOn ? 1 : 0);
  STATUS = 0;
}

// kqutf: no operands.
void op_kqutf() {
  if (!NLSon) fatal(KQMSG_NLS_OFF);
}

// pcdriver: the PC driver's operands, which the run machine refuses.
void op_pcdriver() {
  fatal(KQMSG_EVAL_FAILURE, static_cast<int>(R.opword));
  skip_rest_of_instruction();
}

} // namespace velmora::basic

namespace velmora {

void set_total_accumulators(double **table, int32_t count, int32_t levels) {
  Totalacc = table;
  basic::g_total_count = table != nullptr ? count : 0;
  basic::g_total_levels = table != nullptr ? levels : 0;
}

int32_t total_accumulators(const progdesc *p) {
  if (p == nullptr || p->code == nullptr) return 0;
  // The compiler numbers the TOTAL() occurrences from 0: a number past
  // their count has no row (its TOTAL() gives its own value).
  const std::span<const unsigned char> code{p->code, p->header.codesize};
  int32_t count = 0;
  for (size_t at = 0; at + 2 <= code.size(); at = basic::instruction_end(code, at))
    if (load_le16(code.data() + at) >> 1u == OP_TOTAL) ++count;
  return count;
}

} // namespace velmora
