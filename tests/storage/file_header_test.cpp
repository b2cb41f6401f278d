// The file header: the field table in its three layouts, golden header
// images, the dynamic-file items and the single-word routines on real files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"

using velmora::test::HashedFileSpec;
using velmora::test::TempDir;

namespace {

// {size, offset} of a field in one layout; {-1, -1} when absent.
struct SO {
  int size;
  int offset;
};
constexpr SO X{-1, -1};
// One expected row: the field's place in layouts 1, 3 and 5. The kind is kept twice because some
// numbers widen in layout 5: field 1 is 4 bytes at 4, 4 bytes at 12, then 8 bytes at 8, and its
// kind goes from 1 to 2.
struct Golden {
  int field;
  int kind;
  SO l1, l3, l5;
  int kind5; // kind reported in layout 5
};

// Transcribed from the header format's field table.
std::vector<Golden> golden_table() {
  // Some rows overlap on purpose. Field 6 is the whole block of dynamic-file items and covers
  // fields 7 to 15, and field 29 covers the 18 words added below. A field number without a row is
  // expected to be absent in all three layouts.
  std::vector<Golden> g = {
      {0, 1, {4, 0}, {4, 0}, {4, 0}, 1},           {1, 1, {4, 4}, {4, 12}, {8, 8}, 2},
      {2, 1, {4, 8}, {4, 16}, {4, 16}, 1},         {3, 1, {4, 12}, {4, 4}, {4, 4}, 1},
      {4, 1, {4, 20}, {4, 20}, {4, 20}, 1},        {5, 1, {4, 16}, {4, 28}, {8, 24}, 2},
      {6, 1, {36, 92}, {56, 32}, {56, 32}, 1},     {7, 1, {4, 92}, {4, 72}, {4, 72}, 1},
      {8, 1, {4, 96}, {4, 76}, {4, 76}, 1},        {9, 1, {4, 100}, {4, 80}, {4, 80}, 1},
      {10, 1, {4, 104}, {4, 36}, {8, 32}, 2},      {11, 1, {4, 108}, {4, 44}, {8, 40}, 2},
      {12, 1, {4, 112}, {4, 52}, {8, 48}, 2},      {13, 1, {4, 116}, {4, 68}, {8, 64}, 2},
      {14, 1, {4, 120}, {4, 84}, {4, 84}, 1},      {15, 1, {4, 124}, {4, 60}, {8, 56}, 2},
      {16, 1, {4, 512}, {4, 92}, {8, 88}, 2},      {17, 1, {4, 520}, {4, 100}, {8, 96}, 2},
      {18, 1, {4, 236}, {4, 236}, {4, 236}, 1},    {29, 1, {72, 128}, {72, 128}, {72, 128}, 1},
      {48, 1, {4, 200}, {4, 200}, {4, 200}, 1},    {49, 3, {32, 204}, {32, 204}, {32, 204}, 3},
      {60, 1, {4, 276}, {4, 276}, {4, 276}, 1},    {61, 1, {4, 280}, {4, 280}, {4, 280}, 1},
      {62, 1, {4, 284}, {4, 284}, {4, 284}, 1},    {63, 1, {4, 288}, {4, 288}, {4, 288}, 1},
      {64, 3, {8, 292}, {8, 292}, {8, 292}, 3},    {65, 1, {4, 300}, {4, 300}, {4, 300}, 1},
      {66, 3, {32, 304}, {32, 304}, {32, 304}, 3}, {80, 1, {4, 364}, {4, 364}, {4, 364}, 1},
      {81, 1, {4, 368}, {4, 368}, {4, 368}, 1},    {82, 1, {4, 376}, {4, 372}, {4, 372}, 1},
      {83, 1, {4, 372}, {4, 380}, {8, 376}, 2},    {85, 3, {128, 384}, {256, 576}, {256, 576}, 3},
      {87, 1, {4, 516}, {4, 516}, {4, 516}, 1},    {88, 1, {4, 380}, {4, 520}, {4, 520}, 1},
      {89, 3, {20, 524}, {64, 832}, {64, 832}, 3}, {90, 1, {4, 544}, {4, 544}, {4, 544}, 1},
      {91, 1, {4, 548}, {4, 548}, {4, 548}, 1},    {92, 1, {4, 552}, {4, 552}, {4, 552}, 1},
      {93, 1, {4, 556}, {4, 556}, {4, 556}, 1},    {94, 3, {64, 24}, {128, 896}, {128, 896}, 3},
  };
  // Fields 30 to 47 are the single words of field 29's 72 bytes: field 30 is at 128 and field 47
  // at 196, ending where field 48 starts at 200.
  for (int i = 0; i < 18; ++i)
    g.push_back({30 + i, 1, {4, 128 + 4 * i}, {4, 128 + 4 * i}, {4, 128 + 4 * i}, 1});
  return g;
}

// Makes a descriptor with no file behind it; layout and type are all that the table and item tests
// set. The default type 2 is a hashed file, so the item routines treat it as not dynamic.
fdesc descriptor_for_layout(int layout, int type = 2) {
  fdesc fd;
  std::memset(&fd, 0, sizeof fd);
  fd.fd_layout = layout;
  fd.fd_type = type;
  return fd;
}

TEST(FileHeader, FieldTableForEveryFieldAndLayout) {
  // Indexing by field number turns a failed lookup into the expectation that the field is absent.
  std::map<int, Golden> rows;
  for (const auto &g : golden_table())
    rows[g.field] = g;
  for (int layout : {1, 3, 5}) {
    fdesc fd = descriptor_for_layout(layout);
    for (int n = 0; n < FH_NFIELDS; ++n) {
      // The outputs start at 7, a value that none of the checks expects for size or offset here,
      // so an output the routine leaves untouched is noticed.
      int off = 7, size = 7, kind = 7;
      ASSERT_EQ(filehdr_get_offsize(&fd, n, &off, &size, &kind), 0) << "field " << n;
      auto it = rows.find(n);
      // An absent field is not an error: the call still returns 0 and reports -1 for size and
      // offset, so callers have to look at those and not only at the result.
      if (it == rows.end()) {
        EXPECT_EQ(size, -1) << "layout " << layout << " field " << n;
        EXPECT_EQ(off, -1) << "layout " << layout << " field " << n;
        continue;
      }
      const Golden &g = it->second;
      const SO want = layout == 1 ? g.l1 : layout == 3 ? g.l3 : g.l5;
      EXPECT_EQ(size, want.size) << "layout " << layout << " field " << n;
      EXPECT_EQ(off, want.offset) << "layout " << layout << " field " << n;
      EXPECT_EQ(kind, layout == 5 ? g.kind5 : g.kind) << "layout " << layout << " field " << n;
    }
  }
}

TEST(FileHeader, UnknownLayoutsAndFieldsNeverSucceedSilently) {
  // Layout 2 has no field table. The call fails and also overwrites size and offset with -1, so a
  // caller that ignores the result does not go on with an old place.
  fdesc fd = descriptor_for_layout(2);
  for (int n : {0, 1, 94}) {
    int off = 7, size = 7, kind = 7;
    EXPECT_NE(filehdr_get_offsize(&fd, n, &off, &size, &kind), 0) << n;
    EXPECT_EQ(size, -1);
    EXPECT_EQ(off, -1);
  }
  fdesc ok = descriptor_for_layout(3);
  int off, size, kind;
  // 95 is one past the highest field in the table and -1 is below the first, so both ends of the
  // range are checked.
  EXPECT_NE(filehdr_get_offsize(&ok, 95, &off, &size, &kind), 0);
  EXPECT_NE(filehdr_get_offsize(&ok, -1, &off, &size, &kind), 0);
}

TEST(FileHeader, LayoutFollowsTheRevision) {
  // Among the 0x1xx revisions the step from layout 1 to 3 lies between 0x10B and 0x10C. From 0x200
  // the low byte no longer matters: 0x20B gives layout 5 just as 0x20C does.
  const std::pair<std::uint32_t, int> cases[] = {{0x100, 1}, {0x105, 1}, {0x10B, 1}, {0x10C, 3},
                                                 {0x10D, 3}, {0x20C, 5}, {0x30C, 5}, {0x20B, 5}};
  for (auto [rev, layout] : cases)
    EXPECT_EQ(velmora::storage::header_layout(rev), layout) << std::hex << rev;
}

// Expected bytes: everything zero but the listed runs.
using Image = std::array<unsigned char, FH_SIZE>;
// Starts from zeros and copies each run to its offset. There is no bounds check, so a run must end
// within FH_SIZE, and a later run overwrites an earlier one that it overlaps.
Image image_of(const std::vector<std::pair<int, std::vector<unsigned char>>> &runs) {
  Image img{};
  for (const auto &[off, bytes] : runs)
    std::memcpy(img.data() + off, bytes.data(), bytes.size());
  return img;
}

// The size check comes first because the loop indexes both images up to the expected size. Each
// differing byte is reported, which shows the whole misplaced field and not just its first byte.
void expect_image(std::span<const unsigned char> got, const Image &want, const char *what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << what << ": byte " << i;
}

// A hashed file of layout 1 and dynamic files of layouts 3 and 5, each
// written by the fixture, compared byte for byte with hand-made images.
TEST(FileHeader, GoldenHeaderImages) {
  {
    HashedFileSpec s;
    s.layout = 1;
    s.type = 3;
    s.modulus = 7;
    s.separation = 4;
    // Words are stored low byte first, so this time appears at byte 516 as 00 10 5E 5F.
    s.ctime = 0x5F5E1000;
    auto img = image_of({
        {0, {0x0B, 0x01, 0xEF, 0xAC}}, // magic and revision 0x10B
        {4, {0x07, 0, 0, 0}},          // modulus
        {8, {0x04, 0, 0, 0}},          // separation
        {12, {0x03, 0, 0, 0}},         // type
        {516, {0x00, 0x10, 0x5E, 0x5F}},
    });
    expect_image(velmora::test::build_header(s), img, "layout 1");
  }
  {
    HashedFileSpec s;
    s.layout = 3;
    s.type = 30;
    // The base is the largest power of two not above the modulus, and the next split counts from
    // 1: 5 - 4 + 1 = 2.
    s.modulus = 5; // base 4, next split 2
    s.separation = 2;
    s.ctime = 0x01020304;
    s.hash_type = 20;
    s.split_load = 80;
    s.merge_load = 50;
    s.large_record = 800;
    auto img = image_of({
        {0, {0x0C, 0x01, 0xEF, 0xAC}},
        {4, {30, 0, 0, 0}},
        {12, {5, 0, 0, 0}},
        {16, {2, 0, 0, 0}},
        {36, {5, 0, 0, 0}},       // item 4 current modulus
        {44, {4, 0, 0, 0}},       // item 5 base modulus
        {52, {0x20, 0x03, 0, 0}}, // item 6 large-record size 800
        {60, {2, 0, 0, 0}},       // item 9 next split
        {72, {20, 0, 0, 0}},      // item 1 hash type
        {76, {80, 0, 0, 0}},      // item 2 split load
        {80, {50, 0, 0, 0}},      // item 3 merge load
        {516, {0x04, 0x03, 0x02, 0x01}},
    });
    // The modulus is held twice in a dynamic file, in the general field at byte 12 and as item 4
    // at byte 36, and the image expects 5 in both.
    expect_image(velmora::test::build_header(s), img, "layout 3");
  }
  {
    HashedFileSpec s;
    s.layout = 5;
    s.type = 30;
    s.modulus = 0x100000003; // beyond 32 bits: base 2^32, next split 4
    s.separation = 8;
    s.ctime = 0xA0B0C0D0;
    s.hash_type = 21;
    s.split_load = 90;
    s.merge_load = 40;
    // Separation 8 makes groups of 8 * 512 = 4096 bytes, and 24 is the record header size of
    // layout 5. The stored 4072 is 0x0FE8, hence E8 0F in the image.
    s.large_record = 100000; // lowered to 4096 - 24
    auto img = image_of({
        {0, {0x0C, 0x02, 0xEF, 0xAC}},
        {4, {30, 0, 0, 0}},
        {8, {3, 0, 0, 0, 1, 0, 0, 0}}, // modulus, low half first
        {16, {8, 0, 0, 0}},
        {32, {3, 0, 0, 0, 1, 0, 0, 0}},       // item 4
        {40, {0, 0, 0, 0, 1, 0, 0, 0}},       // item 5
        {48, {0xE8, 0x0F, 0, 0, 0, 0, 0, 0}}, // item 6: 4072
        {56, {4, 0, 0, 0, 0, 0, 0, 0}},       // item 9
        {72, {21, 0, 0, 0}},
        {76, {90, 0, 0, 0}},
        {80, {40, 0, 0, 0}},
        {516, {0xD0, 0xC0, 0xB0, 0xA0}},
    });
    expect_image(velmora::test::build_header(s), img, "layout 5");
  }
}

// Every number field written through the codec lands at its table place and
// nowhere else, in each layout; byte areas take NUL-terminated text that fits.
TEST(FileHeader, CodecWritesEachFieldInPlace) {
  for (int layout : {1, 3, 5}) {
    for (const auto &g : golden_table()) {
      // Fields 6 and 29 are areas made up of other fields, and kind 3 marks byte areas; none of
      // them is written as a single number.
      if (g.field == 6 || g.field == 29 || g.kind == 3) continue;
      // A fresh header for each field starts out all zero, so any other byte found set must come
      // from this one write.
      velmora::storage::FileHeader h(layout);
      const SO at = layout == 1 ? g.l1 : layout == 3 ? g.l3 : g.l5;
      // The wide value has eight different bytes, so swapped halves or a wrong byte order would
      // show. The narrow one is negative, so reading it back as -2 also proves the sign is
      // extended from 32 bits.
      const std::int64_t v = at.size == 8 ? std::int64_t{0x1122334455667788} : std::int64_t{-2};
      ASSERT_TRUE(h.set_number(g.field, v)) << g.field;
      EXPECT_EQ(*h.number(g.field), v) << "layout " << layout << " field " << g.field;
      for (int i = 0; i < FH_SIZE; ++i) {
        const bool inside = i >= at.offset && i < at.offset + at.size;
        if (!inside) {
          ASSERT_EQ(h.bytes()[i], 0) << "layout " << layout << " field " << g.field << " byte " << i;
        }
      }
      // The first byte of the place must be the lowest one: 0x88 of the wide value, 0xFE of -2.
      EXPECT_EQ(h.bytes()[at.offset], at.size == 8 ? 0x88 : 0xFE);
    }
    velmora::storage::FileHeader h(layout);
    const int path_size = layout == 1 ? 64 : 128;
    // The terminating NUL needs a byte of its own: in layout 1, 63 characters fit the 64-byte area
    // and 64 are refused.
    EXPECT_TRUE(h.set_text(FH_RESIZE_PATH, std::string(path_size - 1, 'p')));
    EXPECT_FALSE(h.set_text(FH_RESIZE_PATH, std::string(path_size, 'p')));
    // A number is refused both for a byte area and for field 20, which no layout has.
    EXPECT_FALSE(h.set_number(FH_RESIZE_PATH, 1));
    EXPECT_FALSE(h.set_number(20, 1));
  }
}

TEST(FileHeader, DynamicFileItems) {
  for (int layout : {1, 3, 5}) {
    fdesc fd = descriptor_for_layout(layout, 30);
    std::array<unsigned char, 56> block{};
    // All nine items are stored before any is read, so two items sharing bytes would show up as a
    // wrong value in the earlier one.
    for (int item = 1; item <= 9; ++item)
      EXPECT_EQ(set_t30info(&fd, block.data(), item, 100 + item, 0), 1) << layout << "/" << item;
    for (int item = 1; item <= 9; ++item) {
      // Both halves start at 9, so the high half has to be set to 0 by the call and cannot just be
      // left alone.
      uint32_t out[2] = {9, 9};
      EXPECT_EQ(get_t30info(&fd, block.data(), item, out), 100 + item) << layout << "/" << item;
      EXPECT_EQ(out[0], 100u + item);
      EXPECT_EQ(out[1], 0u);
    }
    // Item 10 adds to item 7; a negative amount lowers it.
    const auto minus100 = static_cast<uint64_t>(-100);
    // Item 7 holds 107 from the loop above, so adding -100 leaves 7. The amount travels as two
    // halves, 0xFFFFFF9C and 0xFFFFFFFF, even in the layouts with 32-bit items.
    EXPECT_EQ(set_t30info(&fd, block.data(), 10, static_cast<uint32_t>(minus100),
                          static_cast<uint32_t>(minus100 >> 32)),
              1);
    EXPECT_EQ(get_t30info(&fd, block.data(), 7, nullptr), 7) << layout;
    EXPECT_EQ(get_t30info(&fd, block.data(), 0, nullptr), -1);
    // Item 10 can only be written, as an amount to add; reading it fails like item 0, and 11 is
    // past the end for writing.
    EXPECT_EQ(get_t30info(&fd, block.data(), 10, nullptr), -1);
    EXPECT_EQ(set_t30info(&fd, block.data(), 11, 0, 0), -1);
  }
  // 64-bit items in layout 5, 32-bit ones sign-extended elsewhere.
  fdesc f5 = descriptor_for_layout(5, 30);
  std::array<unsigned char, 56> block{};
  ASSERT_EQ(set_t30info(&f5, block.data(), 4, 5, 1), 1);
  EXPECT_EQ(get_t30info(&f5, block.data(), 4, nullptr), 0x100000005);
  // Item 4 is at the very start of the block in layout 5, low half first, so the 5 lands in byte 0
  // and the 1 in byte 4.
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(block[4], 1);
  fdesc f3 = descriptor_for_layout(3, 30);
  // The high word 7 is dropped here. The low word alone is kept and widened with its sign, so the
  // item reads as -1 and not as 4294967295.
  ASSERT_EQ(set_t30info(&f3, block.data(), 4, 0xFFFFFFFF, 7), 1);
  EXPECT_EQ(get_t30info(&f3, block.data(), 4, nullptr), -1);
  // Not a dynamic file: every item reads 0 and nothing is stored.
  fdesc f2 = descriptor_for_layout(3, 2);
  // Items 0 and 10 read 0 here although they give -1 for a dynamic file, so the file type is
  // decided before the item number is judged.
  for (int item = 0; item <= 10; ++item)
    EXPECT_EQ(get_t30info(&f2, block.data(), item, nullptr), 0);
  EXPECT_EQ(set_t30info(&f2, block.data(), 1, 1, 0), 0);
}

TEST(FileHeader, LayoutValues) {
  fdesc f5 = descriptor_for_layout(5);
  fdesc f3 = descriptor_for_layout(3);
  uint32_t out[2];
  // Layout 5 joins the two words, low one first: 2 * 2^32 + 1.
  EXPECT_EQ(get_layoutval(&f5, 1, 2, 0, 0, out), 0x200000001);
  // Layout 3 ignores the high word 2 and widens the low word with its sign, which is why the high
  // half of the output is all ones.
  EXPECT_EQ(get_layoutval(&f3, 0xFFFFFFFE, 2, 0, 0, out), -2);
  EXPECT_EQ(out[1], 0xFFFFFFFFu);
  uint32_t pick = 0;
  // The same call yields 20 in layout 5 and 10 in layout 3, so the layout alone chooses between
  // the two candidates.
  pick_layoutval(&f5, 0, 10, 20, 0, &pick);
  EXPECT_EQ(pick, 20u);
  pick_layoutval(&f3, 0, 10, 20, 0, &pick);
  EXPECT_EQ(pick, 10u);
  // A null output is accepted: the call must simply return.
  pick_layoutval(&f3, 0, 10, 20, 0, nullptr);
}

// Keeps one descriptor on a real file for tests that rewrite header words. TearDown runs before
// the members are destroyed, so the descriptor is closed while the engine is still attached and
// the directory still exists.
class HeaderWords : public ::testing::Test {
protected:
  // Reads the file again by its path and not through the descriptor, so the tests compare what has
  // really reached the file.
  std::vector<unsigned char> file_bytes() {
    std::string s = TempDir::read(path_);
    return std::vector<unsigned char>(s.begin(), s.end());
  }
  // The layout is part of the file name, so one test can open several in turn, but each must be
  // closed first because they share fd_ and path_.
  void open_file(int layout) {
    ASSERT_TRUE(engine_.ok());
    HashedFileSpec spec;
    spec.layout = layout;
    path_ = velmora::test::write_hashed_file((dir_.path() / ("F" + std::to_string(layout))).string(), spec);
    ASSERT_EQ(velmora::test::open_test_descriptor(fd_, path_.data()), 0);
  }
  void TearDown() override {
    // A test may have closed the descriptor itself, or stopped before opening it; fd_ starts
    // zeroed, so the flag is valid in both cases.
    if (fd_.fd_isopen) velmora::test::close_test_descriptor(fd_);
  }
  // Header words are rewritten under the file's header latch.
  velmora::test::AttachedEngine engine_;
  TempDir dir_{"velmora-hdr"};
  std::string path_;
  fdesc fd_{};
};

TEST_F(HeaderWords, LoggingFlagsChangeOnlyTheirBits) {
  open_file(3);
  unsigned char w[4];
  // Traced through the two calls: 0x8000000F loses bit 0 and becomes 0x8000000E, then gains 0x100
  // and becomes 0x8000010E. The last argument chooses between clearing (0) and setting (1).
  velmora::storage::store_le32(w, 0x8000000F);
  // The word at 284, field 62, is planted directly in the file, so the calls below have to read
  // the value there before changing bits.
  ASSERT_EQ(::pwrite(fd_.fd_mf.mf_fd, w, 4, 284), 4);
  auto before = file_bytes();
  ASSERT_EQ(DB_TLflags_change(&fd_, 1, 0), 0);
  ASSERT_EQ(DB_TLflags_change(&fd_, 0x100, 1), 0);
  auto after = file_bytes();
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    if (i < 284 || i >= 288) {
      ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
  EXPECT_EQ(velmora::storage::load_le32(after.data() + 284), 0x8000010Eu);
  // The handle closed behind the descriptor's back is made ready again.
  MFclose(&fd_.fd_mf);
  // Several bits can be cleared in one call: taking 0x8000000E out of 0x8000010E leaves 0x100.
  ASSERT_EQ(DB_TLflags_change(&fd_, 0x8000000E, 0), 0);
  EXPECT_EQ(velmora::storage::load_le32(file_bytes().data() + 284), 0x100u);
}

TEST_F(HeaderWords, SecureFlagCheckpointAndLogStamp) {
  for (int layout : {1, 3, 5}) {
    open_file(layout);
    // The secure flag, field 88, is the one word in this test whose place depends on the layout;
    // the checkpoint at 288 and the log stamp at 292 do not move.
    const int secure_at = layout == 1 ? 380 : 520;
    ASSERT_EQ(DBmake_secure(&fd_, 0xC0FFEE), 0);
    EXPECT_EQ(velmora::storage::load_le32(file_bytes().data() + secure_at), 0xC0FFEEu) << layout;
    ASSERT_EQ(DBclear_secure(&fd_), 0);
    EXPECT_EQ(velmora::storage::load_le32(file_bytes().data() + secure_at), 0u) << layout;

    unsigned char w[4];
    velmora::storage::store_le32(w, 4242);
    ASSERT_EQ(::pwrite(fd_.fd_mf.mf_fd, w, 4, 288), 4);
    // Starts at 9 so that the 0 checked below must have been stored by the call.
    int status = 9;
    EXPECT_EQ(DBget_fil_chkp(&fd_, &status), 4242);
    EXPECT_EQ(status, 0);

    // DBwrite_lsn takes the stamp from this global pair and not from an argument. The two words
    // differ, so storing them in the wrong order would show at 292 and 296.
    LG_last_lsn[0] = 7;
    LG_last_lsn[1] = 0x12345678;
    DBwrite_lsn(&fd_);
    auto bytes = file_bytes();
    EXPECT_EQ(velmora::storage::load_le32(bytes.data() + 292), 7u);
    EXPECT_EQ(velmora::storage::load_le32(bytes.data() + 296), 0x12345678u);
    uint32_t lsn[2] = {0, 0};
    ASSERT_EQ(DBread_lsn(&fd_, lsn), 0);
    EXPECT_EQ(lsn[0], 7u);
    EXPECT_EQ(lsn[1], 0x12345678u);
    // The pair is global to the process, so it is cleared before other tests run.
    LG_last_lsn[0] = LG_last_lsn[1] = 0;
    velmora::test::close_test_descriptor(fd_);
  }
  // A descriptor whose layout has no field table: the checkpoint reads as 1.
  fdesc odd = descriptor_for_layout(2);
  int status = 9;
  EXPECT_EQ(DBget_fil_chkp(&odd, &status), 1);
  EXPECT_EQ(status, 0);
  // With no place for the flag in this layout, the call returns 1 instead of 0.
  EXPECT_EQ(DBmake_secure(&odd, 1), 1);
}

TEST_F(HeaderWords, EmptyGroupsFollowTheHeader) {
  for (int layout : {1, 5}) {
    for (int type : {2, 30}) {
      HashedFileSpec spec;
      spec.layout = layout;
      spec.type = type;
      spec.modulus = 3;
      spec.separation = type == 30 ? 2 : 3;
      std::string p = velmora::test::write_hashed_file(
          (dir_.path() / ("G" + std::to_string(layout) + "_" + std::to_string(type))).string(), spec);
      std::string s = TempDir::read(p);
      const std::int64_t start = spec.data_start();
      EXPECT_EQ(start, type == 30 ? 1024 : 1024); // odd separation 3, or one 1024-byte group
      // The file is exactly the header area plus three groups: 1024 + 3 * 1024 = 4096 bytes for
      // the dynamic file, 1024 + 3 * 1536 = 5632 for the hashed one.
      ASSERT_EQ(static_cast<std::int64_t>(s.size()), start + 3 * spec.group_size());
      for (int g = 0; g < 3; ++g) {
        const auto *b = reinterpret_cast<const unsigned char *>(s.data()) + start + g * spec.group_size();
        // Every empty group carries 0x20000; a dynamic file's groups add 0x20000000, giving
        // 0x20020000.
        const std::uint32_t flags = 0x20000u | (type == 30 ? 0x20000000u : 0u);
        // The first two words are 8 bytes wide in layout 5 and 4 bytes in layout 1, which moves
        // the flags from byte 8 to byte 16. In both, an empty group starts with a zero word
        // followed by the full group size.
        if (layout == 5) {
          EXPECT_EQ(velmora::storage::load_le64(b), 0u);
          EXPECT_EQ(velmora::storage::load_le64(b + 8), static_cast<std::uint64_t>(spec.group_size()));
          EXPECT_EQ(velmora::storage::load_le32(b + 16), flags);
        } else {
          EXPECT_EQ(velmora::storage::load_le32(b), 0u);
          EXPECT_EQ(velmora::storage::load_le32(b + 4), static_cast<std::uint32_t>(spec.group_size()));
          EXPECT_EQ(velmora::storage::load_le32(b + 8), flags);
        }
      }
    }
  }
}

} // namespace
