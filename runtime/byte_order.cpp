// Byte-order primitives and the conversion of one double between float
// formats.
//
// A conversion between two byte orders is a fixed permutation of the
// stored bytes (the same in both directions), chosen by the pair of orders
// and the width; a pair that is not two different orders of 1 to 3 leaves
// the bytes alone. The readers apply the permutation from the given order
// to order 2 on a copy and decode that little-endian.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "velmora/le_coding.h"
#include "velmora/object_code.h"

namespace {

using Perm16 = std::array<unsigned char, 2>;
using Perm32 = std::array<unsigned char, 4>;
using Perm64 = std::array<unsigned char, 8>;

// Which pair of orders a conversion is: 0 none, else 1 (1<->2), 2 (1<->3),
// 3 (2<->3).
int order_pair(int from, int to) {
  if (from == to || from < 1 || from > 3 || to < 1 || to > 3) return 0;
  int lo = std::min(from, to), hi = std::max(from, to);
  if (lo == 1) return hi == 2 ? 1 : 2;
  return 3;
}

// Output byte i takes stored byte perm[i].
constexpr Perm16 kPerm16[4] = {{0, 1}, {1, 0}, {1, 0}, {0, 1}};
constexpr Perm32 kPerm32[4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
constexpr Perm64 kPerm64[4] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4, 7, 6}, {2, 3, 0, 1, 6, 7, 4, 5}};

template <size_t N> void permute(unsigned char *p, const std::array<unsigned char, N> &perm) {
  unsigned char in[N];
  std::memcpy(in, p, N);
  for (size_t i = 0; i < N; ++i)
    p[i] = in[perm[i]];
}

unsigned char reverse_bits(unsigned char b) {
  b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void reverse8(unsigned char *p) {
  std::reverse(p, p + 8);
}
void swap_units(unsigned char *p) {
  for (int i = 0; i < 8; i += 2)
    std::swap(p[i], p[i + 1]);
}

// Format codes: 0 counts as 16.
int format_code(int f) {
  return f == 0 ? KQ_FLOAT_IEEE_MSB : f;
}
bool is_ieee_msb(int f) {
  return f == KQ_FLOAT_IEEE_MSB;
}
bool is_ieee_lsb(int f) {
  return f == KQ_FLOAT_IEEE_LSB;
}

// The 8-bit-exponent format: a 64-bit pattern sign | exponent (8 bits,
// excess 128, value 0.1f x 2^(e-128)) | fraction (55 bits), stored as four
// 16-bit units from the most significant one, each unit low byte first.
constexpr int kShortExpRebase = 894; // IEEE exponent - 894 = 8-bit exponent

uint64_t load_short_exp(const unsigned char *p) {
  uint64_t v = 0;
  for (int unit = 0; unit < 4; ++unit)
    v = v << 16 | velmora::load_le16(p + 2 * unit);
  return v;
}
void store_short_exp(unsigned char *p, uint64_t v) {
  for (int unit = 3; unit >= 0; --unit, v >>= 16)
    velmora::store_le16(p + 2 * unit, static_cast<uint16_t>(v));
}

// 8-bit-exponent form to native IEEE; the three low fraction bits are lost.
void short_exp_to_ieee(unsigned char *p) {
  uint64_t v = load_short_exp(p);
  uint64_t sign = v >> 63;
  uint64_t exp = v >> 55 & 0xFF;
  uint64_t frac = v & ((uint64_t{1} << 55) - 1);
  uint64_t ieee = exp == 0 ? 0 : sign << 63 | (exp + kShortExpRebase) << 52 | frac >> 3;
  velmora::store_le64(p, ieee);
}

// Native IEEE to the 8-bit-exponent form; false when the exponent does not
// fit its eight bits (zero stays zero).
bool ieee_to_short_exp(unsigned char *p) {
  uint64_t v = velmora::load_le64(p);
  uint64_t sign = v >> 63;
  int64_t exp = static_cast<int64_t>(v >> 52 & 0x7FF);
  uint64_t frac = v & ((uint64_t{1} << 52) - 1);
  if (exp == 0 && frac == 0) {
    store_short_exp(p, 0);
    return true;
  }
  int64_t e = exp - kShortExpRebase;
  if (exp == 0x7FF || e < 1 || e > 0xFF) return false;
  store_short_exp(p, sign << 63 | static_cast<uint64_t>(e) << 55 | frac << 3);
  return true;
}

} // namespace

extern "C" {

KQ_EXPORT void Convert(void *word, int from, int to) {
  if (int pair = order_pair(from, to)) permute(static_cast<unsigned char *>(word), kPerm32[pair]);
}

KQ_EXPORT void Convert64(void *value, int from, int to) {
  if (int pair = order_pair(from, to)) permute(static_cast<unsigned char *>(value), kPerm64[pair]);
}

KQ_EXPORT void Convshrt(void *half, int from, int to) {
  if (int pair = order_pair(from, to)) permute(static_cast<unsigned char *>(half), kPerm16[pair]);
}

KQ_EXPORT uint32_t Getword(const void *address, int order) {
  unsigned char b[4];
  std::memcpy(b, address, 4);
  Convert(b, order, KQ_ORDER_NATIVE);
  return velmora::load_le32(b);
}

KQ_EXPORT uint64_t Getlong(const void *address, int order) {
  unsigned char b[8];
  std::memcpy(b, address, 8);
  Convert64(b, order, KQ_ORDER_NATIVE);
  return velmora::load_le64(b);
}

KQ_EXPORT uint16_t Getshort(const void *address, int order) {
  unsigned char b[2];
  std::memcpy(b, address, 2);
  Convshrt(b, order, KQ_ORDER_NATIVE);
  return velmora::load_le16(b);
}

KQ_EXPORT void Bitflip(void *word, int from, int to) {
  if (from == to) return;
  auto *p = static_cast<unsigned char *>(word);
  uint32_t v = velmora::load_le32(p), r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1)
    r = r << 1 | (v & 1);
  velmora::store_le32(p, r);
}

KQ_EXPORT void Bitmaskflip(void *word, int from, int to) {
  if (from == to) return;
  auto *p = static_cast<unsigned char *>(word);
  for (int i = 0; i < 4; ++i)
    p[i] = reverse_bits(p[i]);
}

int Convertfloat(void *value, int from_format, int to_format) {
  auto *p = static_cast<unsigned char *>(value);
  int from = format_code(from_format), to = format_code(to_format);
  if (to == KQ_FLOAT_NATIVE) {
    // The native form: the other formats are told by their own bit first,
    // an IEEE double in either order is taken as it stands (the object
    // converter has already put its bytes in the object's target order).
    if (from & KQ_FLOAT_SHORT_EXP) {
      short_exp_to_ieee(p);
      errno = EDOM;
      return -1;
    }
    if (from & KQ_FLOAT_IEEE_UNITS) swap_units(p);
    return 0;
  }
  if (from == to) return 0;
  if ((is_ieee_lsb(from) && is_ieee_msb(to)) || (is_ieee_msb(from) && is_ieee_lsb(to))) {
    reverse8(p);
    return 0;
  }
  if (to == KQ_FLOAT_SHORT_EXP && (is_ieee_lsb(from) || is_ieee_msb(from) || from == KQ_FLOAT_NATIVE)) {
    unsigned char native[8];
    std::memcpy(native, p, 8);
    if (is_ieee_msb(from)) reverse8(native);
    if (!ieee_to_short_exp(native)) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(p, native, 8);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

} // extern "C"
