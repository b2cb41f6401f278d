// The flag bits of a log header and the same flags in a log descriptor:
// the header keeps them in its own order. Shared by the log files, the raw
// logs and the log tapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace velmora::lg {

inline constexpr uint32_t kHeaderFlagBits[] = {1, 2, 4, 8, 16, 32};
inline constexpr uint32_t kDescFlagBits[] = {1, 32, 2, 4, 8, 16};

// The descriptor's flags for a header's flag word.
inline uint32_t desc_flags(uint32_t header) {
  uint32_t out = 0;
  for (std::size_t i = 0; i < std::size(kHeaderFlagBits); ++i)
    if (header & kHeaderFlagBits[i]) out |= kDescFlagBits[i];
  return out;
}

// The header's flag word for a descriptor's flags.
inline uint32_t header_flags(uint32_t desc) {
  uint32_t out = 0;
  for (std::size_t i = 0; i < std::size(kDescFlagBits); ++i)
    if (desc & kDescFlagBits[i]) out |= kHeaderFlagBits[i];
  return out;
}

} // namespace velmora::lg
