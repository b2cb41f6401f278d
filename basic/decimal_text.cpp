// SADD, SSUB, SMUL, SDIV and SCMP: exact arithmetic on numbers written as
// decimal text, of any length. Operands are parsed by STRnumparse (the
// variant word of the four operations first cuts their fractions to
// PRECISION) into a sign, a digit string and a count of fraction digits;
// the operations work on the digit strings and write the result with the
// decimal separator in force (the locale's when its numeric category is on,
// else the first byte of the number conventions' decimal point).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dyn_handlers.h"
#include "string_frame.h"
#include "velmora/conv.h"
#include "velmora/fmtmask.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace velmora::basic {
namespace {

// STRnumparse: warn about a text that is not a number.
constexpr int kParseWarn = 1;
// SDIV's fraction digits when its precision operand is negative.
constexpr int32_t kDefaultQuotientDigits = 14;

std::string separator() {
  if (nls_category_in_force(LocaleCategory::Numeric)) return std::string(number_decimal_separator());
  if (nlsconv.decimal_point != nullptr && nlsconv.decimal_point[0] != '\0') return std::string(1, nlsconv.decimal_point[0]);
  return ".";
}

// A number as a digit string (most significant first, no separator, no
// leading zeros; "" for zero) scaled by 10 to the power -frac.
struct Decimal {
  bool negative = false;
  std::string digits;
  int32_t frac = 0;
};

std::string strip_leading(std::string s) {
  const size_t k = s.find_first_not_of('0');
  return k == std::string::npos ? std::string() : s.substr(k);
}

Decimal parse(const StringOperand &t, bool cut, const std::string &sep) {
  int negative = 0;
  int32_t frac = 0;
  const STR d = STRnumparse(t.str(), &negative, &frac, kParseWarn | (cut ? NUMPARSE_PRECISION : 0));
  std::string text(view(d));
  if (frac > 0) text.erase(text.size() - static_cast<size_t>(frac) - sep.size(), sep.size());
  return Decimal{negative != 0, strip_leading(text), frac};
}

// -1, 0 or 1 as |a| is below, equal to or above |b|.
int compare_magnitudes(const Decimal &a, const Decimal &b) {
  const int32_t ia = static_cast<int32_t>(a.digits.size()) - a.frac, ib = static_cast<int32_t>(b.digits.size()) - b.frac;
  const int32_t fa = a.frac, fb = b.frac;
  // Compare with both padded to the same integer and fraction lengths.
  const int32_t ints = std::max({ia, ib, 0}), fracs = std::max(fa, fb);
  auto digit = [&](const Decimal &x, int32_t xi, int32_t k) { // k counts from the leftmost padded column
    const int32_t at = k - (ints - xi);
    return at >= 0 && at < static_cast<int32_t>(x.digits.size()) ? x.digits[static_cast<size_t>(at)] : '0';
  };
  for (int32_t k = 0; k < ints + fracs; ++k) {
    const char x = digit(a, ia, k), y = digit(b, ib, k);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Both digit strings with the same number of fraction digits.
void align(const Decimal &a, const Decimal &b, std::string *x, std::string *y, int32_t *frac) {
  *frac = std::max(a.frac, b.frac);
  *x = a.digits + std::string(static_cast<size_t>(*frac - a.frac), '0');
  *y = b.digits + std::string(static_cast<size_t>(*frac - b.frac), '0');
}

std::string add_digits(const std::string &x, const std::string &y) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < std::max(x.size(), y.size()) || carry; ++i) {
    const int s = (i < x.size() ? x[x.size() - 1 - i] - '0' : 0) + (i < y.size() ? y[y.size() - 1 - i] - '0' : 0) + carry;
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// x - y for x >= y.
std::string subtract_digits(const std::string &x, const std::string &y) {
  std::string out = x;
  int borrow = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t at = out.size() - 1 - i;
    int d = out[at] - '0' - borrow - (i < y.size() ? y[y.size() - 1 - i] - '0' : 0);
    borrow = d < 0;
    if (d < 0) d += 10;
    out[at] = static_cast<char>('0' + d);
  }
  return strip_leading(out);
}

Decimal add(const Decimal &a, const Decimal &b) {
  std::string x, y;
  Decimal r;
  align(a, b, &x, &y, &r.frac);
  if (a.negative == b.negative) {
    r.digits = strip_leading(add_digits(x, y));
    r.negative = a.negative;
    return r;
  }
  const int c = compare_magnitudes(a, b);
  r.digits = c >= 0 ? subtract_digits(x, y) : subtract_digits(y, x);
  r.negative = c > 0 ? a.negative : b.negative;
  return r;
}

Decimal multiply(const Decimal &a, const Decimal &b) {
  Decimal r;
  r.frac = a.frac + b.frac;
  r.negative = a.negative != b.negative;
  if (a.digits.empty() || b.digits.empty()) return r;
  std::vector<int> columns(a.digits.size() + b.digits.size(), 0);
  for (size_t i = 0; i < a.digits.size(); ++i)
    for (size_t j = 0; j < b.digits.size(); ++j)
      columns[i + j + 1] += (a.digits[i] - '0') * (b.digits[j] - '0');
  std::string out(columns.size(), '0');
  int carry = 0;
  for (size_t k = columns.size(); k-- > 0;) {
    const int s = columns[k] + carry;
    out[k] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  r.digits = strip_leading(out);
  return r;
}

// The quotient truncated to `digits` fraction digits.
Decimal divide(const Decimal &a, const Decimal &b, int32_t digits) {
  // floor(a_int * 10^(digits + fb) / (b_int * 10^fa))
  const std::string num = a.digits + std::string(static_cast<size_t>(digits + b.frac), '0');
  const std::string den = b.digits + std::string(static_cast<size_t>(a.frac), '0');
  std::string q, rest;
  for (char c : num) {
    rest = strip_leading(rest + c);
    int d = 0;
    while (compare_magnitudes(Decimal{false, rest, 0}, Decimal{false, den, 0}) >= 0) {
      rest = subtract_digits(rest, den);
      ++d;
    }
    q.push_back(static_cast<char>('0' + d));
  }
  Decimal r;
  r.digits = strip_leading(q);
  r.frac = digits;
  r.negative = a.negative != b.negative;
  return r;
}

// The normal form: no leading zeros but one before the separator, no
// trailing fraction zeros, zero as 0.
std::string written(Decimal d, const std::string &sep) {
  while (d.frac > 0 && !d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    --d.frac;
  }
  if (d.digits.empty()) return "0";
  std::string ints, fracs;
  if (static_cast<int32_t>(d.digits.size()) > d.frac) {
    ints = d.digits.substr(0, d.digits.size() - static_cast<size_t>(d.frac));
    fracs = d.digits.substr(ints.size());
  } else {
    ints = "0";
    fracs = std::string(static_cast<size_t>(d.frac) - d.digits.size(), '0') + d.digits;
  }
  return (d.negative ? "-" : "") + ints + (fracs.empty() ? "" : sep + fracs);
}

// The variant word's cut of a written result to PRECISION fraction
// digits, without normalising again.
std::string cut_fraction(std::string text, const std::string &sep) {
  const size_t at = text.find(sep);
  if (at == std::string::npos) return text;
  const size_t keep = at + sep.size() + static_cast<size_t>(std::max(basic_precision(), 0));
  if (text.size() > keep) text.resize(keep);
  return text;
}

enum class Op { Add, Subtract, Multiply };

void arithmetic(Op op) {
  vdesc *a_v = fetch_slot(), *b_v = fetch_slot(), *r = fetch_slot();
  StringOperand at, bt;
  if (!at.load(a_v) || !bt.load(b_v)) return;
  if (at.null() || bt.null()) return store_sqlnull(r);
  const std::string sep = separator();
  const bool variant = variant_word();
  const Decimal a = parse(at, variant, sep);
  if (error_deferred()) return;
  Decimal b = parse(bt, variant, sep);
  if (error_deferred()) return;
  if (op == Op::Multiply) {
    const std::string out = written(multiply(a, b), sep);
    return store_string(r, variant && (a.frac > 0 || b.frac > 0) ? cut_fraction(out, sep) : out);
  }
  if (op == Op::Subtract) b.negative = !b.negative;
  store_string(r, written(add(a, b), sep));
}

} // namespace

void op_sadd() {
  arithmetic(Op::Add);
}
void op_ssub() {
  arithmetic(Op::Subtract);
}
void op_smul() {
  arithmetic(Op::Multiply);
}

void op_sdiv() {
  vdesc *a_v = fetch_slot(), *b_v = fetch_slot(), *p_v = fetch_slot(), *r = fetch_slot();
  StringOperand at, bt;
  int32_t p = 0;
  if (!at.load(a_v) || !bt.load(b_v) || !int_operand(p_v, &p)) return;
  if (at.null() || bt.null()) return store_sqlnull(r);
  const std::string sep = separator();
  const bool variant = variant_word();
  const Decimal a = parse(at, variant, sep);
  if (error_deferred()) return;
  const Decimal b = parse(bt, variant, sep);
  if (error_deferred()) return;
  if (b.digits.empty()) {
    warning(KQMSG_DIVIDE_BY_ZERO);
    if (error_deferred()) return;
    return store_string(r, "0");
  }
  if (p < 0) p = kDefaultQuotientDigits;
  if (p == 0) p = 1;
  const std::string out = written(divide(a, b, p), sep);
  store_string(r, variant ? cut_fraction(out, sep) : out);
}

void op_scmp() {
  vdesc *a_v = fetch_slot(), *b_v = fetch_slot(), *r = fetch_slot();
  StringOperand at, bt;
  if (!at.load(a_v) || !bt.load(b_v)) return;
  if (at.null() || bt.null()) return store_sqlnull(r);
  const std::string sep = separator();
  const Decimal a = parse(at, false, sep);
  if (error_deferred()) return;
  const Decimal b = parse(bt, false, sep);
  if (error_deferred()) return;
  if (a.negative != b.negative) return store_int(r, a.negative ? -1 : 1);
  const int c = compare_magnitudes(a, b);
  store_int(r, a.negative ? -c : c);
}

} // namespace velmora::basic
