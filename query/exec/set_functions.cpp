// Set functions accumulated across rows: COUNT, COUNT(*), SUM, AVG/AVE,
// MIN and MAX, with DISTINCT kept in a B-tree work structure. The running
// sum stays a double while it is small enough to be exact in one, and
// becomes an exact decimal string beyond that or as soon as an exact value
// arrives. A node shared by several output expressions accumulates once a
// row. A row folded in with SETFN_FOLD_ONLY leaves a count or a sum kept
// as a double unformatted; the node's result text is made from it when it
// is next read.
#include <cmath>
#include <cstring>
#include <string>

#include "column_text.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/short_integer.h"
#include "velmora/vector.h"

// The accumulator of one set-function node.
struct setfnstate {
  int16_t no_rows = 1;     // 1 after a reset, until a value counts
  int32_t values = 0;      // values accumulated
  int32_t rows = 0;        // rows seen
  double running = 0;      // the running value as a double
  std::string exact;       // the running value as an exact decimal (empty: none kept)
  BTroot distinct{};       // DISTINCT: the values seen
  uint32_t calls = 0;      // calls since the last accumulation, for shared nodes
  // The result text the node's current value still waits for: none, the
  // double in pending_value, the rows seen or the values counted.
  enum class Pending : uint8_t { None, Double, Rows, Count } pending = Pending::None;
  double pending_value = 0;
};

namespace {

using namespace velmora::query::cols;

// Set-function codes of an expression node.
constexpr int kSum = 377;
constexpr int kCount = 378;
constexpr int kAverage = 47;
constexpr int kAve = 507;
constexpr int kMin = 518;
constexpr int kMax = 519;
constexpr int kCountRows = 522;
// Up to this bound (either sign) a running sum is kept as a double: sums
// of this size stay exact in one.
constexpr double kDoubleSumLimit = 6.4e8;
// Decimals of a result formatted from a double.
constexpr int kResultDecimals = 9;

bool is_mark(unsigned char c) {
  return c >= 0xF7;
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

setfnstate &state_of(exprnode *node) {
  if (node->accum == nullptr) {
    void *p = KQcalloc(1, sizeof(setfnstate));
    node->accum = new (p) setfnstate();
  }
  return *node->accum;
}

void set_result(exprnode *node, const std::string &v) {
  release(node->current);
  node->current = owned(v);
  if (node->accum != nullptr) node->accum->pending = setfnstate::Pending::None;
}

std::string leading_code(STR conversion) {
  const int32_t n = ConvPrefixLength(conversion);
  return std::string(reinterpret_cast<const char *>(conversion.data), static_cast<size_t>(n > 0 ? n : 0));
}

// A result formatted from a double, then brought to the node's form.
std::string finish(const exprnode *node, const std::string &number) {
  if (!node->needs_conv) {
    if (node->approx) return number;
    const STR r = md0_ic(view(number));
    return text(r);
  }
  if (empty(node->conversion) || node->conversion.data[0] == 'Q') return number;
  STR out = vec1(view(number), view(leading_code(node->conversion)), 0, 0, 0, VEC_OCONV);
  std::string s = text(out);
  release(out);
  return s;
}
std::string from_double(const exprnode *node, double d) {
  return finish(node, text(dtoa(d, kResultDecimals, 1, 1)));
}
std::string full_precision(double d) {
  return text(dtoa(d, 0, 1, 1));
}

// The node's current value made from what its accumulator left pending.
void settle(exprnode *node) {
  if (node->accum == nullptr) return;
  setfnstate &s = *node->accum;
  switch (s.pending) {
  case setfnstate::Pending::None: return;
  case setfnstate::Pending::Double: set_result(node, from_double(node, s.pending_value)); return;
  case setfnstate::Pending::Rows: set_result(node, std::to_string(s.rows)); return;
  case setfnstate::Pending::Count: set_result(node, std::to_string(static_cast<long long>(s.running))); return;
  }
}

// The node's current value as a result: a copy, or nothing when the row
// was only folded in.
STR result_of(exprnode *node, bool fold_only) {
  if (fold_only) return STR{0, nullptr};
  settle(node);
  return owned(node->current);
}

bool plain_number(STR v) {
  for (int32_t i = 0; i < v.length; ++i) {
    const unsigned char c = v.data[i];
    if (!is_digit(c) && c != '-' && c != '+' && !is_mark(c)) return false;
  }
  return true;
}

// The row's value in the form the function compares: a converted copy
// (*made set), or the value itself where it needs no conversion.
STR comparable(const exprnode *node, STR value, bool numbers, bool *made) {
  *made = true;
  if (!numbers) {
    if (node->needs_conv && !empty(node->conversion) && node->conversion.data[0] != 'Q')
      return vec1(value, node->conversion, 0, 0, 0, VEC_ICONV);
  } else if (!node->approx && !empty(node->conversion) && !plain_number(value)) {
    return vec1(value, view(leading_code(node->conversion)), 0, 0, 0, VEC_ICONV);
  }
  *made = false;
  return value.length > 0 ? value : STR{0, nullptr};
}

void add_sum(velmora::query::CompileContext &cx, exprnode *node, setfnstate &s, STR values, bool average) {
  int32_t count = 0;
  double sum = 0;
  std::string exact_sum;
  if (int32_t n = 0; velmora::short_integer(values, &n)) {
    // One short integer sums to itself.
    sum = n;
    count = 1;
  } else {
    int empty_flag = 1;
    STR exact{0, nullptr};
    sum = mv_reduce(values, &empty_flag, MV_SUM, &exact, &count, node->approx, cx.sql_mode);
    exact_sum = text(exact);
  }
  if (count <= 0) return;
  s.values += count;
  const bool first = s.no_rows != 0;
  const bool small = std::fabs(s.running) <= kDoubleSumLimit && std::fabs(sum) <= kDoubleSumLimit;
  if (node->approx || !KQexactmode || (exact_sum.empty() && s.exact.empty() && (first || small))) {
    s.running += sum;
    s.pending_value = average ? s.running / s.values : s.running;
    s.pending = setfnstate::Pending::Double;
  } else {
    const std::string kept = s.exact.empty() ? full_precision(s.running) : s.exact;
    const std::string add = exact_sum.empty() ? full_precision(sum) : exact_sum;
    s.exact = text(STRdecarith(view(kept), view(add), DEC_ADD));
    std::string result = s.exact;
    if (average && s.values != 1) result = text(STRdecarith(view(s.exact), view(std::to_string(s.values)), DEC_DIV));
    set_result(node, finish(node, result));
  }
  s.no_rows = 0;
}

void add_count(setfnstate &s, STR values) {
  s.running += dcount_nonnull(values);
  s.values = static_cast<int32_t>(s.running);
  s.no_rows = 0;
  s.pending = setfnstate::Pending::Count;
}

void add_text_extreme(exprnode *node, setfnstate &s, STR values, bool maximum) {
  settle(node);
  int none = 1;
  const STR e = maximum ? mv_maximum_str(values, &none) : mv_minimum_str(values, &none);
  if (none) return;
  const bool better = s.no_rows != 0 || (maximum ? comp(e, node->current, 0) > 0 : comp(e, node->current, 0) < 0);
  if (!better) return;
  set_result(node, text(e));
  ++s.values;
  s.no_rows = 0;
}

void add_number_extreme(velmora::query::CompileContext &cx, exprnode *node, setfnstate &s, STR values,
                        bool maximum) {
  int empty_flag = 1;
  STR exact{0, nullptr};
  int32_t count = 0;
  const double d = mv_reduce(values, &empty_flag, maximum ? MV_MAXIMUM : MV_MINIMUM, &exact, &count,
                             node->approx, cx.sql_mode);
  if (count <= 0) return;
  const std::string x = text(exact);
  bool better = s.no_rows != 0;
  if (!better) {
    if (!s.exact.empty() || !x.empty()) {
      const std::string a = x.empty() ? full_precision(d) : x;
      const std::string b = s.exact.empty() ? full_precision(s.running) : s.exact;
      const int order = STRnumcmp(view(a), view(b));
      better = maximum ? order > 0 : order < 0;
    } else {
      better = maximum ? d > s.running : d < s.running;
    }
  }
  s.values += count;
  s.no_rows = 0;
  if (!better) return;
  if (!x.empty()) {
    s.exact = x;
    set_result(node, finish(node, x));
  } else {
    s.running = d;
    if (!s.exact.empty()) s.exact = full_precision(d);
    set_result(node, from_double(node, d));
  }
}

void reset(exprnode *node) {
  if (node->accum != nullptr) {
    setfnstate &s = *node->accum;
    FreeRoot(&s.distinct);
    s.~setfnstate();
    new (&s) setfnstate();
  }
  release(node->current);
}

STR accumulate(velmora::query::CompileContext &cx, exprnode *node, STR value, bool fold_only) {
  setfnstate &s = state_of(node);
  if (node->refcount > 0) {
    ++s.calls;
    if (s.calls != node->refcount + 1) return STR{0, nullptr};
    s.calls = 0;
  }
  ++s.rows;
  const int fn = node->set_function;
  if (fn == kCountRows) {
    s.no_rows = 0;
    s.pending = setfnstate::Pending::Rows;
    return result_of(node, fold_only);
  }
  const bool numbers = node->numeric && !(fn == kCount && node->distinct && node->scale == 0);
  const mvcompare_fn cmp = numbers ? compare : comp;
  bool made = false;
  STR v = comparable(node, value, numbers, &made);
  if (node->distinct) {
    int any = 0;
    STR fresh = DistinctValues(cmp, v, &s.distinct, node->scale != 0 && node->right_just ? 1 : 0, &any);
    if (made) release(v);
    if (!any) {
      release(fresh);
      return result_of(node, fold_only);
    }
    v = fresh;
    made = true;
  }
  switch (fn) {
  case kSum:
    add_sum(cx, node, s, v, false);
    break;
  case kAverage:
  case kAve:
    add_sum(cx, node, s, v, true);
    break;
  case kCount: add_count(s, v); break;
  case kMin:
  case kMax:
    if (node->sqltype == TYPE_CHAR || node->sqltype == TYPE_BIT)
      add_text_extreme(node, s, v, fn == kMax);
    else
      add_number_extreme(cx, node, s, v, fn == kMax);
    break;
  default: break;
  }
  if (made) release(v);
  return result_of(node, fold_only);
}

} // namespace

extern "C" {

KQ_EXPORT STR AccumulateSetFunction(exprnode *node, STR value, int mode) {
  auto &cx = velmora::query::compile_context();
  switch (mode) {
  case 1: {
    const bool none = node->accum == nullptr || node->accum->no_rows != 0;
    if (!none) return result_of(node, false);
    if (node->set_function == kCount || node->set_function == kCountRows) return owned(std::string("0"));
    return owned(Sqlnulstr);
  }
  case 2: reset(node); return STR{0, nullptr};
  default:
    return accumulate(cx, node, value, mode == SETFN_FOLD_ONLY);
  }
}

KQ_EXPORT STR DistinctValues(mvcompare_fn cmp, STR value, BTroot *tree, int justification, int *any) {
  std::string out;
  *any = 0;
  int32_t start = 0;
  unsigned char before = 0;
  for (int32_t i = 0; i <= value.length; ++i) {
    if (i < value.length && !is_mark(value.data[i])) continue;
    const STR e{i - start, value.data + start};
    const unsigned char delimiter = before;
    before = i < value.length ? value.data[i] : 0;
    start = i + 1;
    if (e.length == 1 && e.data[0] == SQLNULL_BYTE) continue;
    auto *key = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(e.length > 0 ? e.length : 0)));
    if (e.length > 0) std::memcpy(key, e.data, static_cast<size_t>(e.length));
    int dup = 0;
    InsRoot(cmp, e.length, key, tree, justification, &dup, 0, nullptr);
    if (dup) continue;
    if (*any && delimiter != 0) out += static_cast<char>(delimiter);
    out.append(reinterpret_cast<const char *>(e.data), static_cast<size_t>(e.length > 0 ? e.length : 0));
    *any = 1;
  }
  return *any ? owned(out) : STR{0, nullptr};
}

KQ_EXPORT void FreeSetFunctionState(exprnode *node) {
  if (node == nullptr || node->accum == nullptr) return;
  FreeRoot(&node->accum->distinct);
  node->accum->~setfnstate();
  KQfree(node->accum);
  node->accum = nullptr;
}

} // extern "C"
