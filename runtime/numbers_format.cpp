// Formatting numbers as text: kqitoa for 32-bit integers and dtoa for
// doubles (15 significant digits, a number of decimals, optional rounding
// half up and stripping of trailing zeros, the decimal separator of the
// number conventions). Results live in static areas that the next call
// overwrites; dtoa takes a scratch buffer for texts longer than its area.
//
// The decimal digits of a double come from fixed_digits, which yields the
// exact value rounded to 17 places after the decimal point as a digit
// string without leading zeros and the position of the decimal point.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "rt_internal.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/vdesc.h"

namespace {

char g_itoa_area[12];
unsigned char g_dtoa_area[128];

// Digits of |x| rounded to 17 decimal places: leading zeros removed, *point
// the number of integer digits (0 or negative below 1). Zero gives no
// digits and point 0.
int fixed_digits(double x, char *digits, int cap, int *point, bool *negative) {
  char buf[400];
  if (!std::isfinite(x)) x = 0.0; // no digits for infinities and NaN: they format as 0
  *negative = std::signbit(x);
  if (*negative) x = -x;
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 17);
  const char *end = res.ptr;
  const char *dot = static_cast<const char *>(std::memchr(buf, '.', end - buf));
  int n = 0, p = static_cast<int>((dot ? dot : end) - buf);
  bool leading = true;
  for (const char *q = buf; q < end && n < cap; ++q) {
    if (*q == '.') continue;
    if (leading && *q == '0') {
      --p;
      continue;
    }
    leading = false;
    digits[n++] = *q;
  }
  if (n == 0) p = 0;
  *point = p;
  return n;
}

// Adds one to the digit before position i, carrying through nines. Returns
// true when the carry runs out of the first digit.
bool round_up_before(char *dg, int i) {
  for (int k = i - 1; k >= 0; --k) {
    if (dg[k] == '9') {
      dg[k] = '0';
    } else {
      ++dg[k];
      return false;
    }
  }
  return true;
}

enum class Mode { Plain, Arith };

STR format_double(double x, int d, int round, int strip, Mode mode) {
  char raw[40];
  int p = 0;
  bool neg = false;
  int n = fixed_digits(x, raw, 32, &p, &neg);
  if (mode == Mode::Arith && p >= 0 && p <= 14 && n > 0) return STR{0, nullptr};
  if (mode == Mode::Arith && n == 0) return STR{0, nullptr};
  char dg[17];
  for (int i = 0; i < 16; ++i)
    dg[i] = i < n ? raw[i] : '0';
  if (d < 0) d = 15;
  int rp = -1;
  if (round && d + p >= 0 && d + p <= 15) rp = d + p;
  if (mode == Mode::Arith && rp >= 0) return STR{0, nullptr};
  // Round the 15 kept digits half up on the sixteenth, then at the rounding
  // position; a carry out of the first digit adds a leading 1.
  bool carry = false;
  if (dg[15] >= '5') carry = round_up_before(dg, 15);
  dg[15] = '0';
  if (rp >= 0) {
    if (dg[rp] >= '5') carry = round_up_before(dg, rp) || carry;
    for (int i = rp; i < 16; ++i)
      dg[i] = '0';
  }
  // The kept digits, with a leading 1 when a carry ran out of the first.
  char kept[17];
  int nk = 0;
  if (carry) {
    kept[nk++] = '1';
    ++p;
  }
  for (int i = 0; i < 15; ++i)
    kept[nk++] = dg[i];
  if (mode == Mode::Arith && p < 0) return STR{0, nullptr};

  const std::string_view sep = velmora::number_decimal_separator();
  const int pad = p > nk ? p - nk : 0;
  const int need = (p < 0 ? -p : 0) + pad + static_cast<int>(sep.size()) + 20 + nk;
  // Build into a local area first: sign, integer part, separator, fraction.
  char local[512];
  char *out = local;
  int len = 0;
  auto put = [&](char c) { out[len++] = c; };
  if (neg) put('-');
  int int_start = len;
  if (p >= nk) {
    for (int i = 0; i < nk; ++i)
      put(kept[i]);
    for (int i = 0; i < pad; ++i)
      put('0');
  } else if (p >= 0) {
    for (int i = 0; i < p; ++i)
      put(kept[i]);
  }
  if (len == int_start) put('0');
  int sep_at = len;
  for (char c : sep)
    put(c);
  int frac_start = len;
  if (p < 0) {
    for (int i = 0; i < -p; ++i)
      put('0');
    for (int i = 0; i < nk; ++i)
      put(kept[i]);
  } else if (p < nk) {
    for (int i = p; i < nk; ++i)
      put(kept[i]);
  }
  // Cut the fraction to d digits, strip, drop a bare separator.
  if (len - frac_start > d) len = frac_start + d;
  if (strip)
    while (len > frac_start && out[len - 1] == '0')
      --len;
  if (len == frac_start) len = sep_at;
  if (len == 2 && out[0] == '-' && out[1] == '0') {
    out[0] = '0';
    len = 1;
  }
  if (mode == Mode::Arith && len > (neg ? 15 : 16)) return STR{0, nullptr};
  unsigned char *dest = need > static_cast<int>(sizeof g_dtoa_area) ? scratch(len) : g_dtoa_area;
  if (dest == nullptr) return STR{0, nullptr};
  std::memcpy(dest, out, len);
  return STR{len, dest};
}

} // namespace

extern "C" {

KQ_EXPORT STR kqitoa(int32_t n) {
  int len = std::snprintf(g_itoa_area, sizeof g_itoa_area, "%d", n);
  return STR{len, reinterpret_cast<unsigned char *>(g_itoa_area)};
}

KQ_EXPORT STR dtoa(double x, int decimals, int round, int strip) {
  return format_double(x, decimals, round, strip, Mode::Plain);
}

KQ_EXPORT STR dtoa_arith(double x, int decimals, int round, int strip) {
  return format_double(x, decimals, round, strip, Mode::Arith);
}
}
