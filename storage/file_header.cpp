// The file header's field table in its three layouts, the header image
// codec, and the dynamic-file information items.
//
// The table is the one place that knows where a header field lies. Its
// rows are checked at compile time: every field lies inside the 1024
// bytes, and no two fields of a layout overlap except a block and the
// fields inside it (the information block 6 holds 7 to 15, the statistics
// block 29 holds 30 to 47).
#include <cstring>
#include <optional>

#include "velmora/fdesc.h"
#include "velmora/fileheader.h"

namespace velmora::storage {
namespace {

// A field's length in bytes and where it starts. In the header table the offset counts from the
// start of the header, in the item tables below from the start of the information block.
struct Place {
  int size;
  int offset;
};
// The size of -1 is the mark tested for: the layout checks skip any place with a negative size,
// and a row's l5 counts only when its size is above 0.
constexpr Place kNone{-1, -1};

// One field number's place in each layout. header_field hands kind on to callers unchanged, except
// for a layout-5 override; kind 0 marks a number that has no field.
struct Row {
  int kind;
  Place l1;
  Place l3;
  Place l5; // kNone: layout 5 uses the layout-3 entry
};

// Absence is recorded twice because it is read twice: header_field looks at the kind, the
// compile-time checks at the size.
constexpr Row absent_row() {
  return Row{0, kNone, kNone, kNone};
}

// Every row starts out absent, so a number without a set line below, such as 19 or 84, stays a gap
// instead of looking like a field of size 0 at offset 0.
constexpr std::array<Row, FH_NFIELDS> make_table() {
  std::array<Row, FH_NFIELDS> t{};
  for (auto &r : t)
    r = absent_row();
  // Give l5 only where layout 5 differs from layout 3. A second set for the same number silently
  // replaces the first.
  auto set = [&t](int n, int kind, Place l1, Place l3, Place l5 = kNone) { t[n] = Row{kind, l1, l3, l5}; };
  set(0, 1, {4, 0}, {4, 0});
  set(1, 1, {4, 4}, {4, 12}, {8, 8});
  set(2, 1, {4, 8}, {4, 16});
  set(3, 1, {4, 12}, {4, 4});
  set(4, 1, {4, 20}, {4, 20});
  set(5, 1, {4, 16}, {4, 28}, {8, 24});
  set(6, 1, {36, 92}, {56, 32});
  set(7, 1, {4, 92}, {4, 72});
  set(8, 1, {4, 96}, {4, 76});
  set(9, 1, {4, 100}, {4, 80});
  set(10, 1, {4, 104}, {4, 36}, {8, 32});
  set(11, 1, {4, 108}, {4, 44}, {8, 40});
  set(12, 1, {4, 112}, {4, 52}, {8, 48});
  set(13, 1, {4, 116}, {4, 68}, {8, 64});
  set(14, 1, {4, 120}, {4, 84});
  set(15, 1, {4, 124}, {4, 60}, {8, 56});
  set(16, 1, {4, 512}, {4, 92}, {8, 88});
  set(17, 1, {4, 520}, {4, 100}, {8, 96});
  set(18, 1, {4, 236}, {4, 236});
  set(29, 1, {72, 128}, {72, 128});
  // Fields 30 to 47 are 18 words from offset 128. The last starts at 128 + 4 * 17 = 196 and ends
  // at 200, exactly where the 72-byte block 29 ends and field 48 begins.
  for (int i = 0; i < 18; ++i)
    set(30 + i, 1, {4, 128 + 4 * i}, {4, 128 + 4 * i});
  set(48, 1, {4, 200}, {4, 200});
  set(49, 3, {32, 204}, {32, 204});
  set(60, 1, {4, 276}, {4, 276});
  set(61, 1, {4, 280}, {4, 280});
  set(62, 1, {4, 284}, {4, 284});
  set(63, 1, {4, 288}, {4, 288});
  set(64, 3, {8, 292}, {8, 292});
  set(65, 1, {4, 300}, {4, 300});
  set(66, 3, {32, 304}, {32, 304});
  set(80, 1, {4, 364}, {4, 364});
  set(81, 1, {4, 368}, {4, 368});
  set(82, 1, {4, 376}, {4, 372});
  set(83, 1, {4, 372}, {4, 380}, {8, 376});
  set(85, 3, {128, 384}, {256, 576});
  set(87, 1, {4, 516}, {4, 516});
  set(88, 1, {4, 380}, {4, 520});
  set(89, 3, {20, 524}, {64, 832});
  set(90, 1, {4, 544}, {4, 544});
  set(91, 1, {4, 548}, {4, 548});
  set(92, 1, {4, 552}, {4, 552});
  set(93, 1, {4, 556}, {4, 556});
  set(94, 3, {64, 24}, {128, 896});
  return t;
}

constexpr std::array<Row, FH_NFIELDS> kTable = make_table();

// Any layout other than 1, or 5 with an override, falls through to the layout-3 entry, so callers
// must pass a valid layout.
constexpr Place place_in(const Row &r, int layout) {
  if (layout == 1) return r.l1;
  if (layout == 5 && r.l5.size > 0) return r.l5;
  return r.l3;
}

constexpr bool is_block_member(int block, int n) {
  return (block == 6 && n >= 7 && n <= 15) || (block == 29 && n >= 30 && n <= 47);
}

// Bounds are tested for each field in turn and overlap once for each pair, since b starts after a.
constexpr bool layout_is_consistent(int layout) {
  for (int a = 0; a < FH_NFIELDS; ++a) {
    Place pa = place_in(kTable[a], layout);
    if (pa.size < 0) continue;
    if (pa.offset < 0 || pa.offset + pa.size > FH_SIZE) return false;
    for (int b = a + 1; b < FH_NFIELDS; ++b) {
      Place pb = place_in(kTable[b], layout);
      if (pb.size < 0) continue;
      // Ranges are half open, so neighbours may touch. In layout 1, block 6 covers 92 up to 128:
      // field 7 at 92 overlaps it and passes as a member, while block 29 starting at 128 does not
      // overlap.
      bool overlap = pa.offset < pb.offset + pb.size && pb.offset < pa.offset + pa.size;
      if (!overlap) continue;
      bool nested = is_block_member(a, b) || is_block_member(b, a);
      if (!nested) return false;
    }
  }
  return true;
}

static_assert(layout_is_consistent(1), "layout 1 fields overlap or leave the header");
static_assert(layout_is_consistent(3), "layout 3 fields overlap or leave the header");
// An 8-byte slot also takes the four bytes that layout 3 leaves free before its value. Field 83
// occupies 376 to 383 here, so field 82, at 372, has to end by 376.
static_assert(layout_is_consistent(5), "layout 5 fields overlap or leave the header");
// Layout 3 keeps its 4-byte values in the upper half of layout 5's 8-byte
// slots, which is what lets one table serve both.
static_assert(kTable[1].l3.offset == kTable[1].l5.offset + 4 &&
                  kTable[5].l3.offset == kTable[5].l5.offset + 4,
              "layout 3 values sit in the second half of layout 5's slots");
static_assert(kTable[94].l3.offset + kTable[94].l3.size == FH_SIZE, "the resize path ends the header");

// Where item k (1 to 9) of an information block lies, relative to the
// block, by layout; size 4 or 8.
constexpr Place kItems1[10] = {kNone,   {4, 0},  {4, 4},  {4, 8},  {4, 12},
                               {4, 16}, {4, 20}, {4, 24}, {4, 28}, {4, 32}};
constexpr Place kItems3[10] = {kNone,   {4, 40}, {4, 44}, {4, 48}, {4, 4},
                               {4, 12}, {4, 20}, {4, 36}, {4, 52}, {4, 28}};
// Sizes are mixed here: the items widened to 8 bytes are 4 to 7 and 9, the rest stay at 4.
constexpr Place kItems5[10] = {kNone,  {4, 40}, {4, 44}, {4, 48}, {8, 0},
                               {8, 8}, {8, 16}, {8, 32}, {4, 52}, {8, 24}};

// Item k is header field k + 6. Item 7 is field 13: 92 + 24 = 116 in layout 1, 32 + 36 = 68 in
// layout 3 and 32 + 32 = 64 in layout 5. Moving a field in one table without the other stops the
// build.
constexpr bool items_match_fields() {
  for (int k = 1; k <= 9; ++k) {
    const Row &r = kTable[k + 6];
    if (kItems1[k].offset + kTable[6].l1.offset != r.l1.offset) return false;
    if (kItems3[k].offset + kTable[6].l3.offset != r.l3.offset) return false;
    Place p5 = place_in(r, 5);
    // Block 6 has no layout-5 entry of its own, so its layout-3 offset is the base here too.
    if (kItems5[k].offset + kTable[6].l3.offset != p5.offset || kItems5[k].size != p5.size) return false;
  }
  return true;
}
static_assert(items_match_fields(), "the information items are the header fields 7 to 15");

const Place *item_table(int layout) {
  switch (layout) {
  case 1:
    return kItems1;
  case 3:
    return kItems3;
  case 5:
    return kItems5;
  default:
    return nullptr;
  }
}

} // namespace

// Two kinds of "no field" come back: nullopt for a number out of range or an unknown layout, and
// an empty HeaderField for a gap in the table. Callers have to test both.
std::optional<HeaderField> header_field(int layout, int n) {
  if (n < 0 || n >= FH_NFIELDS) return std::nullopt;
  if (layout != 1 && layout != 3 && layout != 5) return std::nullopt;
  const Row &r = kTable[n];
  if (r.kind == 0) return HeaderField{};
  HeaderField f;
  // An override is reported as a 64-bit number whatever kind the row holds, so only numeric fields
  // can be given one.
  if (layout == 5 && r.l5.size > 0) {
    f.kind = FH_KIND_NUMBER64;
    f.size = r.l5.size;
    f.offset = r.l5.offset;
    return f;
  }
  Place p = layout == 1 ? r.l1 : r.l3;
  f.kind = r.kind;
  f.size = p.size;
  f.offset = p.offset;
  return f;
}

// The order of the tests matters only below 0x10C, where bit 0x200 cannot be set. 0x10B gives
// layout 1, 0x10C gives 3 and 0x20C gives 5.
int header_layout(std::uint32_t revision) {
  if (revision < 0x10C) return 1;
  if (revision & 0x200) return 5;
  return 3;
}

std::uint32_t header_magic(int layout) {
  switch (layout) {
  case 1:
    return FH_MAGIC_LAYOUT1;
  case 3:
    return FH_MAGIC_LAYOUT3;
  case 5:
    return FH_MAGIC_LAYOUT5;
  default:
    return 0;
  }
}

// Field 0 lies at offset 0 with 4 bytes in all three layouts, so it can be read before the layout
// is known. Its low 16 bits are the revision that picks the layout.
FileHeader FileHeader::from_bytes(std::span<const unsigned char, FH_SIZE> bytes) {
  FileHeader h(header_layout(load_le32(bytes.data()) & 0xFFFF));
  std::memcpy(h.bytes_.data(), bytes.data(), FH_SIZE);
  return h;
}

// Blocks 6 and 29 are not byte fields, but their sizes are neither 4 nor 8, so they end at the
// last return with no value.
std::optional<std::int64_t> FileHeader::number(int n) const {
  auto f = header_field(layout_, n);
  if (!f || !f->present() || f->kind == FH_KIND_BYTES) return std::nullopt;
  if (f->size == 8) return static_cast<std::int64_t>(load_le64(bytes_.data() + f->offset));
  // The signed cast extends the sign: stored bytes of 0xFFFFFFFF read as -1, not 4294967295.
  if (f->size == 4) return static_cast<std::int32_t>(load_le32(bytes_.data() + f->offset));
  return std::nullopt;
}

// Returns false, with the image unchanged, for a field that is missing or not a 4- or 8-byte
// number. A 4-byte field keeps the low 32 bits and still returns true, so the caller must check
// the range first; do_mkdb does so for the modulus through its 2 GB limit.
bool FileHeader::set_number(int n, std::int64_t value) {
  auto f = header_field(layout_, n);
  if (!f || !f->present() || f->kind == FH_KIND_BYTES) return false;
  if (f->size == 8) {
    store_le64(bytes_.data() + f->offset, static_cast<std::uint64_t>(value));
    return true;
  }
  if (f->size == 4) {
    store_le32(bytes_.data() + f->offset, static_cast<std::uint32_t>(value));
    return true;
  }
  return false;
}

// The span points into this object's own bytes and must not outlive it. Its length depends on the
// layout: field 85 has 128 bytes in layout 1 and 256 in the others.
std::span<const unsigned char> FileHeader::area(int n) const {
  auto f = header_field(layout_, n);
  if (!f || !f->present()) return {};
  return std::span<const unsigned char>(bytes_.data() + f->offset, static_cast<std::size_t>(f->size));
}

bool FileHeader::set_text(int n, std::string_view text) {
  auto f = header_field(layout_, n);
  if (!f || !f->present() || f->kind != FH_KIND_BYTES) return false;
  // One byte is kept for the terminating zero, so a 32-byte field takes at most 31 characters.
  // Longer text is refused before anything is changed, never cut.
  if (text.size() + 1 > static_cast<std::size_t>(f->size)) return false;
  unsigned char *p = bytes_.data() + f->offset;
  // Clearing the whole field first supplies the terminator and leaves no tail of a longer earlier
  // text.
  std::memset(p, 0, static_cast<std::size_t>(f->size));
  std::memcpy(p, text.data(), text.size());
  return true;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int filehdr_get_offsize(fdesc *fd, int n, int *offset, int *size, int *kind) {
  auto f = fd != nullptr ? header_field(fd->fd_layout, n) : std::nullopt;
  if (!f) {
    // Never "succeeds" with its outputs unset: callers see a failure and,
    // should they look, an absent field.
    if (offset) *offset = -1;
    if (size) *size = -1;
    if (kind) *kind = -1;
    // The failing number itself is the result, with -1 standing in for 0, because 0 means success.
    return n != 0 ? n : -1;
  }
  if (offset) *offset = f->offset;
  if (size) *size = f->size;
  if (kind) *kind = f->kind;
  return 0;
}

// Returns 0 for a file that is not dynamic and -1 for a bad item, block or layout. Both can also
// be stored values, and out is left untouched in these cases.
KQ_EXPORT int64_t get_t30info(fdesc *fd, const unsigned char *block, int item, uint32_t *out) {
  if (fd == nullptr || fd->fd_type != 30) return 0;
  if (item < 1 || item > 9) return -1;
  const Place *items = item_table(fd->fd_layout);
  if (items == nullptr || block == nullptr) return -1;
  const Place p = items[item];
  int64_t v = p.size == 8 ? static_cast<int64_t>(load_le64(block + p.offset))
                          : static_cast<int64_t>(static_cast<int32_t>(load_le32(block + p.offset)));
  if (out != nullptr) {
    out[0] = static_cast<uint32_t>(v);
    out[1] = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  }
  return v;
}

// Returns 1 once stored, 0 for a file that is not dynamic and -1 for bad arguments. Items 1 to 9
// are overwritten; item 10 adds to item 7 instead.
KQ_EXPORT int set_t30info(fdesc *fd, unsigned char *block, int item, uint32_t low, uint32_t high) {
  if (fd == nullptr || fd->fd_type != 30) return 0;
  if (item < 1 || item > 10) return -1;
  const Place *items = item_table(fd->fd_layout);
  if (items == nullptr || block == nullptr) return -1;
  const uint64_t amount = (static_cast<uint64_t>(high) << 32) | low;
  // Item 10 has no slot in the tables, which end at index 9, so it must be handled before the
  // lookup below. The sum is unsigned and wraps, so adding 0xFFFFFFFF to a 4-byte 100 leaves 99.
  if (item == 10) {
    const Place p = items[7];
    if (p.size == 8)
      store_le64(block + p.offset, load_le64(block + p.offset) + amount);
    else
      store_le32(block + p.offset, load_le32(block + p.offset) + low);
    return 1;
  }
  const Place p = items[item];
  if (p.size == 8)
    store_le64(block + p.offset, amount);
  else
    store_le32(block + p.offset, low);
  return 1;
}

// Joins the two halves for layout 5; otherwise, or without a descriptor, high is ignored and low
// is sign-extended. Low 0xFFFFFFFF with high 0 gives 4294967295 in layout 5 and -1 elsewhere.
KQ_EXPORT int64_t get_layoutval(fdesc *fd, uint32_t low, uint32_t high, int, int, uint32_t *out) {
  int64_t v;
  if (fd != nullptr && fd->fd_layout == 5)
    v = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  else
    v = static_cast<int32_t>(low);
  if (out != nullptr) {
    out[0] = static_cast<uint32_t>(v);
    out[1] = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  }
  return v;
}

// Stores b for layout 5 and a for the others, also when there is no descriptor.
KQ_EXPORT void pick_layoutval(fdesc *fd, int, uint32_t a, uint32_t b, int, uint32_t *out) {
  if (out == nullptr) return;
  *out = (fd != nullptr && fd->fd_layout == 5) ? b : a;
}
}
