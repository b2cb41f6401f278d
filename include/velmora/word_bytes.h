// Byte searches eight bytes at a time: which bytes of a word hold a given
// value. A word's bytes are taken in memory order from its low end, as
// load_le64 reads them.
#ifndef VELMORA_WORD_BYTES_H
#define VELMORA_WORD_BYTES_H

#include <cstdint>

namespace velmora {

// Bit 7 of each byte of w equal to b, every other bit clear. Exact for
// every byte (no borrow runs from one byte into the next), so the bytes
// found can be counted as well as the first one taken.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  constexpr std::uint64_t kEach = 0x0101010101010101ull;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t x = w ^ (kEach * b); // a matching byte becomes 0
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

static_assert(bytes_equal(0x0000000000FE01FEull, 0xFE) == 0x0000000000800080ull);
static_assert(bytes_equal(0x01FF000000000000ull, 0x00) == 0x0000808080808080ull);

} // namespace velmora

#endif
