// Group arithmetic: from a key's hash value to the file offset of its group's
// primary block, for hashed files (fixed modulus) and dynamic files (linear
// hashing over a base modulus B and a next-split pointer S).
//
// Only the low 31 bits of the hash value count, so every group number is
// below 2^31 and every offset below 2^62 plus the start of groups. The
// functions take plain values; the descriptor's DBhash and T30hash pass
// their modulus, group size, start of groups and information block.
#include "velmora/dbhash.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace velmora::storage {
namespace {

std::int64_t group_offset(std::int64_t group, std::int32_t group_size, std::int64_t start) {
  // Done unsigned: a nonsense group size or start must not be undefined.
  std::uint64_t off =
      static_cast<std::uint64_t>(group) * static_cast<std::uint64_t>(std::int64_t{group_size}) +
      static_cast<std::uint64_t>(start);
  return static_cast<std::int64_t>(off);
}

std::int32_t load_i32(std::span<const unsigned char> block, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | block[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}

std::int64_t load_i64(std::span<const unsigned char> block, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | block[at + static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

} // namespace

std::optional<LinearHashState> linear_hash_state(std::span<const unsigned char> block, int layout) {
  // Items 1 (hash type), 5 (base modulus) and 9 (next split), by layout.
  LinearHashState s;
  switch (layout) {
  case 1:
    if (block.size() < 36) return std::nullopt;
    s.hash_type = load_i32(block, 0);
    s.base_modulus = load_i32(block, 16);
    s.next_split = load_i32(block, 32);
    return s;
  case 3:
    if (block.size() < 56) return std::nullopt;
    s.hash_type = load_i32(block, 40);
    s.base_modulus = load_i32(block, 12);
    s.next_split = load_i32(block, 28);
    return s;
  case 5:
    if (block.size() < 56) return std::nullopt;
    s.hash_type = load_i32(block, 40);
    s.base_modulus = load_i64(block, 8);
    s.next_split = load_i64(block, 24);
    return s;
  default:
    return std::nullopt;
  }
}

std::int64_t linear_group(std::uint64_t hash, const LinearHashState &state, bool resize_mode) {
  const std::uint64_t h = hash & kGroupHashMask;
  if (state.base_modulus <= 0) return 0;
  const auto base = static_cast<std::uint64_t>(state.base_modulus);
  // 2B fits: B is below 2^63.
  const std::uint64_t doubled = base * 2;
  std::uint64_t g;
  if (resize_mode && (state.hash_type == 2 || state.hash_type == 18)) {
    if (base == 1) return 0;
    g = h & (base - 1);
    if (static_cast<std::int64_t>(g) + 1 < state.next_split) g = h & (doubled - 1);
  } else {
    g = h % base;
    // Groups below S - 1 have already been split in this round.
    if (static_cast<std::int64_t>(g) + 1 < state.next_split) g = h % doubled;
  }
  return static_cast<std::int64_t>(g);
}

std::int64_t linear_group_offset(std::uint64_t hash, const LinearHashState &state, bool resize_mode,
                                 std::int32_t group_size, std::int64_t start) {
  return group_offset(linear_group(hash, state, resize_mode), group_size, start);
}

} // namespace velmora::storage
