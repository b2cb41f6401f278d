// The SQL table descriptor as a byte record: its layouts, its entries and
// their sizes, section walks, the checksum, and the growth of a section
// that every editing routine shares (DBsica_shift and splice).
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sica_layout.h"
#include "velmora/kqstr.h"

namespace velmora::sqlcatalog {
namespace {

// Indexed directly by section number, so the row order is fixed. The rows for the header and the
// table options are zeroed, and their zero base makes entry_size refuse them. The unit is the byte
// width of one length step: 2 where the texts are 16-bit lists.
constexpr EntryShape kShapes[kSections + 1] = {
    {0, 0, 1, 0, {}},                            // the header: no entries
    {26, 28, 1, 7, {8, 10, 12, 14, 16, 18, 20}}, // columns
    {8, 10, 1, 4, {0, 2, 4, 6, 0, 0, 0}},        // CHECK constraints
    {16, 20, 1, 6, {4, 6, 8, 10, 12, 14, 0}},    // referential constraints
    {6, 8, 1, 3, {0, 2, 4, 0, 0, 0, 0}},         // unique constraints
    {12, 16, 1, 3, {6, 8, 10, 0, 0, 0, 0}},      // associations
    {16, 20, 2, 4, {8, 10, 12, 14, 0, 0, 0}},    // permissions: four 16-bit lists
    {14, 18, 2, 1, {12, 0, 0, 0, 0, 0, 0}},      // grants: one 16-bit list
    {0, 0, 1, 0, {}},                            // table options: one record
    {16, 20, 1, 3, {10, 12, 14, 0, 0, 0, 0}}};   // triggers

bool is_magic(std::uint32_t m) {
  return m >= kMagicV1 && m <= kMagicV4;
}

} // namespace

const EntryShape &entry_shape(int section) {
  // Out-of-range sections get the empty header shape, so callers need no null check.
  if (section < 1 || section > kSections) return kShapes[0];
  return kShapes[section];
}

int record_version(const unsigned char *rec) {
  const std::uint32_t m = load_le32(rec);
  return is_magic(m) ? static_cast<int>(m & 0xFFFFu) : 0;
}

const HeaderMap *header_map(const unsigned char *rec) {
  switch (load_le32(rec)) {
  case kMagicV4:
    return &kV4Map;
  case kMagicV3:
    return &kV3Map;
  case kMagicV2:
    return &kShortMap;
  case kMagicV1:
    // The wide layout keeps a short schema name, so byte 23 is zero; in the
    // short layout it is the table name's first character.
    return rec[23] == 0 ? &kV4Map : &kShortMap;
  default:
    return nullptr;
  }
}

// A record whose magic is not recognised falls back to the v0 position, so the checksum routines
// also work on records without a header map.
int checksum_at(const unsigned char *rec) {
  const HeaderMap *m = header_map(rec);
  return m != nullptr ? m->checksum : v0::kChecksum;
}

int entry_length(const EntryShape &s, const unsigned char *entry, int i) {
  return get16(entry, s.len_at[static_cast<std::size_t>(i)]);
}

std::int32_t entry_size(const EntryShape &s, const unsigned char *entry, std::int64_t avail) {
  // The base must fit before the length fields are read, which keeps those reads inside avail.
  if (s.base == 0 || avail < s.base) return -1;
  std::int64_t sum = 0;
  for (int i = 0; i < s.nlen; ++i) {
    const int n = entry_length(s, entry, i);
    if (n < 0) return -1;
    sum += n;
  }
  // Lengths count units, not bytes: with unit 2, lengths 3 and 1 add 8 bytes to the base. The sum
  // is 64-bit, so large lengths cannot wrap before the comparison with avail.
  const std::int64_t size = pad4(s.base + s.unit * sum);
  return size <= avail ? static_cast<std::int32_t>(size) : -1;
}

// Texts lie back to back, so text i starts after the units of all earlier ones: with unit 2 and
// lengths 3 and 1, text 1 starts 6 bytes past texts_at and is 2 bytes long. Nothing is
// bounds-checked here; run entry_size on the entry first. The view points into the record and dies
// with it.
std::string_view entry_text(const EntryShape &s, const unsigned char *entry, int i) {
  std::int64_t at = s.texts_at;
  for (int j = 0; j < i; ++j)
    at += s.unit * entry_length(s, entry, j);
  const int n = entry_length(s, entry, i) * s.unit;
  return {reinterpret_cast<const char *>(entry + at), static_cast<std::size_t>(n)};
}

char *copy_text(std::string_view s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// An empty text becomes a null pointer unless always is set, in which case it is an allocated
// empty string. The caller owns the result.
char *entry_text_copy(const EntryShape &s, const unsigned char *entry, int i, bool always) {
  const std::string_view t = entry_text(s, entry, i);
  if (t.empty() && !always) return nullptr;
  return copy_text(t);
}

// Texts are given in the order of len_at and may not outnumber its slots. Their sizes are in bytes
// and should be multiples of the unit, since the stored length is the quotient. Other fixed fields
// stay zero for the caller to fill.
NewEntry make_entry(const EntryShape &s, std::initializer_list<std::string_view> texts) {
  NewEntry e;
  std::int64_t sum = 0;
  for (std::string_view t : texts) {
    const std::size_t units = t.size() / static_cast<std::size_t>(s.unit);
    if (units > static_cast<std::size_t>(kMaxText)) e.ok = false;
    sum += static_cast<std::int64_t>(t.size());
  }
  // An overlong text leaves before anything is written, because its length would not fit the
  // field.
  if (!e.ok) return e;
  e.bytes.assign(static_cast<std::size_t>(pad4(s.base + sum)), 0);
  std::size_t at = static_cast<std::size_t>(s.texts_at);
  int i = 0;
  for (std::string_view t : texts) {
    put16(e.bytes.data(), s.len_at[static_cast<std::size_t>(i++)],
          static_cast<std::int32_t>(t.size()) / s.unit);
    if (!t.empty()) std::memcpy(e.bytes.data() + at, t.data(), t.size());
    at += t.size();
  }
  return e;
}

// The first element is the count: {2, 5, 7} gives the bytes 05 00 07 00 on any host. A null list
// is empty and valid. ok is only ever cleared, so the caller must set it to true beforehand.
std::string list_bytes(const std::int16_t *list, bool *ok) {
  std::string out;
  if (list == nullptr) return out;
  const int n = list[0];
  if (n < 0) {
    *ok = false;
    return out;
  }
  out.resize(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i)
    store_le16(reinterpret_cast<unsigned char *>(out.data()) + 2 * i,
               static_cast<std::uint16_t>(list[i + 1]));
  return out;
}

Span section_span(const unsigned char *rec, const HeaderMap &m, int k) {
  Span s;
  if (k < 1 || k > m.last) return s;
  const std::int32_t size = get32(rec, m.size);
  const std::int32_t limit = size - kTrailer;
  // Offsets come from the record itself, so both ends are forced between the header and the
  // trailer before anyone walks the section.
  auto clamp = [&](std::int32_t v) { return v < m.header ? m.header : (v > limit ? limit : v); };
  s.start = clamp(get32(rec, m.off[static_cast<std::size_t>(k)]));
  // A section has no stored length; it ends where the next begins, and the last one ends at the
  // trailer.
  const std::int32_t next = k < m.last ? get32(rec, m.off[static_cast<std::size_t>(k + 1)]) : limit;
  s.end = clamp(next);
  // Offsets out of order yield an empty span, not a negative one. The count is not reduced to
  // match, so a walk must also stop at the end.
  if (s.end < s.start) s.end = s.start;
  if (k == kColumns)
    s.count = get32(rec, m.count[1]) + get32(rec, m.keycount);
  else if (k != kTableOptions)
    s.count = get32(rec, m.count[static_cast<std::size_t>(k)]);
  if (s.count < 0) s.count = 0;
  return s;
}

std::int32_t checksum_of(const unsigned char *rec, std::int32_t length, int field_at) {
  std::uint32_t sum = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    // The checksum field is skipped so that storing the result does not change the sum.
    if (i >= field_at && i < field_at + 4) continue;
    // Bytes count as signed, so 0xFF adds -1; the unsigned accumulator makes wraparound well
    // defined.
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(rec[i])));
  }
  return static_cast<std::int32_t>(sum);
}

// A negative limit means the available length is unknown and skips the bounds tests. Otherwise the
// limit must cover the checksum and the size after it before either is read.
bool checksum_ok(const unsigned char *rec, std::int64_t limit) {
  const int at = checksum_at(rec);
  if (limit >= 0 && limit < at + 8) return false;
  const std::int32_t size = get32(rec, at + 4);
  if (size < at + 8 || (limit >= 0 && size > limit)) return false;
  return get32(rec, at) == checksum_of(rec, size, at);
}

// Reads the size field to know how far to sum, so call it last, after size, offsets and contents
// are final.
void set_checksum(unsigned char *rec) {
  const int at = checksum_at(rec);
  put32(rec, at, checksum_of(rec, get32(rec, at + 4), at));
}

std::string name_field(const unsigned char *rec, int at, int width) {
  const auto *p = reinterpret_cast<const char *>(rec + at);
  // A name that fills the whole field has no terminator, hence the bounded length.
  return std::string(p, strnlen(p, static_cast<std::size_t>(width)));
}

unsigned char *copy_block(const unsigned char *p, std::size_t n) {
  auto *b = static_cast<unsigned char *>(KQmalloc(n));
  if (n > 0) std::memcpy(b, p, n);
  return b;
}

// The index names the section that changed size; only sections after it move. With index 2 and
// delta 12, sections 1 and 2 keep their offsets and 3 onwards gain 12. For the last section
// nothing moves.
void shift_offsets(unsigned char *rec, const HeaderMap &m, std::int32_t delta, int index) {
  if (index < 0 || index >= m.last) return;
  for (int k = index + 1; k <= m.last; ++k)
    put32(rec, m.off[static_cast<std::size_t>(k)], get32(rec, m.off[static_cast<std::size_t>(k)]) + delta);
  // A negative position marks a layout without this offset.
  if (m.off[kReserved] >= 0) put32(rec, m.off[kReserved], get32(rec, m.off[kReserved]) + delta);
}

// Replaces old_len bytes at the given position: zero old_len inserts, an empty entry deletes.
// Swapping 20 bytes for 28 turns size 400 into 408 and moves later sections by 8. The input is
// untouched and the caller owns the new block. Offsets are patched through the V4 map, so the
// record must have that layout. The checksum is left stale until set_checksum runs.
SICA *splice(const SICA *rec, std::int32_t at, std::int32_t old_len, std::span<const unsigned char> entry,
             int index) {
  const std::int32_t size = record_size(rec);
  const std::int64_t delta = static_cast<std::int64_t>(entry.size()) - old_len;
  const std::int64_t new_size = size + delta;
  if (new_size > std::numeric_limits<std::int32_t>::max() || at < 0 || at + old_len > size) return nullptr;
  auto *out = static_cast<SICA *>(KQmalloc(static_cast<std::size_t>(new_size)));
  std::memcpy(out, rec, static_cast<std::size_t>(at));
  if (!entry.empty()) std::memcpy(out + at, entry.data(), entry.size());
  std::memcpy(out + at + entry.size(), rec + at + old_len, static_cast<std::size_t>(size - at - old_len));
  put32(out, kV4Map.size, static_cast<std::int32_t>(new_size));
  DBsica_shift(out, static_cast<std::int32_t>(delta), index);
  return out;
}

// Only spaces separate words, and runs of them count as one. The views point into text, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ')
      ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ')
      ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<ColumnRef> parse_column_refs(std::string_view list) {
  std::vector<ColumnRef> out;
  const auto w = words(list);
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Copied to a string because atoi needs a terminator that a view lacks.
    const int n = std::atoi(std::string(w[i]).c_str());
    if (n != 0) {
      out.push_back({false, n});
    } else if (i + 1 < w.size()) {
      // A word that reads as zero is a marker for the number after it: "3 X 5" gives {false, 3}
      // and {true, 5}. A marker at the very end is dropped.
      out.push_back({true, std::atoi(std::string(w[++i]).c_str())});
    }
  }
  return out;
}

DecodeNote &decode_note() {
  // One instance for the whole process, so a note stays until it is overwritten.
  static DecodeNote note;
  return note;
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

// Edits the record in place and returns the same pointer, null included. Neither the size field
// nor the checksum is updated.
extern "C" KQ_EXPORT SICA *DBsica_shift(SICA *rec, int32_t delta, int index) {
  if (rec == nullptr) return rec;
  shift_offsets(rec, kV4Map, delta, index);
  return rec;
}
