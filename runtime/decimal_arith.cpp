// Exact decimal arithmetic on integer texts and the small routines on
// numeric strings that go with it.
//
// In exact-numeric mode long integers are added, subtracted, multiplied and
// divided as digit strings. Results are written from the end of one
// per-process result area towards its start and returned as a view into it;
// the next call overwrites them. The area and the work buffers are built
// once for EXACT_DIGITS_MAX digits, so arithmetic on numbers within the
// digit limit never allocates; an operand longer than that (a caller that
// did not check STRisexact) grows them instead of overrunning them.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "velmora/errors.h"
#include "velmora/numbers.h"

namespace velmora::dec {
namespace {

inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline int digit_value(unsigned char c) {
  return is_digit(c) ? c - '0' : 0;
}

// The products of two decimal digits: tens digit and units digit.
struct DigitProduct {
  unsigned char tens, units;
};
constexpr std::array<std::array<DigitProduct, 10>, 10> make_products() {
  std::array<std::array<DigitProduct, 10>, 10> t{};
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      t[i][j] = DigitProduct{static_cast<unsigned char>(i * j / 10), static_cast<unsigned char>(i * j % 10)};
  return t;
}
constexpr auto kProducts = make_products();

// An operand: its sign and its magnitude's digits without leading zeros.
struct Operand {
  bool negative = false;
  const unsigned char *digits = nullptr;
  int32_t n = 0;
  bool zero() const { return n == 1 && digits[0] == '0'; }
};

const unsigned char kZero[] = "0";

Operand operand(STR s) {
  Operand o;
  const unsigned char *p = s.data;
  int32_t n = s.data ? std::max(s.length, 0) : 0;
  if (n > 0 && *p == '-') {
    o.negative = true;
    ++p;
    --n;
  }
  while (n > 1 && (*p == '0' || *p == '+')) {
    ++p;
    --n;
  }
  if (n == 0 || (n == 1 && *p == '+')) {
    o.digits = kZero;
    o.n = 1;
  } else {
    o.digits = p;
    o.n = n;
  }
  return o;
}

// Compares two digit strings by length, then digit by digit.
int digcmp(const unsigned char *a, int32_t na, const unsigned char *b, int32_t nb) {
  if (na != nb) return na < nb ? -1 : 1;
  for (int32_t i = 0; i < na; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The result area, filled from its end. begin() starts a result; front()
// puts a byte before the text written so far.
class ResultArea {
public:
  void begin(size_t need) {
    need = std::max<size_t>(need + 2, 2 * EXACT_DIGITS_MAX + 2);
    if (buf_.size() < need) buf_.assign(need, 0);
    pos_ = buf_.size();
  }
  void front(unsigned char c) { buf_[--pos_] = c; }
  // Drops leading zeros of the digits written (keeping one).
  void strip_zeros() {
    while (buf_.size() - pos_ > 1 && buf_[pos_] == '0')
      ++pos_;
  }
  bool is_zero() const { return buf_.size() - pos_ == 1 && buf_[pos_] == '0'; }
  STR view() {
    if (buf_.empty()) begin(0);
    return STR{static_cast<int32_t>(buf_.size() - pos_), buf_.data() + pos_};
  }
  STR text(std::string_view s) {
    begin(s.size());
    for (size_t i = s.size(); i-- > 0;)
      front(static_cast<unsigned char>(s[i]));
    return view();
  }
  // Writes a digit string as the result with an optional sign.
  STR digits(const unsigned char *d, int32_t n, bool negative) {
    begin(static_cast<size_t>(n) + 1);
    for (int32_t i = n; i-- > 0;)
      front(d[i]);
    strip_zeros();
    if (negative && !is_zero()) front('-');
    return view();
  }

private:
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
};

ResultArea &area() {
  static ResultArea a;
  return a;
}

// Work buffers of multiplication and division, kept for the process.
std::vector<unsigned char> &work(int which, size_t need) {
  static std::array<std::vector<unsigned char>, 12> buffers;
  auto &b = buffers[which];
  need = std::max<size_t>(need, 2 * EXACT_DIGITS_MAX + 2);
  if (b.size() < need) b.assign(need, 0);
  return b;
}

STR add_magnitudes(const Operand &a, const Operand &b, bool negative) {
  ResultArea &r = area();
  r.begin(static_cast<size_t>(std::max(a.n, b.n)) + 2);
  int carry = 0;
  for (int32_t i = a.n - 1, j = b.n - 1; i >= 0 || j >= 0; --i, --j) {
    int s = carry + (i >= 0 ? digit_value(a.digits[i]) : 0) + (j >= 0 ? digit_value(b.digits[j]) : 0);
    carry = s / 10;
    r.front(static_cast<unsigned char>('0' + s % 10));
  }
  if (carry) r.front('1');
  r.strip_zeros();
  if (negative && !r.is_zero()) r.front('-');
  return r.view();
}

// Larger magnitude minus smaller; the caller has ordered them.
STR subtract_magnitudes(const Operand &big, const Operand &small, bool negative) {
  ResultArea &r = area();
  r.begin(static_cast<size_t>(big.n) + 2);
  int borrow = 0;
  for (int32_t i = big.n - 1, j = small.n - 1; i >= 0; --i, --j) {
    int d = digit_value(big.digits[i]) - borrow - (j >= 0 ? digit_value(small.digits[j]) : 0);
    borrow = d < 0;
    if (d < 0) d += 10;
    r.front(static_cast<unsigned char>('0' + d));
  }
  r.strip_zeros();
  if (negative && !r.is_zero()) r.front('-');
  return r.view();
}

STR add(const Operand &a, const Operand &b) {
  if (a.negative == b.negative) return add_magnitudes(a, b, a.negative);
  int c = digcmp(a.digits, a.n, b.digits, b.n);
  if (c == 0) return area().text("0");
  return c > 0 ? subtract_magnitudes(a, b, a.negative) : subtract_magnitudes(b, a, b.negative);
}

STR multiply(const Operand &a, const Operand &b) {
  if (a.zero() || b.zero()) return area().text("0");
  const size_t n = static_cast<size_t>(a.n) + static_cast<size_t>(b.n);
  auto &w = work(0, n);
  std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), 0);
  // w[k] accumulates the digit of weight 10^(n-1-k).
  for (int32_t i = a.n - 1; i >= 0; --i) {
    int carry = 0;
    const int da = digit_value(a.digits[i]);
    for (int32_t j = b.n - 1; j >= 0; --j) {
      const DigitProduct p = kProducts[da][digit_value(b.digits[j])];
      const size_t k = static_cast<size_t>(i + j + 1);
      int s = w[k] + p.units + carry;
      carry = p.tens + s / 10;
      w[k] = static_cast<unsigned char>(s % 10);
    }
    for (size_t k = static_cast<size_t>(i); carry; --k) {
      int s = w[k] + carry;
      w[k] = static_cast<unsigned char>(s % 10);
      carry = s / 10;
      if (k == 0) break;
    }
  }
  for (size_t k = 0; k < n; ++k)
    w[k] = static_cast<unsigned char>('0' + w[k]);
  return area().digits(w.data(), static_cast<int32_t>(n), a.negative != b.negative);
}

// A digit string held in a work buffer.
struct Digits {
  std::vector<unsigned char> *buf;
  int32_t n = 0;
  const unsigned char *data() const { return buf->data(); }
};

// Subtracts b from a in place (a >= b), leaving no leading zeros.
void subtract_in_place(Digits &a, const unsigned char *b, int32_t nb) {
  unsigned char *d = a.buf->data();
  int borrow = 0;
  for (int32_t i = a.n - 1, j = nb - 1; i >= 0; --i, --j) {
    int v = (d[i] - '0') - borrow - (j >= 0 ? b[j] - '0' : 0);
    borrow = v < 0;
    if (v < 0) v += 10;
    d[i] = static_cast<unsigned char>('0' + v);
  }
  int32_t lead = 0;
  while (lead < a.n - 1 && d[lead] == '0')
    ++lead;
  if (lead) {
    std::memmove(d, d + lead, static_cast<size_t>(a.n - lead));
    a.n -= lead;
  }
}

STR divide(const Operand &a, const Operand &b, bool remainder) {
  if (a.zero()) return area().text("0");
  if (b.zero()) {
    warning(KQMSG_DIVIDE_BY_ZERO);
    return area().text("0");
  }
  const bool q_negative = a.negative != b.negative;
  const int order = digcmp(a.digits, a.n, b.digits, b.n);
  if (order == 0) return remainder ? area().text("0") : area().text(q_negative ? "-1" : "1");

  const size_t need = static_cast<size_t>(std::max(a.n, b.n)) + 2;
  // The divisor times each digit 0 to 9.
  std::array<Digits, 10> multiple;
  for (int k = 0; k < 10; ++k) {
    auto &m = work(1 + k, need);
    int carry = 0;
    int32_t len = b.n + 1;
    for (int32_t i = b.n - 1; i >= 0; --i) {
      const DigitProduct p = kProducts[k][digit_value(b.digits[i])];
      int s = p.units + carry;
      carry = p.tens + s / 10;
      m[static_cast<size_t>(i + 1)] = static_cast<unsigned char>('0' + s % 10);
    }
    m[0] = static_cast<unsigned char>('0' + carry);
    int32_t lead = 0;
    while (lead < len - 1 && m[static_cast<size_t>(lead)] == '0')
      ++lead;
    std::memmove(m.data(), m.data() + lead, static_cast<size_t>(len - lead));
    multiple[static_cast<size_t>(k)] = Digits{&m, len - lead};
  }

  Digits rem{&work(11, need), 0};
  auto &quotient = work(0, need);
  int32_t qn = 0;
  if (order < 0) {
    std::memcpy(rem.buf->data(), a.digits, static_cast<size_t>(a.n));
    rem.n = a.n;
    quotient[static_cast<size_t>(qn++)] = '0';
  } else {
    rem.buf->at(0) = '0';
    rem.n = 1;
    for (int32_t i = 0; i < a.n; ++i) {
      // Bring down the next digit.
      unsigned char *d = rem.buf->data();
      if (rem.n == 1 && d[0] == '0')
        d[0] = static_cast<unsigned char>('0' + digit_value(a.digits[i]));
      else
        d[rem.n++] = static_cast<unsigned char>('0' + digit_value(a.digits[i]));
      // The largest digit whose multiple does not exceed the remainder.
      int k = 9;
      while (k > 0 && digcmp(multiple[static_cast<size_t>(k)].data(), multiple[static_cast<size_t>(k)].n,
                             rem.data(), rem.n) > 0)
        --k;
      if (k > 0)
        subtract_in_place(rem, multiple[static_cast<size_t>(k)].data(), multiple[static_cast<size_t>(k)].n);
      quotient[static_cast<size_t>(qn++)] = static_cast<unsigned char>('0' + k);
    }
  }
  if (remainder) return area().digits(rem.data(), rem.n, a.negative);

  // Round half up: add one when twice the remainder reaches the divisor.
  Operand r{false, rem.data(), rem.n};
  STR twice = add_magnitudes(r, r, false);
  bool round_up = digcmp(twice.data, twice.length, b.digits, b.n) >= 0;
  if (round_up) {
    int32_t i = qn - 1;
    for (; i >= 0 && quotient[static_cast<size_t>(i)] == '9'; --i)
      quotient[static_cast<size_t>(i)] = '0';
    if (i >= 0) {
      ++quotient[static_cast<size_t>(i)];
    } else {
      std::memmove(quotient.data() + 1, quotient.data(), static_cast<size_t>(qn));
      quotient[0] = '1';
      ++qn;
    }
  }
  return area().digits(quotient.data(), qn, q_negative);
}

} // namespace
} // namespace velmora::dec

using namespace velmora::dec;

extern "C" {

KQ_EXPORT STR STRdecarith(STR a, STR b, int operation) {
  Operand x = operand(a), y = operand(b);
  switch (operation) {
  case DEC_ADD:
    return add(x, y);
  case DEC_SUB:
    y.negative = !y.negative;
    return add(x, y);
  case DEC_MUL:
    return multiply(x, y);
  case DEC_DIV:
    return divide(x, y, false);
  case DEC_MOD:
    return divide(x, y, true);
  default:
    area().begin(0);
    return area().view();
  }
}

KQ_EXPORT int STRdigcmp(STR a, STR b) {
  return digcmp(a.data, std::max(a.length, 0), b.data, std::max(b.length, 0));
}

KQ_EXPORT int STRnumcmp(STR a, STR b) {
  const bool na = a.length > 0 && a.data[0] == '-';
  const bool nb = b.length > 0 && b.data[0] == '-';
  if (na != nb) return na ? -1 : 1;
  Operand x = operand(a), y = operand(b);
  int c = digcmp(x.digits, x.n, y.digits, y.n);
  return na ? -c : c;
}

KQ_EXPORT int STRisexact(STR s) {
  if (!KQexactmode || s.length <= 0 || s.data == nullptr) return 1;
  const unsigned char *p = s.data, *end = s.data + s.length;
  if (*p == '-' || *p == '+') ++p;
  if (p == end) return 1;
  while (p < end && *p == '0')
    ++p;
  const unsigned char *first = p;
  for (; p < end; ++p)
    if (!is_digit(*p)) return 1;
  return end - first <= KQexactdigits ? 0 : 1;
}

KQ_EXPORT STR STRabs(STR s) {
  if (s.length > 0 && s.data[0] == '-') return STR{s.length - 1, s.data + 1};
  return s;
}

// Negation of a numeric text: a view for "-x", the "+" turned into "-" in
// place for "+x", else "-" and the whole text in the result area.
KQ_EXPORT STR STRnegate(STR s) {
  if (s.length > 0 && s.data[0] == '-') return STR{s.length - 1, s.data + 1};
  if (s.length > 0 && s.data[0] == '+') {
    s.data[0] = '-';
    return s;
  }
  const int32_t n = std::max(s.length, 0);
  ResultArea &r = area();
  r.begin(static_cast<size_t>(n) + 1);
  for (int32_t i = n; i-- > 0;)
    r.front(s.data[i]);
  r.front('-');
  return r.view();
}
}
