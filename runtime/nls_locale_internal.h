// Byte layout of the locale descriptor's blocks and category records, and
// the routines the locale units share (docs/nls_locales.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/kqconfig.h"
#include "velmora/le_coding.h"
#include "velmora/nlslocale.h"

namespace velmora::nlslc {

enum Block { kLocales = 0, kIndex = 1, kStrings = 2, kChars = 3, kWords = 4 };
inline constexpr int kBlocks = 5;
inline constexpr uint32_t kHead = 12; // {bytes allocated, capacity, count}
inline constexpr uint32_t kEntrySize[kBlocks] = {168, 4, 1, 8, 4};
inline constexpr uint32_t kInitialSize[kBlocks] = {180, 16, 16, 20, 16};
inline constexpr uint32_t kLocaleEntry = 168;
inline constexpr uint32_t kRecordAt = 8; // first category record in a locale entry
inline constexpr uint32_t kRecord = 20;
inline constexpr uint32_t kNoName = 0xFFFFFFFFu;

// Fields of a 20-byte category record.
inline constexpr int kRecType = 0, kRecShared = 1, kRecName = 4, kRecCount = 8, kRecSize = 12, kRecFirst = 16;

inline uint32_t blk_size(const unsigned char *b) {
  return load_le32(b);
}
inline uint32_t blk_capacity(const unsigned char *b) {
  return load_le32(b + 4);
}
inline uint32_t blk_count(const unsigned char *b) {
  return load_le32(b + 8);
}
inline uint32_t round4(uint32_t n) {
  return (n + 3u) & ~3u;
}

// A category record's fields.
struct CatRecord {
  uint8_t type = 0;
  uint8_t shared = 0;
  uint32_t name = 0;
  uint32_t count = 0;
  uint32_t size = 0;
  uint32_t first = 0;
  static CatRecord read(const unsigned char *r) {
    return {r[kRecType],
            r[kRecShared],
            load_le32(r + kRecName),
            load_le32(r + kRecCount),
            load_le32(r + kRecSize),
            load_le32(r + kRecFirst)};
  }
  void write(unsigned char *r) const {
    r[kRecType] = type;
    r[kRecShared] = shared;
    r[2] = r[3] = 0;
    store_le32(r + kRecName, name);
    store_le32(r + kRecCount, count);
    store_le32(r + kRecSize, size);
    store_le32(r + kRecFirst, first);
  }
};

// Read access to five blocks (a descriptor's or the stored area's).
struct Blocks {
  const unsigned char *b[kBlocks] = {};
  bool ok() const { return b[0] != nullptr; }
  uint32_t locales() const { return blk_count(b[kLocales]); }
  const unsigned char *entry(uint32_t i) const { return b[kLocales] + kHead + i * kLocaleEntry; }
  const unsigned char *record(uint32_t i, int c) const { return entry(i) + kRecordAt + c * kRecord; }
  // A NUL-terminated string at a position of the string block (bounded).
  std::string_view string_at(uint32_t pos) const;
  std::string_view locale_name(uint32_t i) const { return string_at(load_le32(entry(i) + 4)); }
  // Item k (from 2) of a string category record, or false.
  bool item(const CatRecord &r, int k, std::string_view &out) const;
  // Entry of a character or 32-bit category for a code point (null beyond).
  const unsigned char *char_entry(const CatRecord &r, uint32_t cp) const;
  const unsigned char *word_entry(const CatRecord &r, uint32_t cp) const;
};

// The stored locale area the process reads: the attached segment's or one
// installed directly (tests, tools); not ok() when there is none.
const Blocks &stored_blocks();
// Attaches the stored area at base (null detaches): -1 when it is missing.
int attach_area(const unsigned char *base, uint32_t limit);
// Loads every installed locale of <root>/nls/locales/install into a new
// descriptor: 0 or the error of the first failure (message printed).
int load_installed(const std::string &root, LocDesc **out);
// The size the descriptor needs in the segment.
uint32_t area_size(const LocDesc *desc);
// Normalises the descriptor and copies its blocks to area (room bytes): 0
// or -5 when they do not fit.
int store_area(LocDesc *desc, unsigned char *area, uint32_t room);
// The current record of category c, and the blocks the current locale
// reads (false when no locale area is attached).
const CatRecord current_record(int c);
bool current_blocks(Blocks &v);
// The NUL-terminated 32-byte name at a word of the configuration record
// (empty before the main segment is attached).
std::string config_name(kqconfig_word word);
// Reads a whole file; 0, the system error or -7 on a short read.
int read_file(const std::string &path, std::string &data);
// Decodes one character of one to three bytes (with the mark bytes as
// U+F8xx); the byte count, or 0 when invalid or past n.
int char_decode(const unsigned char *p, std::size_t n, uint32_t &cp);

} // namespace velmora::nlslc
