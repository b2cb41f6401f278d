// The numeric operand fetch of the number families, their stores, the
// defined conversion of a double to a 32-bit integer, the tolerance tests,
// and the arithmetic of two fetched numbers (integer, exact and double
// paths) that the operators and the vector arithmetic share.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "number_values.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

namespace velmora::basic {

namespace {

Num int_num(int32_t v) {
  Num n;
  n.kind = NumKind::Int;
  n.i = v;
  return n;
}

Num double_num(double v) {
  Num n;
  n.kind = NumKind::Double;
  n.d = v;
  return n;
}

// The decimal text of an integer taking part in exact arithmetic.
struct IntText {
  // The longest value, -2147483648, takes 11 characters, so 12 bytes always suffice. The text has
  // no NUL and points into this buffer, so it is good only while the object stands where it was
  // built.
  char buf[12];
  STR text{0, nullptr};
  explicit IntText(int32_t v) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text = STR{static_cast<int32_t>(r.ptr - buf), reinterpret_cast<unsigned char *>(buf)};
  }
};

bool long_exact(const Num &n) {
  return n.kind == NumKind::Exact && n.exact().length > kExactLength;
}

// Two factors at the limit give 32767 * 32767 = 1073676289, which still fits 32 bits, so the
// product needs no overflow check.
bool small_factor(int32_t v) {
  return v >= 0 && v <= kSmallFactor;
}

} // namespace

Num exact_arith(const Num &a, const Num &b, int operation) {
  IntText ia(a.i), ib(b.i);
  const STR ta = a.kind == NumKind::Int ? ia.text : a.exact();
  const STR tb = b.kind == NumKind::Int ? ib.text : b.exact();
  Num r;
  r.kind = NumKind::Exact;
  // Only the text is set; d stays 0, so the result has to be read through exact(), not value().
  r.ext = STRdecarith(ta, tb, operation);
  return r;
}

// One long form is enough: a 15-character exact form and the integer 1 go the exact way, while two
// 14-character forms are added as doubles.
bool exact_decision(const Num &a, const Num &b) {
  return KQexactmode && a.kind != NumKind::Double && b.kind != NumKind::Double && (long_exact(a) || long_exact(b));
}

int32_t to_int32(double d) {
  // In range (NaN fails both tests): truncation toward zero is defined.
  if (d >= -2147483648.0 && d < 2147483648.0) return static_cast<int32_t>(d);
  // A value such as -2147483648.5 also lands here and gets the same answer truncation would give.
  return std::numeric_limits<int32_t>::min();
}

Num number_from_text(STR text, Fetch mode) {
  if (text.length <= 0) return int_num(0);
  int32_t iv = 0;
  double dv = 0;
  STR exact{0, nullptr};
  unsigned char *stop = nullptr;
  const int kind = mode == Fetch::Exact && KQexactmode ? stfori_exact(text, &iv, &dv, &exact, &stop)
                                                       : stfori(text, &iv, &dv, &stop);
  // A set stop pointer rejects the whole text: whatever iv, dv or exact received is dropped for
  // the integer 0.
  if (stop != nullptr) {
    warning(KQMSG_NOT_NUMERIC);
    return int_num(0);
  }
  if (kind == 1) return int_num(iv);
  Num n = double_num(dv);
  // d keeps the double beside the exact form, because arith falls back on value() when the exact
  // path is not taken.
  if (exact.length > 0) {
    n.kind = NumKind::Exact;
    n.ext = exact;
  }
  return n;
}

Num fetch_number(vdesc *v, Fetch mode) {
  switch (v->type) {
  case VD_INTEGER:
    return int_num(v->w0.ival);
  case VD_DOUBLE: {
    Num n = double_num(v->w0.dval);
    if (mode == Fetch::Exact && KQexactmode) {
      const STR t = dtoa_arith(n.d, basic_precision(), 1, 1);
      // The form is copied into the number because fetching a second double would overwrite the
      // first one's text. A form over 31 characters does not fit, and the number stays a plain
      // Double.
      if (t.length > 0 && t.length <= static_cast<int32_t>(sizeof n.own)) {
        std::memcpy(n.own, t.data, static_cast<size_t>(t.length));
        n.own_len = static_cast<uint8_t>(t.length);
        n.kind = NumKind::Exact;
      }
    }
    return n;
  }
  case VD_STRING:
    return number_from_text(STR{v->w0.len, v->w1.data}, mode);
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return int_num(0);
  case VD_SUBREF: {
    const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
    return number_from_text(
        STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))},
        mode);
  }
  case VD_SQLNULL: {
    Num n;
    n.kind = NumKind::Null;
    return n;
  }
  default: {
    // A deferred fatal error returns here, and Failed tells the caller to store nothing.
    fatal(KQMSG_BAD_TYPE);
    Num n;
    n.kind = NumKind::Failed;
    return n;
  }
  }
}

void store_text(vdesc *r, STR text) {
  // Copied before the destination lets its buffer go: the text may be the
  // destination's own.
  const int32_t n = text.length > 0 ? text.length : 0;
  auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  if (copy == nullptr) fatal_error(85460);
  if (n > 0) std::memcpy(copy, text.data, static_cast<size_t>(n));
  rel_var(r);
  str_store(STR{n, copy}, r, 1);
  r->imark = 1;
}

// The old content is released first, so unlike store_text this must not be given the buffer r
// already holds.
void store_adopt(vdesc *r, STR text) {
  rel_var(r);
  str_store(text, r, 1);
  r->imark = 1;
}

void store_null(vdesc *r) {
  if (r->type == VD_SQLNULL) return;
  rel_var(r);
  r->type = VD_SQLNULL;
  r->imark = 1;
  r->flag = 0;
}

void store_num(vdesc *r, const Num &n) {
  switch (n.kind) {
  case NumKind::Int:
    return store_int(r, n.i);
  case NumKind::Exact:
    // The text may lie inside n or in a result area that is reused, so the destination needs its
    // own copy.
    return store_text(r, n.exact());
  case NumKind::Double:
    return store_double(r, n.d);
  case NumKind::Null:
    return store_null(r);
  case NumKind::Failed:
    return;
  }
}

bool near_one(double fraction, bool variant) {
  if (fraction < 0) return false; // 1 - f above 1 is never near
  const double g = 1.0 - fraction;
  // With precision 4 the limit is 0.0001: 0.99995 leaves 0.00005 and is near, 0.9998 leaves 0.0002
  // and is not.
  if (variant) return g < std::pow(10.0, -basic_precision());
  return exponent_word(g) < conv_settings().wide0;
}

bool negligible(double difference) {
  // Exact equality is settled first, so equal values are negligible whatever the tolerance is set
  // to.
  return difference == 0 || exponent_word(difference) < conv_settings().wide0;
}

Num arith(const Num &a, const Num &b, Arith op) {
  const bool ints = a.kind == NumKind::Int && b.kind == NumKind::Int;
  const bool no_double = a.kind != NumKind::Double && b.kind != NumKind::Double;
  switch (op) {
  case Arith::Add:
  case Arith::Sub: {
    if (ints) {
      int32_t s = 0;
      const bool over =
          op == Arith::Add ? __builtin_add_overflow(a.i, b.i, &s) : __builtin_sub_overflow(a.i, b.i, &s);
      if (!over) return int_num(s);
      // A double holds the sum or difference of two 32-bit integers exactly: 2147483647 + 1
      // becomes the double 2147483648.
      const double x = a.i, y = b.i;
      return double_num(op == Arith::Add ? x + y : x - y);
    }
    if (exact_decision(a, b)) return exact_arith(a, b, op == Arith::Add ? DEC_ADD : DEC_SUB);
    return double_num(op == Arith::Add ? a.value() + b.value() : a.value() - b.value());
  }
  case Arith::Mul:
    if (ints && small_factor(a.i) && small_factor(b.i)) return int_num(a.i * b.i);
    // Unlike add and subtract, an exact form of whatever length is enough here, and so are two
    // integers outside the small range: in exact mode -1 * 3 gives an Exact, otherwise the double
    // -3.
    if (KQexactmode && no_double && (ints || a.kind == NumKind::Exact || b.kind == NumKind::Exact))
      return exact_arith(a, b, DEC_MUL);
    return double_num(a.value() * b.value());
  case Arith::Div:
    // The test uses the double value, so an integer 0 and a double 0 both warn and give the
    // integer 0. Other quotients are Doubles, even 6 / 3.
    if (b.value() == 0.0) {
      warning(KQMSG_DIVIDE_BY_ZERO);
      return int_num(0);
    }
    return double_num(a.value() / b.value());
  }
  return int_num(0);
}

} // namespace velmora::basic
