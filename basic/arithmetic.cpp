// Arithmetic operators and numeric conversion: add, sub, mul, div, negate,
// abs, mod (and rem, which shares it), modp, quotient, power, int, fix,
// fix2, fflt and real. Each takes its inputs and then its destination slot.
//
// Results keep three worlds apart: 32-bit integers (add and sub while they
// do not overflow, mul of two factors in 0..32767), doubles, and in exact
// numeric mode decimal text from exact decimal arithmetic, stored as a
// string. The integer paths allocate nothing.
#include <cmath>
#include <cstdio>
#include <limits>

#include "number_values.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

namespace velmora::basic {

namespace {

constexpr int kIntMaxMagnitude = 999999999; // int results beyond this are doubles
constexpr int kNudgeSteps = 15;
constexpr double kNudgeStart = 5e-16;

struct Slots {
  vdesc *a, *b, *r;
};
inline Slots two_in() {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  return Slots{a, b, fetch_slot()};
}
inline Slots one_in() {
  vdesc *a = fetch_slot();
  return Slots{a, nullptr, fetch_slot()};
}

bool variant() {
  return (R.opword & 1u) != 0;
}

// Fetches A and then B; false when the result is already stored (SQL null)
// or a deferred fatal error left nothing to store.
bool fetch_two(const Slots &s, Fetch mode, Num &x, Num &y) {
  x = fetch_number(s.a, mode);
  if (x.failed()) return false;
  if (x.is_null()) {
    store_null(s.r);
    return false;
  }
  y = fetch_number(s.b, mode);
  if (y.failed()) return false;
  if (y.is_null()) {
    store_null(s.r);
    return false;
  }
  return true;
}

// Fetches one operand; false when the result is already stored or failed.
bool fetch_one(vdesc *a, vdesc *r, Fetch mode, Num &x) {
  x = fetch_number(a, mode);
  if (x.failed()) return false;
  if (x.is_null()) {
    store_null(r);
    return false;
  }
  return true;
}

void binary(vdesc *a, vdesc *b, vdesc *r, Arith op) {
  Num x, y;
  if (!fetch_two(Slots{a, b, r}, op == Arith::Div ? Fetch::Plain : Fetch::Exact, x, y)) return;
  store_num(r, arith(x, y, op));
}

// The text an exact negation or magnitude starts from: without a plus sign
// (the exact routines would write over it).
STR unsigned_plus(STR t) {
  if (t.length > 0 && t.data[0] == '+') return STR{t.length - 1, t.data + 1};
  return t;
}

void negate_or_abs(bool negate) {
  const Slots s = one_in();
  Num x;
  if (!fetch_one(s.a, s.r, Fetch::Exact, x)) return;
  store_negated(s.r, x, negate);
}

// fix2's decimals and mode: an integer, a double truncated, text parsed; the
// fallback for empty, unassigned and non-numeric operands. False after a
// fatal error (a SQL null or a type without a number) that was deferred.
bool fix2_operand(vdesc *v, int32_t fallback, int32_t &out) {
  switch (v->type) {
  case VD_INTEGER:
    out = v->w0.ival;
    return true;
  case VD_DOUBLE:
    out = to_int32(v->w0.dval);
    return true;
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    out = fallback;
    return true;
  case VD_STRING:
  case VD_SUBREF: {
    STR t{v->w0.len, v->w1.data};
    if (v->type == VD_SUBREF) {
      const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
      t = STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
    }
    if (t.length <= 0) {
      out = fallback;
      return true;
    }
    int32_t iv = 0;
    double dv = 0;
    unsigned char *stop = nullptr;
    const int kind = stfori(t, &iv, &dv, &stop);
    if (stop != nullptr) {
      warning(KQMSG_NOT_NUMERIC);
      out = fallback;
    } else {
      out = kind == 1 ? iv : to_int32(dv);
    }
    return true;
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

} // namespace

void store_negated(vdesc *r, const Num &x, bool negate) {
  if (x.kind == NumKind::Int) {
    if (x.i == std::numeric_limits<int32_t>::min()) return store_double(r, 2147483648.0);
    return store_int(r, negate ? -x.i : (x.i < 0 ? -x.i : x.i));
  }
  if (x.kind == NumKind::Exact && x.exact().length > kExactLength) {
    const STR t = unsigned_plus(x.exact());
    return store_text(r, negate ? STRnegate(t) : STRabs(t));
  }
  store_double(r, negate ? -x.d : std::fabs(x.d));
}

void add_values(vdesc *a, vdesc *b, vdesc *r) {
  if (a->type == VD_INTEGER && b->type == VD_INTEGER) {
    int32_t s = 0;
    if (!__builtin_add_overflow(a->w0.ival, b->w0.ival, &s)) return store_int(r, s);
  } else if (a->type == VD_DOUBLE && b->type == VD_DOUBLE && !KQexactmode) {
    return store_double(r, a->w0.dval + b->w0.dval);
  }
  binary(a, b, r, Arith::Add);
}

void sub_values(vdesc *a, vdesc *b, vdesc *r) {
  if (a->type == VD_INTEGER && b->type == VD_INTEGER) {
    int32_t s = 0;
    if (!__builtin_sub_overflow(a->w0.ival, b->w0.ival, &s)) return store_int(r, s);
  } else if (a->type == VD_DOUBLE && b->type == VD_DOUBLE && !KQexactmode) {
    return store_double(r, a->w0.dval - b->w0.dval);
  }
  binary(a, b, r, Arith::Sub);
}

void mul_values(vdesc *a, vdesc *b, vdesc *r) {
  if (a->type == VD_INTEGER && b->type == VD_INTEGER) {
    const int32_t x = a->w0.ival, y = b->w0.ival;
    if (x >= 0 && x <= kSmallFactor && y >= 0 && y <= kSmallFactor) return store_int(r, x * y);
  } else if (a->type == VD_DOUBLE && b->type == VD_DOUBLE && !KQexactmode) {
    return store_double(r, a->w0.dval * b->w0.dval);
  }
  binary(a, b, r, Arith::Mul);
}

// add A, B -> R
void op_add() {
  const Slots s = two_in();
  add_values(s.a, s.b, s.r);
}

// sub A, B -> R
void op_sub() {
  const Slots s = two_in();
  sub_values(s.a, s.b, s.r);
}

// mul A, B -> R
void op_mul() {
  const Slots s = two_in();
  mul_values(s.a, s.b, s.r);
}

// div A, B -> R: a double; the integer 0 after 40016 for a zero divisor.
void op_div() {
  const Slots s = two_in();
  binary(s.a, s.b, s.r, Arith::Div);
}

// negate A -> R
void op_negate() {
  negate_or_abs(true);
}

// abs A -> R
void op_abs() {
  negate_or_abs(false);
}

// mod A, B -> R (rem shares it): the remainder with the sign of A. A zero
// divisor gives 0 after 40016 for mod and A itself, quietly, for rem.
void op_mod() {
  const Slots s = two_in();
  Num x, y;
  if (!fetch_two(s, Fetch::Exact, x, y)) return;
  if (exact_decision(x, y)) return store_num(s.r, exact_arith(x, y, DEC_MOD));
  const double a = x.value(), b = y.value();
  if (b == 0) {
    if ((R.opword >> 1) == OP_REM) return store_double(s.r, a);
    warning(KQMSG_DIVIDE_BY_ZERO);
    return store_int(s.r, 0);
  }
  const double quotient = a / b, q = std::trunc(quotient);
  if (near_one(quotient - q, variant())) return store_int(s.r, 0);
  store_double(s.r, a - q * b);
}

// modp A, B -> R: the remainder with the sign of B (of A when exact).
void op_modp() {
  const Slots s = two_in();
  Num x, y;
  if (!fetch_two(s, Fetch::Exact, x, y)) return;
  if (exact_decision(x, y)) return store_num(s.r, exact_arith(x, y, DEC_MOD));
  const double a = x.value(), b = y.value();
  double r;
  if (a == 0 || b == 0)
    r = a;
  else if ((a < 0 && 0 < b && -a < b) || (b < 0 && 0 < a && a < -b))
    r = a + b;
  else
    r = a - std::floor(a / b) * b;
  // A remainder just below an integer is that integer.
  const double q = std::trunc(r);
  if (near_one(r - q, variant())) return store_int(s.r, to_int32(q + 1));
  store_double(s.r, r);
}

// quotient A, B -> R: the integer part of A / B as a double.
void op_quotient() {
  const Slots s = two_in();
  Num x, y;
  if (!fetch_two(s, Fetch::Plain, x, y)) return;
  const double a = x.value(), b = y.value();
  if (b == 0) {
    warning(KQMSG_DIVIDE_BY_ZERO);
    return store_int(s.r, 0);
  }
  const double quotient = a / b;
  double q = std::trunc(quotient);
  if (near_one(quotient - q, variant()) && b < a - q * b) q += 1;
  store_double(s.r, q);
}

// power A, B -> R: A raised to B. A range error (overflow) gives 0 after
// 40041, a domain error 1 for 0^0, else 0 after 40043 or, for a negative
// base, 40044 and the power of its magnitude; an underflow to 0 gives 40042.
void op_power() {
  const Slots s = two_in();
  Num x, y;
  if (!fetch_two(s, Fetch::Plain, x, y)) return;
  const double a = x.value(), b = y.value();
  const double p = std::pow(a, b);
  double result = p;
  if (std::isinf(p) && std::isfinite(a) && std::isfinite(b)) {
    warning(KQMSG_POWER_RANGE);
    result = 0.0;
  } else if (std::isnan(p) && !std::isnan(a) && !std::isnan(b)) {
    if (a == 0 && b == 0) {
      result = 1.0;
    } else if (a >= 0) {
      warning(KQMSG_POWER_DOMAIN);
      result = 0.0;
    } else {
      warning(KQMSG_POWER_NEGATIVE_BASE);
      result = std::pow(-a, b);
    }
  } else if (a != 0 && p == 0) {
    warning(KQMSG_POWER_UNDERFLOW);
    result = 0.0;
  }
  store_double(s.r, result);
}

// int A -> R: A truncated toward zero after a nudge away from zero that
// absorbs the last bits of a double (scaled by the magnitude under the
// plain word, by PRECISION under the variant word); an integer within
// nine digits, a double beyond.
void op_int() {
  const Slots s = one_in();
  Num x;
  if (!fetch_one(s.a, s.r, Fetch::Plain, x)) return;
  if (x.kind == NumKind::Int) return store_int(s.r, x.i);
  double d = x.d;
  if (d == 0) return store_int(s.r, 0);
  double e;
  if (variant()) {
    e = 5 * std::pow(10.0, -1 - basic_precision());
  } else {
    e = kNudgeStart;
    double t = std::fabs(d);
    for (int k = 0; t >= 1 && k < kNudgeSteps; ++k) {
      e *= 10;
      t /= 10;
    }
  }
  d = d > 0 ? d + e : d - e;
  const double whole = std::trunc(d);
  if (std::fabs(whole) <= kIntMaxMagnitude) return store_int(s.r, static_cast<int32_t>(whole));
  store_double(s.r, whole);
}

// fix A -> R: A as text rounded to PRECISION decimals.
void op_fix() {
  const Slots s = one_in();
  Num x;
  if (!fetch_one(s.a, s.r, Fetch::Plain, x)) return;
  store_text(s.r, dtoa(x.value(), basic_precision(), 1, 1));
}

// fix2 A, P, M -> R: A as text with P decimals (PRECISION for 0 or less),
// rounded when M is 0, else truncated.
void op_fix2() {
  vdesc *a = fetch_slot();
  vdesc *p = fetch_slot();
  vdesc *m = fetch_slot();
  vdesc *r = fetch_slot();
  const Num x = fetch_number(a, Fetch::Plain);
  if (x.failed()) return;
  int32_t decimals = 0, mode = 0;
  if (!fix2_operand(p, basic_precision(), decimals) || !fix2_operand(m, 0, mode)) return;
  if (x.is_null()) return store_null(r);
  if (decimals <= 0) decimals = basic_precision();
  store_text(r, dtoa(x.value(), decimals, mode == 0 ? 1 : 0, 1));
}

// fflt A -> R: A formatted with "%.13G".
void op_fflt() {
  const Slots s = one_in();
  Num x;
  if (!fetch_one(s.a, s.r, Fetch::Plain, x)) return;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.13G", x.value());
  store_text(s.r, STR{n, reinterpret_cast<unsigned char *>(buf)});
}

// real A -> R: A as a double.
void op_real() {
  const Slots s = one_in();
  Num x;
  if (!fetch_one(s.a, s.r, Fetch::Plain, x)) return;
  store_double(s.r, x.value());
}

} // namespace velmora::basic
