// Reductions of a dynamic array: sum, count, minimum and maximum of its
// numeric elements, and the text-order minimum and maximum.
//
// The sum stays a 32-bit integer while the values allow, moves to a double
// when an integer limit is reached, and in exact-numeric mode moves on to
// exact decimal text once a double would lose digits.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "velmora/dynarray.h"
#include "velmora/kqmsg.h"
#include "velmora/numbers.h"

namespace velmora::reduce {
namespace {

// Where a sum changes form; the limits are part of the reductions' results
// (they decide when a total stops being a 32-bit integer, and when a double
// total becomes exact text in exact-numeric mode), so they stay as they are.
// An integer total stays an integer while it and the element are below this.
constexpr int32_t kIntLimit = 1073741823;
// A double total becomes exact text from this magnitude on when the value
// added carries exact digits (15 digits: a double still holds it exactly).
constexpr double kExactLimit = 499999999999999.0;
// ...and from this magnitude on when an integer is added to a double total.
constexpr double kIntoDoubleLimit = 999997852516352.0;
constexpr unsigned char kSplitFrom = 0xF7;

// Walks the elements of an array split at bytes of 0xF7 and above.
template <typename F> void each_element(STR array, F &&f) {
  if (array.length <= 0 || array.data == nullptr) return;
  const unsigned char *p = array.data, *end = array.data + array.length;
  while (true) {
    const unsigned char *e = p;
    while (e < end && *e < kSplitFrom)
      ++e;
    if (!f(STR{static_cast<int32_t>(e - p), const_cast<unsigned char *>(p)})) return;
    if (e >= end) return;
    p = e + 1;
  }
}

bool is_sql_null(STR e) {
  return e.length == 1 && e.data[0] == SQLNUL[0];
}

// The exact text of the running total, kept for the process.
std::vector<unsigned char> &exact_buffer() {
  static std::vector<unsigned char> b;
  return b;
}

STR keep_exact(STR s) {
  auto &b = exact_buffer();
  b.assign(s.data, s.data + std::max(s.length, 0));
  return STR{static_cast<int32_t>(b.size()), b.data()};
}

// The integer text of an integral double.
STR double_text(double d) {
  return dtoa(d, 0, 1, 1);
}

enum class Form { None, Int, Double, Exact };

struct Accumulator {
  Form form = Form::None;
  int32_t i = 0;
  double d = 0;
  STR exact{0, nullptr};
  double as_double() const {
    if (form == Form::Int) return i;
    if (form == Form::Exact) return stf(exact, nullptr);
    return d;
  }
};

// One element's value: its integer, double and (for long integers) exact text.
struct Value {
  bool is_int;
  int32_t i;
  double d;
  STR exact;
  double as_double() const { return is_int ? i : d; }
  STR text() const { return exact.length > 0 ? exact : is_int ? kqitoa(i) : double_text(d); }
};

int message_for(int op) {
  switch (op) {
  case MV_MAXIMUM:
    return KQMSG_WORD_MAXIMUM;
  case MV_MINIMUM:
    return KQMSG_WORD_MINIMUM;
  case MV_AVERAGE:
    return KQMSG_WORD_AVERAGE;
  default:
    return KQMSG_WORD_SUM;
  }
}

void sum_into(Accumulator &acc, const Value &v, bool exact_ok) {
  if (acc.form == Form::Int && v.is_int && std::abs(acc.i) < kIntLimit && std::abs(v.i) < kIntLimit) {
    acc.i += v.i;
    return;
  }
  const bool integral = v.is_int || v.exact.length > 0 || v.d == std::floor(v.d);
  if (acc.form == Form::Exact) {
    if (integral) {
      acc.exact = keep_exact(STRdecarith(acc.exact, v.text(), DEC_ADD));
      return;
    }
    acc.d = acc.as_double();
    acc.form = Form::Double;
  }
  const double total = acc.as_double();
  const bool total_integral = total == std::floor(total);
  const double limit = v.exact.length > 0 ? kExactLimit : kIntoDoubleLimit;
  if (exact_ok && integral && total_integral &&
      (v.exact.length > 0 || std::fabs(total) >= limit || std::fabs(v.as_double()) >= limit)) {
    STR t = acc.form == Form::Int ? kqitoa(acc.i) : double_text(total);
    acc.exact = keep_exact(t);
    acc.exact = keep_exact(STRdecarith(acc.exact, v.text(), DEC_ADD));
    acc.form = Form::Exact;
    return;
  }
  acc.d = total + v.as_double();
  acc.form = Form::Double;
}

void extreme_into(Accumulator &acc, const Value &v, bool maximum, bool exact_ok) {
  int c;
  if (acc.form == Form::Exact || (exact_ok && v.exact.length > 0)) {
    STR cur = acc.form == Form::Exact ? acc.exact
              : acc.form == Form::Int ? kqitoa(acc.i)
                                      : double_text(acc.d);
    if (acc.form == Form::Double && acc.d != std::floor(acc.d)) {
      c = v.as_double() < acc.d ? -1 : v.as_double() > acc.d;
    } else {
      c = STRnumcmp(v.text(), cur);
      if (acc.form != Form::Exact) acc.exact = keep_exact(cur), acc.form = Form::Exact;
    }
    if ((maximum && c > 0) || (!maximum && c < 0)) acc.exact = keep_exact(v.text());
    return;
  }
  if (acc.form == Form::Int && v.is_int) {
    if ((maximum && v.i > acc.i) || (!maximum && v.i < acc.i)) acc.i = v.i;
    return;
  }
  double cur = acc.as_double(), x = v.as_double();
  if ((maximum && x > cur) || (!maximum && x < cur)) {
    acc.form = v.is_int ? Form::Int : Form::Double;
    acc.i = v.i;
    acc.d = v.d;
  }
}

int numeric_extreme(STR array, int32_t *ivalue, double *dvalue, int *empty, int sqlmode, bool maximum) {
  bool any = false, all_int = true;
  int32_t best_i = 0;
  double best_d = 0;
  each_element(array, [&](STR e) {
    if (is_sql_null(e)) return true;
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    int is_int = stfori(e, &iv, &dv, &stop);
    if (stop != nullptr) {
      if (sqlmode) {
        printmsg(maximum ? KQMSG_WORD_MAXIMUM : KQMSG_WORD_MINIMUM);
        return false;
      }
      is_int = 1;
      iv = 0;
    }
    const double x = is_int ? iv : dv;
    if (!any) {
      any = true;
      all_int = is_int;
      best_i = iv;
      best_d = x;
      return true;
    }
    if ((maximum && x > best_d) || (!maximum && x < best_d)) {
      best_d = x;
      best_i = iv;
    }
    all_int = all_int && is_int;
    return true;
  });
  if (any && empty) *empty = 0;
  if (ivalue) *ivalue = all_int ? best_i : 0;
  if (dvalue) *dvalue = best_d;
  return any && all_int ? 1 : 0;
}

STR text_extreme(STR array, int *empty, bool maximum) {
  STR best{0, nullptr};
  bool any = false;
  each_element(array, [&](STR e) {
    if (is_sql_null(e)) return true;
    if (!any || (maximum ? comp(e, best, 0) > 0 : comp(e, best, 0) < 0)) best = e;
    any = true;
    return true;
  });
  if (any && empty) *empty = 0;
  return best;
}

} // namespace
} // namespace velmora::reduce

using namespace velmora::reduce;

extern "C" {

KQ_EXPORT double mv_reduce(STR array, int *empty, int operation, STR *exact, int32_t *count, int double_only,
                           int sqlmode) {
  Accumulator acc;
  int32_t taken = 0;
  const bool exact_ok = KQexactmode && !double_only;
  if (exact) *exact = STR{0, nullptr};
  each_element(array, [&](STR e) {
    if (is_sql_null(e)) return true;
    Value v{true, 0, 0, STR{0, nullptr}};
    unsigned char *stop = nullptr;
    v.is_int = stfori_exact(e, &v.i, &v.d, &v.exact, &stop) != 0;
    if (stop != nullptr) {
      if (sqlmode) {
        printmsg(message_for(operation));
        return false;
      }
      v = Value{true, 0, 0, STR{0, nullptr}};
    }
    if (!exact_ok) v.exact = STR{0, nullptr};
    ++taken;
    if (empty) *empty = 0;
    if (operation == MV_COUNT) return true;
    if (acc.form == Form::None) {
      if (v.exact.length > 0) {
        acc.form = Form::Exact;
        acc.exact = keep_exact(v.exact);
      } else {
        acc.form = v.is_int ? Form::Int : Form::Double;
        acc.i = v.i;
        acc.d = v.d;
      }
      return true;
    }
    if (operation == MV_MINIMUM || operation == MV_MAXIMUM)
      extreme_into(acc, v, operation == MV_MAXIMUM, exact_ok);
    else
      sum_into(acc, v, exact_ok);
    return true;
  });
  if (count) *count = taken;
  if (operation == MV_COUNT) return taken;
  if (acc.form == Form::Exact) {
    if (exact) *exact = acc.exact;
    return 0.0;
  }
  return acc.as_double();
}

KQ_EXPORT int mv_minimum(STR array, int32_t *ivalue, double *dvalue, int *empty, int sqlmode) {
  return numeric_extreme(array, ivalue, dvalue, empty, sqlmode, false);
}

KQ_EXPORT int mv_maximum(STR array, int32_t *ivalue, double *dvalue, int *empty, int sqlmode) {
  return numeric_extreme(array, ivalue, dvalue, empty, sqlmode, true);
}

KQ_EXPORT STR mv_minimum_str(STR array, int *empty) {
  return text_extreme(array, empty, false);
}

KQ_EXPORT STR mv_maximum_str(STR array, int *empty) {
  return text_extreme(array, empty, true);
}
}
