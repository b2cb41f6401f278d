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
//
// Division of magnitudes of up to 38 digits (below 2^127) runs on 128-bit
// integers, read eight digits at a time; longer ones in limbs of 9 digits.
// Operands holding a character that is not a digit (which the callers'
// exactness check keeps out) are divided digit by digit, as they always
// were.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "velmora/errors.h"
#include "velmora/le_coding.h"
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

// Magnitudes of up to 38 digits are below 10^38 < 2^127: they are divided
// as 128-bit integers.
constexpr int kU128Digits = 38;
constexpr uint64_t kTen19 = 10000000000000000000ull;

// "00" "01" ... "99".
constexpr std::array<unsigned char, 200> make_pairs() {
  std::array<unsigned char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<unsigned char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<unsigned char>('0' + i % 10);
  }
  return t;
}
constexpr auto kPairs = make_pairs();

// The value of 8 digit characters loaded little-endian (the first digit in
// the lowest byte); false when any of them is not a digit.
inline bool eight_digits(uint64_t chunk, uint64_t *value) {
  // Every byte from 0x30 to 0x3F, and still below 0x40 with 6 added.
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
  if ((chunk & kHigh) != kThrees || ((chunk + 0x0606060606060606ull) & kHigh) != kThrees) return false;
  const uint64_t d = chunk - kThrees;
  // Pairs, then fours, then all eight, each step weighing the earlier digits.
  uint64_t v = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFull;
  *value = v;
  return true;
}

// The value of a magnitude of at most kU128Digits characters; false when
// one of them is not a digit.
bool to_u128(const unsigned char *p, int32_t n, unsigned __int128 *out) {
  unsigned __int128 v = 0;
  int32_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t eight;
    if (!eight_digits(load_le64(p + i), &eight)) return false;
    v = v * 100000000u + eight;
  }
  for (; i < n; ++i) {
    if (!is_digit(p[i])) return false;
    v = v * 10u + static_cast<unsigned>(p[i] - '0');
  }
  *out = v;
  return true;
}

// Longer magnitudes are divided in limbs of 9 digits (base 10^9).
constexpr uint32_t kLimbBase = 1000000000u;
constexpr int kLimbDigits = 9;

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
  // Writes a whole number as the result with an optional sign.
  STR number(unsigned __int128 v, bool negative) {
    begin(kU128Digits + 1);
    if ((v >> 64) == 0) {
      put_u64(static_cast<uint64_t>(v), 0);
      return signed_view(negative);
    }
    // Below 10^38: two pieces of up to 19 digits each, written pair by pair.
    const auto high = static_cast<uint64_t>(v / kTen19);
    const auto low = static_cast<uint64_t>(v - static_cast<unsigned __int128>(high) * kTen19);
    put_u64(low, 19);
    put_u64(high, 0);
    return signed_view(negative);
  }
  // Writes a number held in limbs of kLimbDigits digits, least significant
  // first, as the result with an optional sign.
  STR limbs(const uint32_t *l, size_t n, bool negative) {
    while (n > 1 && l[n - 1] == 0)
      --n;
    begin(n * kLimbDigits + 1);
    for (size_t i = 0; i + 1 < n; ++i)
      put_u64(l[i], kLimbDigits);
    put_u64(n > 0 ? l[n - 1] : 0, 0);
    return signed_view(negative);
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
  // The text written, with "-" in front when negative and not zero.
  STR signed_view(bool negative) {
    if (negative && !is_zero()) front('-');
    return view();
  }
  // Puts v's digits before the text, at least `width` of them (zeros in
  // front), at least one.
  void put_u64(uint64_t v, int width) {
    int written = 0;
    while (v >= 100) {
      const auto pair = static_cast<unsigned>(v % 100);
      v /= 100;
      front(kPairs[2 * pair + 1]);
      front(kPairs[2 * pair]);
      written += 2;
    }
    if (v >= 10) {
      front(kPairs[2 * v + 1]);
      front(kPairs[2 * v]);
      written += 2;
    } else {
      front(static_cast<unsigned char>('0' + v));
      ++written;
    }
    for (; written < width; ++written)
      front('0');
  }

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

// The quotient rounded half up, or the remainder with the dividend's sign,
// of magnitudes that are whole numbers of up to kU128Digits digits; false
// when either holds a character that is not a digit.
bool divide_u128(const Operand &a, const Operand &b, bool remainder, STR *result) {
  unsigned __int128 x, y;
  if (a.n > kU128Digits || b.n > kU128Digits || !to_u128(a.digits, a.n, &x) || !to_u128(b.digits, b.n, &y))
    return false;
  const unsigned __int128 q = x / y, r = x - q * y;
  if (remainder) {
    *result = area().number(r, a.negative);
  } else {
    // r < y < 2^127: twice r does not overflow.
    *result = area().number(2 * r >= y ? q + 1 : q, a.negative != b.negative);
  }
  return true;
}

// The limbs of a magnitude, least significant first; false when it holds a
// character that is not a digit.
bool to_limbs(const unsigned char *p, int32_t n, std::vector<uint32_t> &out) {
  out.clear();
  for (int32_t end = n; end > 0; end -= kLimbDigits) {
    const int32_t start = std::max(end - kLimbDigits, 0);
    int32_t i = start;
    uint64_t v = 0;
    if (end - start == kLimbDigits) {
      if (!eight_digits(load_le64(p + start), &v)) return false;
      i += 8;
    }
    for (; i < end; ++i) {
      if (!is_digit(p[i])) return false;
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    out.push_back(static_cast<uint32_t>(v));
  }
  while (out.size() > 1 && out.back() == 0)
    out.pop_back();
  return true;
}

// Work areas of the division in limbs, kept for the process.
struct LimbWork {
  std::vector<uint32_t> u, v, un, vn, q, r;
};
LimbWork &limb_work() {
  static LimbWork w;
  return w;
}

// q = u / v and r = u % v in limbs (v not zero, its top limb not zero): long
// division, each quotient limb estimated from the two leading limbs of the
// remainder and of the divisor scaled so that its top limb is at least half
// the base, and corrected at most twice.
void divide_limbs(LimbWork &w) {
  const std::vector<uint32_t> &u = w.u, &v = w.v;
  const size_t n = v.size();
  if (u.size() < n) {
    w.q.assign(1, 0);
    w.r = u;
    return;
  }
  const size_t m = u.size() - n;
  w.q.assign(m + 1, 0);
  if (n == 1) {
    uint64_t rem = 0;
    for (size_t i = u.size(); i-- > 0;) {
      const uint64_t cur = rem * kLimbBase + u[i];
      w.q[i] = static_cast<uint32_t>(cur / v[0]);
      rem = cur % v[0];
    }
    w.r.assign(1, static_cast<uint32_t>(rem));
    return;
  }
  const uint64_t d = kLimbBase / (uint64_t{v[n - 1]} + 1);
  auto scale = [d](const std::vector<uint32_t> &from, std::vector<uint32_t> &to, size_t size) {
    to.assign(size, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < from.size(); ++i) {
      const uint64_t p = from[i] * d + carry;
      to[i] = static_cast<uint32_t>(p % kLimbBase);
      carry = p / kLimbBase;
    }
    if (from.size() < size) to[from.size()] = static_cast<uint32_t>(carry);
  };
  scale(u, w.un, u.size() + 1);
  scale(v, w.vn, n);
  std::vector<uint32_t> &un = w.un;
  const std::vector<uint32_t> &vn = w.vn;
  for (size_t j = m + 1; j-- > 0;) {
    const uint64_t top = uint64_t{un[j + n]} * kLimbBase + un[j + n - 1];
    uint64_t qhat = top / vn[n - 1], rhat = top % vn[n - 1];
    while (qhat >= kLimbBase || qhat * vn[n - 2] > rhat * kLimbBase + un[j + n - 2]) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kLimbBase) break;
    }
    // Subtract qhat times the divisor from the remainder's leading limbs.
    uint64_t carry = 0;
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i] + carry;
      carry = p / kLimbBase;
      int64_t t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(p % kLimbBase) - borrow;
      borrow = t < 0 ? 1 : 0;
      un[i + j] = static_cast<uint32_t>(t < 0 ? t + kLimbBase : t);
    }
    const int64_t t = static_cast<int64_t>(un[j + n]) - static_cast<int64_t>(carry) - borrow;
    if (t < 0) {
      // One too many: add the divisor back.
      --qhat;
      uint64_t c = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t{un[i + j]} + vn[i] + c;
        un[i + j] = static_cast<uint32_t>(sum % kLimbBase);
        c = sum / kLimbBase;
      }
    }
    un[j + n] = 0;
    w.q[j] = static_cast<uint32_t>(qhat);
  }
  // The remainder, scaled back.
  w.r.assign(n, 0);
  uint64_t rem = 0;
  for (size_t i = n; i-- > 0;) {
    const uint64_t cur = rem * kLimbBase + un[i];
    w.r[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
}

// Whether twice r reaches v (both in limbs).
bool twice_reaches(const std::vector<uint32_t> &r, const std::vector<uint32_t> &v) {
  // Twice r has at most one limb more than r.
  const size_t n = std::max(r.size() + 1, v.size());
  uint32_t carry = 0;
  int order = 0; // of twice r against v, decided by the highest differing limb
  for (size_t i = 0; i < n; ++i) {
    const uint64_t t = (i < r.size() ? 2 * uint64_t{r[i]} : 0) + carry;
    carry = t >= kLimbBase ? 1 : 0;
    const uint64_t twice = t % kLimbBase, limb = i < v.size() ? v[i] : 0;
    if (twice != limb) order = twice < limb ? -1 : 1;
  }
  return order >= 0;
}

// Division of whole-digit magnitudes of any length in limbs; false when
// either holds a character that is not a digit.
bool divide_in_limbs(const Operand &a, const Operand &b, bool remainder, STR *result) {
  LimbWork &w = limb_work();
  if (!to_limbs(a.digits, a.n, w.u) || !to_limbs(b.digits, b.n, w.v)) return false;
  divide_limbs(w);
  if (remainder) {
    *result = area().limbs(w.r.data(), w.r.size(), a.negative);
    return true;
  }
  if (twice_reaches(w.r, w.v)) {
    size_t i = 0;
    for (; i < w.q.size() && w.q[i] == kLimbBase - 1; ++i)
      w.q[i] = 0;
    if (i < w.q.size())
      ++w.q[i];
    else
      w.q.push_back(1);
  }
  *result = area().limbs(w.q.data(), w.q.size(), a.negative != b.negative);
  return true;
}

STR divide(const Operand &a, const Operand &b, bool remainder) {
  if (a.zero()) return area().text("0");
  if (b.zero()) {
    warning(KQMSG_DIVIDE_BY_ZERO);
    return area().text("0");
  }
  if (STR r; divide_u128(a, b, remainder, &r) || divide_in_limbs(a, b, remainder, &r)) return r;
  const bool q_negative = a.negative != b.negative;
  const int order = digcmp(a.digits, a.n, b.digits, b.n);
  if (order == 0) return remainder ? area().text("0") : area().text(q_negative ? "-1" : "1");

  const size_t need = static_cast<size_t>(std::max(a.n, b.n)) + 2;
  Digits rem{&work(11, need), 0};
  auto &quotient = work(0, need);
  int32_t qn = 0;
  if (order < 0) {
    std::memcpy(rem.buf->data(), a.digits, static_cast<size_t>(a.n));
    rem.n = a.n;
    quotient[static_cast<size_t>(qn++)] = '0';
  } else {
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
