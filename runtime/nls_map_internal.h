// The compiled map table as the builder, the conversion engine and the map
// files see it: field positions, a bounds-checked reader of the trie and
// the longest-match walk shared by the string mapper, the width count and
// the decoders.
#ifndef VELMORA_RUNTIME_NLS_MAP_INTERNAL_H
#define VELMORA_RUNTIME_NLS_MAP_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"

namespace velmora::nlsmap {

// Table head.
constexpr std::size_t kTrieSizeAt = 0, kFlagsAt = 4, kGbAt = 8, kDefaultAt = 12, kSubstAt = 16;
constexpr std::size_t kShiftAt[2] = {24, 68};
constexpr std::size_t kHeadBytes = 112;
constexpr std::size_t kSubstMax = 8;
// Shift slot.
constexpr std::size_t kShiftSlotBytes = 44, kShiftSeqAt = 0, kShiftNameLenAt = 4, kShiftNameAt = 8,
                      kShiftTargetAt = 40, kNameMax = 32;
// Flags.
constexpr std::uint32_t kTypeMask = 7, kTypeTable = 0, kTypeUtf8 = 1, kTypeUcs2Be = 2, kTypeUcs2Le = 4;
constexpr std::uint32_t kFlagStateful = 0x80, kFlagMultibyte = 0x100, kFlagWide = 0x200;
// Trie words.
constexpr std::uint32_t kPageWords = 65280, kRootWords = 256, kNodeWords = 16;
constexpr std::uint16_t kNoEntry = 0xFFFF, kNextPage = 0xFF00;
constexpr std::uint16_t kShiftRecord = 0x80;
// The empty table: the head and the root of page 0.
constexpr std::size_t kNewTableBytes = kHeadBytes + kRootWords * 2;
// Map file header.
constexpr std::size_t kFileHeadBytes = 56, kFileVersionAt = 4, kFileNameLenAt = 8, kFileNameAt = 12,
                      kFileInSizeAt = 44, kFileOutSizeAt = 48, kFileSumAt = 52;
constexpr std::uint32_t kFileVersion = 4;

inline std::size_t round4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Read access to one table. Every trie read is checked against the trie
// size, so a damaged table reads as "no entry" instead of past its end.
struct MapView {
  const unsigned char *t = nullptr;

  explicit MapView(const void *table) : t(static_cast<const unsigned char *>(table)) {}
  std::uint32_t words() const { return load_le32(t + kTrieSizeAt); }
  std::size_t bytes() const { return kHeadBytes + std::size_t{words()} * 2; }
  std::uint32_t flags() const { return load_le32(t + kFlagsAt); }
  std::uint32_t type() const { return flags() & kTypeMask; }
  bool stateful() const { return (flags() & kFlagStateful) != 0; }
  bool gb18030() const { return load_le32(t + kGbAt) != 0; }
  std::uint32_t default_record() const { return load_le32(t + kDefaultAt); }
  int default_width() const { return static_cast<int>((default_record() >> 4) & 0xF); }
  bool is_input() const { return default_width() == 0; }
  std::string_view substitute() const {
    std::size_t n = default_record() & 0xF;
    if (n > kSubstMax) n = kSubstMax;
    return {reinterpret_cast<const char *>(t + kSubstAt), n};
  }
  std::uint16_t word(std::size_t i) const {
    return i < words() ? load_le16(t + kHeadBytes + i * 2) : kNoEntry;
  }
  const unsigned char *word_bytes(std::size_t i) const { return t + kHeadBytes + i * 2; }
  // Shift slot s: its sequence (up to 4 bytes, empty when free), name and
  // target position.
  std::string_view shift_sequence(int s) const {
    const unsigned char *p = t + kShiftAt[s] + kShiftSeqAt;
    std::size_t n = 0;
    while (n < 4 && p[n] != 0)
      ++n;
    return {reinterpret_cast<const char *>(p), n};
  }
  std::string_view shift_name(int s) const {
    std::size_t n = load_le32(t + kShiftAt[s] + kShiftNameLenAt);
    if (n > kNameMax) n = kNameMax;
    return {reinterpret_cast<const char *>(t + kShiftAt[s] + kShiftNameAt), n};
  }
  std::uint32_t shift_target(int s) const { return load_le32(t + kShiftAt[s] + kShiftTargetAt); }
};

// The outcome of a longest-match walk from one position of the text.
enum class MatchKind { None, Byte, Record, Shift, Escape };
struct Match {
  MatchKind kind = MatchKind::None;
  std::size_t consumed = 0; // input bytes the match (or the failed walk) took
  unsigned char byte = 0;   // MatchKind::Byte
  const unsigned char *out = nullptr;
  std::size_t outlen = 0; // MatchKind::Record, and the nested record of Escape
  int width = 0;
  bool truncated = false; // the walk stopped only because the input ended
};

// Walks the trie of `map` over `text` (at least one byte) and returns the
// longest entry matched; a prefix record reached on the way is the answer
// when nothing longer matches.
Match match(const MapView &map, const unsigned char *text, std::size_t length);

// The target table of shift slot s of `map`, in the same direction as `map`;
// null when it cannot be found.
const unsigned char *shift_target_table(const MapView &map, int s);

// Bytes of the internal character starting at p (at most `left`) by the
// lead-byte rule, with four-byte UTF-8 taken whole.
std::size_t internal_char_length(const unsigned char *p, std::size_t left);

} // namespace velmora::nlsmap

#endif
