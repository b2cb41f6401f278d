// The 32-bit hash routines: the general and the sequence-number routine of
// dynamic files (entries 20 and 21 of phash) and the fold hash behind
// DBmv_hash.
//
// They work in 32-bit arithmetic (mod 2^32) with the multiplier 0x5646A2C3
// and return 31-bit values (the high half of the 64-bit result is 0). The
// general routine folds every byte into a rotating word and multiplies once;
// the sequence-number routine folds runs of ASCII digits into a number, in
// groups of eight digits, apart from the other bytes, so that keys differing
// only in a trailing sequence number spread evenly over the groups.
#include "velmora/dbhash.h"

#include <bit>
#include <cstdint>

namespace velmora::storage {
namespace {

constexpr std::uint32_t kMultiplier = 0x5646A2C3u;

// The 32 bits of x in reverse order (bit 0 becomes bit 31).
constexpr std::uint32_t reverse_bits(std::uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
static_assert(reverse_bits(1u) == 0x80000000u && reverse_bits(0x0000000Cu) == 0x30000000u);

constexpr std::uint32_t byte_swap(std::uint32_t x) {
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" uint64_t DBos_hash_general(int len, const unsigned char *key) {
  if (len <= 0 || key == nullptr) return 0;
  std::uint32_t h = 0;
  for (int i = 0; i < len; ++i)
    h = std::rotr(h ^ key[i], 5);
  h *= kMultiplier;
  return reverse_bits(h) & 0x7FFFFFFFu;
}

extern "C" uint64_t DBos_hash_seqnum(int len, const unsigned char *key) {
  if (len <= 0 || key == nullptr) return 0;
  std::uint32_t run = 0, sum = 0, other = 0;
  // A 16-bit digit count in the stored format; only its residue mod 8
  // matters, which wrapping does not change.
  std::uint16_t digits = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char b = key[i];
    if (b >= '0' && b <= '9') {
      run = run * 10u + static_cast<std::uint32_t>(b - '0');
      ++digits;
      if (digits % 8 == 0) {
        sum += run;
        run = 0;
      }
    } else {
      other = std::rotr(other ^ b, 5);
    }
  }
  std::uint32_t h = (reverse_bits(run + sum) + other) * kMultiplier;
  return reverse_bits(h) & 0x7FFFFFFFu;
}

extern "C" uint32_t DBos_hash_fold(int len, const unsigned char *key) {
  if (len <= 0 || key == nullptr) return 0;
  std::uint32_t w = 0;
  // From the last byte to the first: every fourth position (i mod 4 == 3)
  // rotates the word first; byte i lands in byte 3 - (i mod 4) of the word.
  for (int i = len - 1; i >= 0; --i) {
    unsigned pos = static_cast<unsigned>(i) % 4u;
    if (pos == 3) w = std::rotl(w, 1);
    w ^= static_cast<std::uint32_t>(key[i] ^ 0x80u) << (8 * (3 - pos));
  }
  if (w & 0x80000000u) w = 0u - w; // the absolute value as a signed word
  std::uint32_t h = w * kMultiplier;
  return byte_swap(h) & 0x7FFFFFFFu;
}

extern "C" int DBmv_hash(const unsigned char *key, int len, int n) {
  if (n < 1) n = 1;
  std::uint32_t v = DBos_hash_fold(len, key) % 100000007u;
  return static_cast<int>(v % static_cast<std::uint32_t>(n)) + 1;
}
