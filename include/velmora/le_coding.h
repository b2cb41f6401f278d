// The one coding of the engine's stored formats: every number in a file
// header, an item, a buffer chain or a change record is read and written
// through these, whatever the byte order of the machine (docs/file_format.md
// gives the layouts). Stored formats are little-endian; the few streams that
// other systems read as well (the counted blocks of a tape dump) keep their
// big-endian counts through the *_be16 pair at the end.
#ifndef VELMORA_LE_CODING_H
#define VELMORA_LE_CODING_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora {

inline std::uint16_t load_le16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load_le32(const unsigned char *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const unsigned char *p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
inline void store_le16(unsigned char *p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// One store of the whole word on a little-endian machine (a byte loop is
// what the compiler keeps otherwise); byte by byte elsewhere.
inline void store_le32(unsigned char *p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 4; ++i)
      p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
inline void store_le64(unsigned char *p, std::uint64_t v) {
  store_le32(p, static_cast<std::uint32_t>(v));
  store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// A word of 4 or 8 bytes (the link width of a layout): 8 bytes read whole,
// 4 bytes sign-extended, as stored offsets and counts are signed.
inline std::int64_t load_le_word(const unsigned char *p, int width) {
  return width == 8 ? static_cast<std::int64_t>(load_le64(p))
                    : static_cast<std::int64_t>(static_cast<std::int32_t>(load_le32(p)));
}
inline void store_le_word(unsigned char *p, int width, std::int64_t v) {
  if (width == 8)
    store_le64(p, static_cast<std::uint64_t>(v));
  else
    store_le32(p, static_cast<std::uint32_t>(v));
}

// Big-endian forms, for the wire and tape formats that store counts in
// network order (docs/rpc_formats.md, docs/tape_formats.md).
inline std::uint16_t load_be16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void store_be16(unsigned char *p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline std::uint32_t load_be32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
inline std::uint64_t load_be64(const unsigned char *p) {
  return std::uint64_t{load_be32(p)} << 32 | std::uint64_t{load_be32(p + 4)};
}
inline void store_be32(unsigned char *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void store_be64(unsigned char *p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

} // namespace velmora

#endif
