// Numeric reductions of dynamic arrays: SUM (the lowest mark level added
// up), SUMMATION, MAXIMUM and MINIMUM, over the run-time library's dyn_sum,
// dyn_summation and mv_* reductions. In exact numeric mode the totals and
// extremes that outgrow a double come back as exact decimal text.
#include <cmath>

#include "dyn_handlers.h"
#include "string_frame.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

namespace velmora::basic {
namespace {

constexpr unsigned char kSqlNullByte = 0x80;
// Totals in this range are stored as integers.
constexpr double kWholeLimit = 999999999;


// An integer when v is whole and within the integer range, else a double.
void store_whole_or_real(vdesc *r, double v) {
  if (std::floor(v) == v && std::fabs(v) <= kWholeLimit) return store_int(r, static_cast<int32_t>(v));
  store_double(r, v);
}

// The array operand; false when the instruction ends here (an error was
// deferred, or A was the SQL null value and R received it).
bool array_operand(vdesc *a_v, vdesc *r, StringOperand &a) {
  if (!a.load(a_v)) return false;
  if (!a.null()) return true;
  store_sqlnull(r);
  return false;
}

// The exact-mode reduction: true when it stored the result.
bool exact_reduction(const StringOperand &a, int operation, vdesc *r, bool whole_as_int) {
  int empty = 1;
  STR exact{0, nullptr};
  int32_t count = 0;
  const double v = mv_reduce(a.str(), &empty, operation, &exact, &count, 0, 0);
  if (a.size() > 0 && empty) {
    store_sqlnull(r);
    return true;
  }
  if (exact.length > 0) {
    store_string(r, view(exact));
    return true;
  }
  if (whole_as_int) store_whole_or_real(r, v);
  else store_double(r, v);
  return true;
}

} // namespace

void op_sum() {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!array_operand(a_v, r, a)) return;
  const STR s = dyn_sum(a.str(), basic_precision());
  if (s.length == 1 && s.data[0] == kSqlNullByte) {
    KQfree(s.data);
    return store_sqlnull(r);
  }
  adopt_string(r, s);
}

void op_summation() {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!array_operand(a_v, r, a)) return;
  if (KQexactmode) {
    exact_reduction(a, MV_SUM, r, true);
    return;
  }
  int all_null = 0;
  int32_t count = 0;
  const double total = dyn_summation(a.str(), &all_null, &count);
  if (all_null) return store_sqlnull(r);
  store_whole_or_real(r, total);
}

void op_maximum() {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!array_operand(a_v, r, a)) return;
  if (KQexactmode) {
    exact_reduction(a, MV_MAXIMUM, r, false);
    return;
  }
  int empty = 1;
  int32_t i = 0;
  double d = 0;
  mv_maximum(a.str(), &i, &d, &empty, 0);
  if (a.size() > 0 && empty) return store_sqlnull(r);
  store_double(r, d);
}

void op_minimum() {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!array_operand(a_v, r, a)) return;
  if (KQexactmode) {
    exact_reduction(a, MV_MINIMUM, r, true);
    return;
  }
  int empty = 1;
  int32_t i = 0;
  double d = 0;
  const int integer = mv_minimum(a.str(), &i, &d, &empty, 0);
  if (a.size() > 0 && empty) return store_sqlnull(r);
  if (integer || a.size() == 0) return store_int(r, i);
  store_double(r, d);
}

} // namespace velmora::basic
