// The SQL table descriptor's byte layout, shared by the record, storage,
// version, editing, look-up and listing sources of this folder (not an
// interface of the engine). docs/sica_format.md is the byte table these
// constants name.
//
// Every number is little-endian and read or written through
// include/velmora/le_coding.h; no structure is laid over the bytes. Walks
// never trust a stored length or offset: a section is clamped to the
// record and an entry that would run past its section ends the walk as
// damaged.
#ifndef VELMORA_SQLCATALOG_SICA_LAYOUT_H
#define VELMORA_SQLCATALOG_SICA_LAYOUT_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/le_coding.h"
#include "velmora/sica.h"

namespace velmora::sqlcatalog {

using velmora::load_le16;
using velmora::load_le32;
using velmora::load_le_word;
using velmora::store_le16;
using velmora::store_le32;
using velmora::store_le_word;

// ---- Magic and versions -----------------------------------------------

inline constexpr std::uint32_t kMagicHigh = 0xACEF0000u;
inline constexpr std::uint32_t kMagicV1 = 0xACEF0001u;
inline constexpr std::uint32_t kMagicV2 = 0xACEF0002u;
inline constexpr std::uint32_t kMagicV3 = 0xACEF0003u;
inline constexpr std::uint32_t kMagicV4 = 0xACEF0004u;
inline constexpr int kTrailer = 4;     // carried by every edit, never read
inline constexpr int kMaxText = 32767; // a 16-bit length read as signed
inline constexpr int kNameWidth = 55;  // a version 4 name field
inline constexpr int kSchemaMax = 54;  // the schema field keeps its terminator
inline constexpr int kShortName = 19;  // a version 0 to 3 name field
inline constexpr int kShortNameMax = 18;

// ---- Sections -------------------------------------------------------------

// Section indexes, in stored order; 0 stands for the header.
enum Section : int {
  kHeaderIndex = 0,
  kColumns = 1,
  kConstraints = 2,
  kReferential = 3,
  kUnique = 4,
  kAssociations = 5,
  kPermissions = 6,
  kGrants = 7,
  kTableOptions = 8,
  kTriggers = 9
};
inline constexpr int kSections = 9;
inline constexpr int kReserved = 10; // the reserved offset, moved with the triggers

// Where the fields of a header lie in one layout; -1 for a field the layout
// does not have.
struct HeaderMap {
  int header;     // header size: where the first section starts
  int schema;     // schema name field
  int table;      // table name field
  int name_width; // width of each name field
  int table_end;  // the zero byte after the table name field
  int checksum;
  int size;
  int owner;
  int lastfield;
  int keycount;
  int toptlen;
  int tflags;
  std::array<int, 11> off;   // [1..9] section offsets, [10] the reserved offset
  std::array<int, 10> count; // [1] data column count, [2..9]; [8] none
  int last;                  // the last section the layout has
};

// clang-format off
// Version 4 (and version 1 in the wide layout).
inline constexpr HeaderMap kV4Map{
    .header = 216, .schema = 4, .table = 59, .name_width = kNameWidth, .table_end = 114,
    .checksum = 116, .size = 120, .owner = 124, .lastfield = 128, .keycount = 140, .toptlen = 196, .tflags = 200,
    .off = {-1, 132, 144, 152, 160, 168, 176, 184, 192, 204, 212},
    .count = {-1, 136, 148, 156, 164, 172, 180, 188, -1, 208},
    .last = kTriggers};
// Version 3: the version 4 header with the names narrowed, every later
// field 72 bytes earlier.
inline constexpr int kV3Shift = 72;
inline constexpr HeaderMap kV3Map{
    .header = 144, .schema = 4, .table = 23, .name_width = kShortName, .table_end = 42,
    .checksum = 44, .size = 48, .owner = 52, .lastfield = 56, .keycount = 68, .toptlen = 124, .tflags = 128,
    .off = {-1, 60, 72, 80, 88, 96, 104, 112, 120, 132, 140},
    .count = {-1, 64, 76, 84, 92, 100, 108, 116, -1, 136},
    .last = kTriggers};
// Versions 1 and 2 in the short layout: the version 3 header up to the
// table-options offset; the table options run to the trailer.
inline constexpr int kShortShift = 20;
inline constexpr HeaderMap kShortMap{
    .header = 124, .schema = 4, .table = 23, .name_width = kShortName, .table_end = 42,
    .checksum = 44, .size = 48, .owner = 52, .lastfield = 56, .keycount = 68, .toptlen = -1, .tflags = -1,
    .off = {-1, 60, 72, 80, 88, 96, 104, 112, 120, -1, -1},
    .count = {-1, 64, 76, 84, 92, 100, 108, 116, -1, -1},
    .last = kTableOptions};
// clang-format on

// Every field of version 3 from the checksum on lies 72 bytes before its
// version 4 place; the short layout is version 3 less its last 20 bytes.
constexpr bool shifted_maps() {
  const HeaderMap &a = kV4Map, &b = kV3Map, &c = kShortMap;
  if (a.checksum - b.checksum != kV3Shift || a.header - b.header != kV3Shift ||
      b.header - c.header != kShortShift)
    return false;
  for (int k = 1; k <= kReserved; ++k) {
    if (a.off[k] - b.off[k] != kV3Shift) return false;
    if (k <= kTableOptions && c.off[k] != b.off[k]) return false;
  }
  return a.toptlen - b.toptlen == kV3Shift && a.tflags - b.tflags == kV3Shift &&
         a.keycount - b.keycount == kV3Shift;
}
static_assert(shifted_maps());

// Version 0: no magic, no offsets; the sections follow the header in the
// order columns, constraints, permissions, grants.
namespace v0 {
inline constexpr int kSchema = 0;
inline constexpr int kTable = 19;
inline constexpr int kChecksum = 40;
inline constexpr int kSize = 44;
inline constexpr int kOwner = 48;
inline constexpr int kLastField = 52;
inline constexpr int kDataCount = 56;
inline constexpr int kKeyCount = 60;
inline constexpr int kConsCount = 64;
inline constexpr int kPermCount = 68;
inline constexpr int kGrantCount = 72;
inline constexpr int kHeader = 76;
inline constexpr std::int32_t kMaxSize = 102400;
} // namespace v0

// The layout of a record with this magic (and byte 23, which tells the two
// layouts of version 1 apart); null for version 0 (no magic).
const HeaderMap *header_map(const unsigned char *rec);
// The version: the magic's low half, 0 without a magic.
int record_version(const unsigned char *rec);
// Where the checksum field lies: 116, 44 or 40.
int checksum_at(const unsigned char *rec);

// ---- Entries ----------------------------------------------------------------

// The shape of one kind of entry: its length fields, where its texts (or
// 16-bit lists) start, and its size: (base + unit x sum of the lengths)
// rounded up to a multiple of 4. base exceeds texts_at by the slack that
// every entry carries zeroed (docs/decisions.md).
struct EntryShape {
  int texts_at;
  int base;
  int unit; // 1 for texts, 2 for lists of 16-bit numbers
  int nlen;
  std::array<int, 7> len_at;
};

// The shapes of the current version's sections (columns to triggers; the
// table options have none), and of version 0's columns and constraints.
const EntryShape &entry_shape(int section);
inline constexpr EntryShape kV0Column{22, 24, 1, 5, {8, 10, 12, 14, 16, 0, 0}};
inline constexpr EntryShape kV0Constraint{6, 8, 1, 3, {0, 2, 4, 0, 0, 0, 0}};

inline constexpr std::int32_t pad4(std::int64_t n) {
  return static_cast<std::int32_t>((n + 3) & ~std::int64_t{3});
}

// Length field i of an entry (signed); the size of an entry from its own
// length fields, -1 when a length is negative or the entry would exceed
// avail bytes.
int entry_length(const EntryShape &s, const unsigned char *entry, int i);
std::int32_t entry_size(const EntryShape &s, const unsigned char *entry, std::int64_t avail);
// Text i of an entry (the bytes of list i for a list shape).
std::string_view entry_text(const EntryShape &s, const unsigned char *entry, int i);
// Text i as a new NUL-terminated KQmalloc copy; null when empty unless
// always is set.
char *entry_text_copy(const EntryShape &s, const unsigned char *entry, int i, bool always = false);

// A zero-filled entry of a shape with its lengths and texts written; the
// fixed fields are the caller's to fill. Texts longer than kMaxText make it
// fail (ok false).
struct NewEntry {
  std::vector<unsigned char> bytes;
  bool ok = true;
};
NewEntry make_entry(const EntryShape &s, std::initializer_list<std::string_view> texts);

// The bytes of a 16-bit list whose element 0 is its count (null: empty),
// little-endian; ok false for a negative count or one above kMaxText.
std::string list_bytes(const std::int16_t *list, bool *ok);

// ---- Sections of a record -----------------------------------------------------

struct Span {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t count = 0;
};
// Section k of a record in a layout: its start, its end (the next section's
// start, or the trailer) and its count of entries (columns: data + key
// parts); clamped to the header and the record's size.
Span section_span(const unsigned char *rec, const HeaderMap &m, int k);

// One entry met by a walk: its 1-based number, where it starts and its size.
struct EntryRef {
  int number;
  std::int32_t at;
  std::int32_t size;
  const unsigned char *p;
};

// Walks the entries of section k in a layout, calling f(EntryRef) until it
// returns false. Returns false when the section is damaged (an entry runs
// past its end, or fewer entries fit than its count says).
template <class F> bool walk_section(const unsigned char *rec, const HeaderMap &m, int k, F f) {
  const Span s = section_span(rec, m, k);
  const EntryShape &shape = entry_shape(k);
  std::int32_t at = s.start;
  for (int n = 1; n <= s.count; ++n) {
    const std::int32_t size = entry_size(shape, rec + at, s.end - at);
    if (size <= 0) return false;
    if (!f(EntryRef{n, at, size, rec + at})) return true;
    at += size;
  }
  return true;
}
// The same in the current layout.
template <class F> bool walk(const unsigned char *rec, int k, F f) {
  return walk_section(rec, kV4Map, k, f);
}
// The first entry of section k (current layout) for which match holds.
template <class F> bool find_entry(const unsigned char *rec, int k, F match, EntryRef *found) {
  bool hit = false;
  walk(rec, k, [&](const EntryRef &e) {
    if (!match(e)) return true;
    *found = e;
    hit = true;
    return false;
  });
  return hit;
}
// A name given: not null and not empty.
inline bool named(const char *s) {
  return s != nullptr && *s != '\0';
}

// ---- Whole records -------------------------------------------------------------

inline std::int32_t get32(const unsigned char *rec, int at) {
  return static_cast<std::int32_t>(load_le32(rec + at));
}
inline void put32(unsigned char *rec, int at, std::int32_t v) {
  store_le32(rec + at, static_cast<std::uint32_t>(v));
}
inline std::int16_t get16(const unsigned char *rec, int at) {
  return static_cast<std::int16_t>(load_le16(rec + at));
}
inline void put16(unsigned char *rec, int at, std::int32_t v) {
  store_le16(rec + at, static_cast<std::uint16_t>(v));
}

// The record's size field (current layout).
inline std::int32_t record_size(const unsigned char *rec) {
  return get32(rec, kV4Map.size);
}

// The byte sum that the checksum field holds: every byte taken as a signed
// 8-bit value, wrapping 32-bit, the field itself counted as zero.
std::int32_t checksum_of(const unsigned char *rec, std::int32_t length, int field_at);
// Whether the stored checksum matches the record's size (taken from the
// size field next to it, which must lie within limit bytes).
bool checksum_ok(const unsigned char *rec, std::int64_t limit);
// Sets the checksum field over the record's size.
void set_checksum(unsigned char *rec);

// A name field as text (up to its first zero, within the field).
std::string name_field(const unsigned char *rec, int at, int width);
inline std::string table_name(const unsigned char *rec) {
  return name_field(rec, kV4Map.table, kNameWidth);
}
inline std::string schema_name(const unsigned char *rec) {
  return name_field(rec, kV4Map.schema, kNameWidth);
}

// A new record of size + delta bytes: the old bytes before at, the entry,
// then the old bytes from at + old_len on (trailer included); the size
// field grown by delta and the offsets after section index shifted.
// Null when the result would not fit a 32-bit size.
SICA *splice(const SICA *rec, std::int32_t at, std::int32_t old_len, std::span<const unsigned char> entry,
             int index);

// Offsets moved by DBsica_shift for a section index, in a layout.
void shift_offsets(unsigned char *rec, const HeaderMap &m, std::int32_t delta, int index);

// A copy of a record's bytes in a new block.
unsigned char *copy_block(const unsigned char *p, std::size_t n);
// A NUL-terminated KQmalloc copy of a text.
char *copy_text(std::string_view s);

// Column reference lists: "N" names data column N, "0 K" key part K.
struct ColumnRef {
  bool key;
  int number;
};
std::vector<ColumnRef> parse_column_refs(std::string_view list);
// The blank-separated words of a text.
std::vector<std::string_view> words(std::string_view text);

// The process's note of the last decoded record: its magic, and whether the
// last upgrade started from version 0 (the listing shows them).
struct DecodeNote {
  std::uint32_t last_magic = 0;
  bool from_v0 = false;
};
DecodeNote &decode_note();

// Upgrade to the current version of a record whose block holds length
// bytes (-1: unknown, trust the size field). Same contract as mkv1.
SICA *upgrade(SICA *rec, std::int64_t length);

} // namespace velmora::sqlcatalog

#endif
