// Text helpers shared by the security, network and HTTP code. ASCII letters
// compare without regard to case; no other character is folded.
#include <cstring>

#include "velmora/sctx.h"

namespace {

// Copies and compares strings and converts between hex text and bytes. The comparisons fold both
// sides through upper and return 0 for a match, otherwise a signed order; they differ in whether a
// count or a NUL ends each side.
int upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

} // namespace

extern "C" {

// A null buffer makes it allocate n + 1 bytes, which the caller frees with KQfree; a given buffer
// needs that same room.
char *U_makestr(char *buffer, int n, const char *bytes) {
  if (n < 0) n = 0;
  if (buffer == nullptr) buffer = static_cast<char *>(KQmalloc(static_cast<size_t>(n) + 1));
  if (n > 0) std::memcpy(buffer, bytes, static_cast<size_t>(n));
  buffer[n] = 0;
  return buffer;
}

// Compares at most n characters of a with the whole of b: with n = 3, "abcdef" equals "abc" but
// comes before "abcd".
int U_strnicmp(int n, const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  int i = 0;
  for (; i < n && x[i] != 0; ++i) {
    if (y[i] == 0) return 1;
    const int d = upper(x[i]) - upper(y[i]);
    if (d != 0) return d;
  }
  return y[i] == 0 ? 0 : -1;
}

// Equal once nb characters of b have matched, so "abcd" matches "abc" with nb = 3.
int U_strnicmp2(int na, const char *a, const char *b, int nb) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (int i = 0;; ++i) {
    if (i >= nb) return 0;
    if (i >= na || x[i] == 0) return y[i] == 0 ? 0 : -1;
    if (y[i] == 0) return 1;
    const int d = upper(x[i]) - upper(y[i]);
    if (d != 0) return d;
  }
}

int U_stricmp(const char *a, const char *b) {
  return U_strnicmpz(INT32_MAX, a, b);
}

int U_strnicmpz(int n, const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (int i = 0; i < n; ++i) {
    const int d = upper(x[i]) - upper(y[i]);
    if (d != 0 || x[i] == 0) return d;
  }
  return 0;
}

// Wipes hex whether or not it succeeds. An odd last digit fills the high half: "1a2" gives 0x1a,
// 0x20. Returns 0 on a bad digit or more than 2 * n digits.
int U_hex_to_bytes(char *hex, int n, unsigned char *output) {
  std::memset(output, 0, static_cast<size_t>(n));
  const size_t digits = std::strlen(hex);
  bool good = digits <= static_cast<size_t>(n) * 2;
  for (size_t i = 0; good && i < digits; ++i) {
    const int v = hex_digit(static_cast<unsigned char>(hex[i]));
    if (v < 0) good = false;
    else output[i / 2] = static_cast<unsigned char>(output[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  std::memset(hex, 0, digits);
  return good ? 1 : 0;
}

// Stops at the first zero byte; output needs two characters per byte before it, plus the NUL.
void U_bytes_to_hex(char *output, const unsigned char *bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (; *bytes != 0; ++bytes) {
    *output++ = kDigits[*bytes >> 4];
    *output++ = kDigits[*bytes & 15];
  }
  *output = 0;
}

} // extern "C"
