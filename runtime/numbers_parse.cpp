// Parsing numbers from counted strings.
//
// stfori is the one parser that decides whether a string is a number: it
// collects up to eighteen significant digits into two 9-digit integers and
// a decimal exponent, without allocating, and builds a double with a few
// multiplications by exact powers of ten only when the number is not a
// plain 32-bit integer. numform and intform are the NUM and integer tests;
// the STRto* routines read a leading integer and wrap on overflow.
#include <string_view>

#include "rt_internal.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"

extern "C" {
// Largest count of significant integer digits for which stfori_exact hands out the text; it has no
// effect while KQexactmode is 0.
KQ_EXPORT int KQexactdigits = 15;
KQ_EXPORT int KQexactmode = 0;
}

namespace {

// Each entry is exact in a double. Indexes must stay within 0 to 9, which parse ensures for both
// nlo and the reduced exponent.
constexpr double kPow10[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// Length of the decimal separator at p (0 when there is none).
inline int separator_at(const unsigned char *p, const unsigned char *end, std::string_view sep) {
  if (sep.empty() || static_cast<size_t>(end - p) < sep.size()) return 0;
  for (size_t i = 0; i < sep.size(); ++i)
    if (p[i] != static_cast<unsigned char>(sep[i])) return 0;
  return static_cast<int>(sep.size());
}

// is_int tells which of ival and dval holds the result. A null stop means the whole string was a
// number; otherwise it points into the string or at the empty sentinel. int_text also points into
// the caller's string and owns nothing.
struct Parsed {
  int is_int;
  int32_t ival;
  double dval;
  unsigned char *stop;
  // For the exact form: the integer text (sign and digits) and its digit count.
  const unsigned char *int_text;
  int32_t int_text_len;
  int32_t int_digits; // significant integer digits
  bool plain_integer; // digits only: no separator, no exponent
};

// Gathers digits into hi and lo with a decimal exponent, then picks integer or double. Input that
// is no number comes back as integer 0 with a non-null stop, so stop must be checked before the
// value is believed.
Parsed parse(STR s) {
  Parsed r{1, 0, 0.0, nullptr, nullptr, 0, 0, false};
  unsigned char *base = s.data != nullptr ? s.data : velmora::rt::empty_sentinel();
  if (s.length <= 0) {
    r.stop = base;
    return r;
  }
  unsigned char *p = base, *end = base + s.length;
  if (!digit(*p))
    while (p < end && blank(*p))
      ++p;
  const unsigned char *text_start = p;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  bool any_digit = false;
  while (p < end && *p == '0') {
    ++p;
    any_digit = true;
  }
  // Only zeros, as in 000 or -0: stop is still null, so this counts as a complete number with no
  // significant digits.
  if (p == end && any_digit) {
    r.plain_integer = true;
    r.int_text = text_start;
    r.int_text_len = static_cast<int32_t>(p - text_start);
    return r;
  }
  // Nine digits fit a uint32_t. Integer digits past the eighteenth are dropped and only raise exp,
  // whose cap prevents overflow yet lies far beyond the range check below.
  uint32_t hi = 0, lo = 0;
  int nhi = 0, nlo = 0; // significant digits in each part
  int32_t exp = 0;
  bool fraction = false;
  while (p < end && digit(*p)) {
    any_digit = true;
    if (nhi < 9) {
      hi = hi * 10 + (*p - '0');
      ++nhi;
    } else if (nlo < 9) {
      lo = lo * 10 + (*p - '0');
      ++nlo;
    } else if (exp < 1000000) {
      ++exp;
    }
    ++p;
    ++r.int_digits;
  }
  r.int_text = text_start;
  r.int_text_len = static_cast<int32_t>(p - text_start);
  const std::string_view sep = velmora::number_decimal_separator();
  if (int k = separator_at(p, end, sep)) {
    p += k;
    fraction = true;
    while (p < end && digit(*p)) {
      any_digit = true;
      // Zeros before the first significant digit use no digit slot: 0.005 gives hi = 5 and exp =
      // -3.
      if (nhi == 0 && *p == '0') {
        --exp;
      } else if (nhi < 9) {
        hi = hi * 10 + (*p - '0');
        ++nhi;
        --exp;
      } else if (nlo < 9) {
        lo = lo * 10 + (*p - '0');
        ++nlo;
        --exp;
      }
      ++p;
    }
  }
  if (!any_digit) {
    r.stop = p;
    return r;
  }
  bool has_exp = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    // last keeps the final character taken, so an exponent without digits, as in 12e+, yields a
    // non-null stop at the plus even at the end of the string.
    unsigned char *last = p++;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) {
      eneg = *p == '-';
      last = p++;
    }
    bool edigit = false;
    // Leading zeros are passed first and do not use up the three exponent digits; a fourth digit
    // is left for stop to point at.
    while (p < end && *p == '0') {
      last = p++;
      edigit = true;
    }
    int32_t e = 0;
    for (int i = 0; i < 3 && p < end && digit(*p); ++i) {
      e = e * 10 + (*p - '0');
      last = p++;
      edigit = true;
    }
    if (!edigit) {
      r.stop = last;
      r.ival = 0;
      return r;
    }
    has_exp = true;
    exp += eneg ? -e : e;
  }
  r.plain_integer = !fraction && !has_exp;
  unsigned char *num_end = p;
  while (p < end && blank(*p))
    ++p;
  unsigned char *stop = p < end ? p : nullptr;

  // At most nine digits, so the value fits 32 bits. The combined exponent decides: 1.5e1 has hi =
  // 15 and exp = 0 and is an integer, while 1.0 has exp = -1 and becomes a double.
  if (nlo == 0 && exp == 0) {
    int64_t v = neg ? -int64_t(hi) : int64_t(hi);
    r.ival = static_cast<int32_t>(v);
    r.stop = stop;
    return r;
  }
  // exp + k is the power of ten of the first digit, so 1e307 passes and 1e308 is refused before
  // any scaling could overflow.
  const int k = nhi + nlo - 1;
  if ((exp >= 0 && exp + k >= 308) || (exp < 0 && exp + k <= -307)) {
    r.ival = 0;
    r.stop = num_end - 1; // the last character consumed
    return r;
  }
  double d = nlo ? double(hi) * kPow10[nlo] + double(lo) : double(hi);
  if (neg) d = -d;
  int32_t ae = exp < 0 ? -exp : exp;
  if (ae > 9) {
    // Leaves 1 to 9 for the table: an exponent of 20 takes two steps of 1e9 and leaves 2. Negative
    // exponents divide, because negative powers of ten are not exact in a double.
    int32_t q = (ae - 10) / 9 + 1;
    for (int32_t i = 0; i < q; ++i)
      d = exp < 0 ? d / 1e9 : d * 1e9;
    ae -= 9 * q;
  }
  if (ae > 0) d = exp < 0 ? d / kPow10[ae] : d * kPow10[ae];
  r.is_int = 0;
  r.dval = d;
  r.stop = stop;
  return r;
}

// Accumulates in the unsigned type, where overflow wraps by definition: 4294967297 read as 32 bits
// gives 1. Blanks are not skipped, and reading ends at the first non-digit.
template <typename T> T read_integer(STR s) {
  using U = std::make_unsigned_t<T>;
  if (s.length <= 0) return 0;
  const unsigned char *p = s.data, *end = s.data + s.length;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  U v = 0;
  while (p < end && digit(*p))
    v = static_cast<U>(v * 10u + static_cast<U>(*p++ - '0'));
  if (neg) v = static_cast<U>(0u - v);
  return static_cast<T>(v);
}

} // namespace

extern "C" {

// Writes only the output that the return value selects, *ival for 1 and *dval for 0; the other
// keeps its old content.
KQ_EXPORT int stfori(STR s, int32_t *ival, double *dval, unsigned char **stop) {
  Parsed r = parse(s);
  if (r.is_int)
    *ival = r.ival;
  else
    *dval = r.dval;
  *stop = r.stop;
  return r.is_int;
}

KQ_EXPORT int stfori_exact(STR s, int32_t *ival, double *dval, STR *exact, unsigned char **stop) {
  Parsed r = parse(s);
  *exact = STR{0, nullptr};
  if (r.is_int)
    *ival = r.ival;
  else
    *dval = r.dval;
  *stop = r.stop;
  // Up to nine digits are already exact in ival. The text handed out includes sign and leading
  // zeros and lies in the caller's string, so it lives no longer than that.
  if (KQexactmode && r.plain_integer && r.int_digits > 9 && r.int_digits <= KQexactdigits &&
      (r.stop == nullptr || *r.stop >= 0xF7)) {
    *exact = STR{r.int_text_len, const_cast<unsigned char *>(r.int_text)};
  }
  return r.is_int;
}

KQ_EXPORT double stf(STR s, unsigned char **stop) {
  Parsed r = parse(s);
  *stop = r.stop;
  return r.is_int ? double(r.ival) : r.dval;
}

KQ_EXPORT double stf_exact(STR s, STR *exact, unsigned char **stop) {
  int32_t i = 0;
  double d = 0;
  if (stfori_exact(s, &i, &d, exact, stop)) {
    // Length -1 marks a result that came as an integer, apart from 0 for no exact text.
    exact->length = -1;
    return double(i);
  }
  return d;
}

// Builds no value but demands that the entire string match, blanks around it allowed. The
// separator may lead or trail, as in .5 or 5., but at least one digit is needed.
KQ_EXPORT int numform(STR s) {
  if (s.length <= 0) return 0;
  const unsigned char *p = s.data, *end = s.data + s.length;
  while (p < end && blank(*p))
    ++p;
  if (p < end && (*p == '-' || *p == '+')) ++p;
  bool seen = false;
  int32_t D = 0;
  while (p < end && *p == '0') {
    ++p;
    seen = true;
  }
  while (p < end && digit(*p)) {
    ++p;
    ++D;
    seen = true;
  }
  if (int k = separator_at(p, end, velmora::number_decimal_separator())) {
    p += k;
    while (p < end && digit(*p)) {
      ++p;
      seen = true;
    }
  }
  if (!seen) return 0;
  int32_t E = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    int n = 0;
    while (p < end && digit(*p)) {
      if (++n > 3) return 0;
      E = E * 10 + (*p++ - '0');
    }
    if (n == 0) return 0;
    if (eneg) E = -E;
  }
  while (p < end && blank(*p))
    ++p;
  if (p != end) return 0;
  // Range test on the integer digits without leading zeros: 123e306 has D = 3, so 306 + 2 reaches
  // 308 and fails.
  int64_t Dp = D > 0 ? D - 1 : 0;
  return E >= 0 ? (E + Dp < 308) : (E + Dp > -307);
}

// Tests form only, not range, so any number of digits passes; blanks or a lone sign do not.
KQ_EXPORT int intform(STR s) {
  if (s.length <= 0) return 0;
  const unsigned char *p = s.data, *end = s.data + s.length;
  if (*p == '-' || *p == '+') ++p;
  if (p == end) return 0;
  for (; p < end; ++p)
    if (!digit(*p)) return 0;
  return 1;
}

KQ_EXPORT int32_t STRtoi(STR s) {
  return read_integer<int32_t>(s);
}
KQ_EXPORT int32_t STRtol(STR s) {
  return read_integer<int32_t>(s);
}
KQ_EXPORT int64_t STRtoll(STR s) {
  return read_integer<int64_t>(s);
}
KQ_EXPORT int64_t STRtol64(STR s) {
  return read_integer<int64_t>(s);
}
// The narrow form wraps to 32 bits before widening: 4294967295 gives -1, and with wide set
// 4294967295.
KQ_EXPORT int64_t STRtonumber(STR *s, int wide) {
  return wide ? STRtoll(*s) : STRtoi(*s);
}

KQ_EXPORT int64_t atonumber(const char *s) {
  if (s == nullptr) return 0;
  // read_integer would stop at leading white space and give 0, so it is skipped here.
  while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
    ++s;
  size_t n = 0;
  while (s[n])
    ++n;
  return read_integer<int64_t>(
      STR{static_cast<int32_t>(n), reinterpret_cast<unsigned char *>(const_cast<char *>(s))});
}
}
