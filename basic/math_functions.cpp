// Bit and mathematical functions: bitand, bitor, bitxor, bitnot, bitset,
// bitreset, bittest on 32-bit integers; sin, cos, tan, asin, acos, atan,
// sinh, cosh, tanh (degrees under the plain word, radians under the
// variant word), exp, ln and sqrt on doubles. Operands come through the
// numeric operand fetch without exact forms; a double that must be an
// integer goes through to_int32. Out-of-domain arguments warn and give a
// substitute (0, or for sqrt the negated root of the magnitude).
#include <cmath>
#include <numbers>

#include "number_values.h"
#include "velmora/errors.h"

namespace velmora::basic {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTrigLimit = 1e17; // larger arguments have no precise value

// The numbers of a function of x and n; false when the result is already
// the SQL null value or a deferred fatal error left nothing to store.
bool fetch_xn(vdesc *xs, vdesc *ns, vdesc *r, int32_t &x, int32_t &n) {
  const Num a = fetch_number(xs, Fetch::Plain);
  if (a.failed()) return false;
  if (a.is_null()) {
    store_null(r);
    return false;
  }
  const Num b = fetch_number(ns, Fetch::Plain);
  if (b.failed()) return false;
  if (b.is_null()) {
    store_null(r);
    return false;
  }
  x = a.kind == NumKind::Int ? a.i : to_int32(a.d);
  n = b.kind == NumKind::Int ? b.i : to_int32(b.d);
  return true;
}

template <typename F> void bit_function(F f) {
  vdesc *xs = fetch_slot();
  vdesc *ns = fetch_slot();
  vdesc *r = fetch_slot();
  int32_t x = 0, n = 0;
  if (!fetch_xn(xs, ns, r, x, n)) return;
  store_int(r, static_cast<int32_t>(f(static_cast<uint32_t>(x), n)));
}

uint32_t bit(int32_t n) {
  return 1u << (static_cast<uint32_t>(n) & 31u);
}

bool radians() {
  return (R.opword & 1u) != 0;
}
double to_radians(double x) {
  return radians() ? x : x / 180 * kPi;
}
double to_degrees(double r) {
  return radians() ? r : r / kPi * 180;
}

// A function of one double: fetch it, compute, store the double.
template <typename F> void math_function(F f) {
  vdesc *xs = fetch_slot();
  vdesc *r = fetch_slot();
  const Num x = fetch_number(xs, Fetch::Plain);
  if (x.failed()) return;
  if (x.is_null()) return store_null(r);
  store_double(r, f(x.value()));
}

double warned(int msgno, double substitute) {
  warning(msgno);
  return substitute;
}

} // namespace

// bitand X, N -> R (and bitor, bitxor): bit by bit.
void op_bitand() {
  bit_function([](uint32_t x, int32_t n) { return x & static_cast<uint32_t>(n); });
}
void op_bitor() {
  bit_function([](uint32_t x, int32_t n) { return x | static_cast<uint32_t>(n); });
}
void op_bitxor() {
  bit_function([](uint32_t x, int32_t n) { return x ^ static_cast<uint32_t>(n); });
}
// bitnot X, N -> R: every bit inverted for a negative N, else bit N.
void op_bitnot() {
  bit_function([](uint32_t x, int32_t n) { return n < 0 ? ~x : x ^ bit(n); });
}
// bitset X, N -> R (bitreset, bittest): bit N (modulo 32) set, cleared, tested.
void op_bitset() {
  bit_function([](uint32_t x, int32_t n) { return x | bit(n); });
}
void op_bitreset() {
  bit_function([](uint32_t x, int32_t n) { return x & ~bit(n); });
}
void op_bittest() {
  bit_function([](uint32_t x, int32_t n) { return (x & bit(n)) != 0 ? 1u : 0u; });
}

// sin X -> R: 0 after 40048 beyond 1e17 in the argument's unit.
void op_sin() {
  math_function([](double x) {
    return std::fabs(x) > kTrigLimit ? warned(KQMSG_SIN_RANGE, 0) : std::sin(to_radians(x));
  });
}
// cos X -> R: 0 after 40049 beyond 1e17 in the argument's unit.
void op_cos() {
  math_function([](double x) {
    return std::fabs(x) > kTrigLimit ? warned(KQMSG_COS_RANGE, 0) : std::cos(to_radians(x));
  });
}
// tan X -> R: 0 after 40051 at an odd multiple of a right angle, after
// 40050 beyond 1e17 radians.
void op_tan() {
  math_function([](double x) {
    const double rad = to_radians(x);
    const double quarters = rad / (kPi / 2);
    const double q = std::trunc(quarters);
    if (quarters - q == 0 && std::fmod(q, 2) != 0) return warned(KQMSG_TAN_RIGHT_ANGLE, 0);
    if (std::fabs(rad) > kTrigLimit) return warned(KQMSG_TAN_RANGE, 0);
    return std::tan(rad);
  });
}
// asin X -> R (acos): 0 after 40054 (40055) beyond a magnitude of 1.
void op_asin() {
  math_function([](double x) { return std::fabs(x) <= 1 ? to_degrees(std::asin(x)) : warned(KQMSG_ASIN_RANGE, 0); });
}
void op_acos() {
  math_function([](double x) { return std::fabs(x) <= 1 ? to_degrees(std::acos(x)) : warned(KQMSG_ACOS_RANGE, 0); });
}
// atan X -> R
void op_atan() {
  math_function([](double x) { return to_degrees(std::atan(x)); });
}
// sinh X -> R (cosh, tanh): of the argument in radians, converted from
// degrees under the plain word.
void op_sinh() {
  math_function([](double x) { return std::sinh(to_radians(x)); });
}
void op_cosh() {
  math_function([](double x) { return std::cosh(to_radians(x)); });
}
void op_tanh() {
  math_function([](double x) { return std::tanh(to_radians(x)); });
}
// exp X -> R: 0 after 40041 on overflow, 0 after 40042 when the result is 0.
void op_exp() {
  math_function([](double x) {
    const double e = std::exp(x);
    if (std::isinf(e) && std::isfinite(x)) return warned(KQMSG_POWER_RANGE, 0);
    if (e == 0) return warned(KQMSG_POWER_UNDERFLOW, 0);
    return e;
  });
}
// ln X -> R: 0 after 40045 for 0, after 40046 for a negative argument.
void op_ln() {
  math_function([](double x) {
    if (x > 0) return std::log(x);
    return x == 0 ? warned(KQMSG_LOG_ZERO, 0) : warned(KQMSG_LOG_NEGATIVE, 0);
  });
}
// sqrt X -> R: a negative argument gives 40047 and the negated root of its
// magnitude.
void op_sqrt() {
  math_function([](double x) { return x >= 0 ? std::sqrt(x) : warned(KQMSG_SQRT_NEGATIVE, -std::sqrt(-x)); });
}

} // namespace velmora::basic
