// Items of group blocks: the word and flag accessors, freeing an item with
// its free neighbours merged (on disk afterwards), and the byte image a
// block compaction produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group_fixture.h"
#include "small_groups.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"

using velmora::storage::load_le32;
using velmora::storage::store_le32;
using velmora::test::gap;
using velmora::test::GroupFile;
using velmora::test::HashedFileSpec;
using velmora::test::small_groups;
using velmora::test::TestGroup;
using velmora::test::TestItem;

namespace {

TestItem rec(const std::string &key, int length) {
  TestItem t;
  t.key = key;
  t.data = std::string(static_cast<std::size_t>(length > 40 ? 20 : 0), static_cast<char>('a' + key[0] % 26));
  t.length = length;
  return t;
}

fdesc layout_fd(int layout) {
  fdesc fd;
  std::memset(&fd, 0, sizeof fd);
  fd.fd_layout = layout;
  fd.fd_itemhdr = layout == 5 ? 24 : 12;
  return fd;
}

TEST(ItemWords, WordsAreReadAndWrittenInTheLayoutsWidths) {
  for (int layout : {1, 3, 5}) {
    fdesc fd = layout_fd(layout);
    unsigned char item[64] = {};
    EXPECT_EQ(set_dbitemval(&fd, item, 1, 0x12345678u, 0x9u), 1);
    EXPECT_EQ(set_dbitemval(&fd, item, 2, 0xFFFFFFF0u, 0xFFFFFFFFu), 1);
    EXPECT_EQ(set_dbitemval(&fd, item, 3, 4096u, 1u), 1);
    EXPECT_EQ(set_dbitemval(&fd, item, 4, 7u, 5u), 1);
    const bool wide = layout == 5;
    EXPECT_EQ(get_dbitemval(&fd, item, 1, nullptr), wide ? 0x912345678LL : 0x12345678LL) << layout;
    uint32_t out[2] = {0, 0};
    EXPECT_EQ(get_dbitemval(&fd, item, 2, out), -16) << layout; // 4-byte words are sign-extended
    EXPECT_EQ(out[0], 0xFFFFFFF0u);
    EXPECT_EQ(out[1], 0xFFFFFFFFu);
    EXPECT_EQ(get_dbitemval(&fd, item, 3, nullptr), wide ? 0x100001000LL : 4096) << layout;
    EXPECT_EQ(get_dbitemval(&fd, item, 4, nullptr), 7) << layout; // 4 bytes in every layout
    EXPECT_EQ(load_le32(item + (wide ? 32 : 16)), 7u);
    EXPECT_EQ(get_dbitemval(&fd, item, 0, out), -1);
    EXPECT_EQ(get_dbitemval(&fd, item, 5, out), -1);
    EXPECT_EQ(set_dbitemval(&fd, item, 5, 1, 0), -1);
    EXPECT_EQ(get_data(&fd, item, nullptr), item + (wide ? 24 : 12));
    unsigned char *p = nullptr;
    EXPECT_EQ(get_ovxdata(&fd, item, &p), item + (wide ? 36 : 20));
    EXPECT_EQ(p, item + (wide ? 36 : 20));
    const unsigned char key[] = {'K', 0xFF};
    EXPECT_EQ(set_data(&fd, item, nullptr, 2), 0);
    EXPECT_EQ(set_ovxdata(&fd, item, key, 2), 1);
    EXPECT_EQ(item[wide ? 37 : 21], 0xFF);
  }
}

TEST(ItemWords, FlagsSitInBits17To31) {
  for (int layout : {3, 5}) {
    fdesc fd = layout_fd(layout);
    unsigned char item[64] = {};
    const int at = layout == 5 ? 16 : 8;
    store_le32(item + at, 0x0001FFFFu); // bits 0 to 16 belong to no flag
    EXPECT_EQ(set_flag(&fd, item, 1, 1), 1);
    EXPECT_EQ(load_le32(item + at), 0x0003FFFFu);
    EXPECT_EQ(set_flag(&fd, item, 13, 3), 1); // the low bit counts
    EXPECT_EQ(get_flag(&fd, item, 13, nullptr), 1);
    for (int v = 0; v < 4; ++v) {
      EXPECT_EQ(set_flag(&fd, item, 14, v), 1);
      int out = -1;
      EXPECT_EQ(get_flag(&fd, item, 14, &out), v);
      EXPECT_EQ(out, v);
      EXPECT_EQ(load_le32(item + at) & 0x3FFFFFFFu, 0x2003FFFFu); // bits 0-29 kept
    }
    EXPECT_EQ(get_flag(&fd, item, 0, nullptr), -1);
    EXPECT_EQ(get_flag(&fd, item, 15, nullptr), -1);
    EXPECT_EQ(set_flag(&fd, item, 15, 1), 0);
    EXPECT_EQ(set_flag(&fd, item, 0, 1), 0);
  }
}

unsigned char *find(GroupFile &f, std::int64_t primary, const std::string &key) {
  EXPECT_EQ(f.read_primary(primary), 0);
  int notfound = -1;
  unsigned char *item = DBsrchgrp(f.fd(), static_cast<int>(key.size()),
                                  reinterpret_cast<const unsigned char *>(key.data()), 0, &notfound);
  EXPECT_EQ(notfound, 0) << key;
  return item;
}

std::int64_t word(const unsigned char *item, int n, int layout) {
  fdesc fd = layout_fd(layout);
  return get_dbitemval(&fd, const_cast<unsigned char *>(item), n, nullptr);
}

class FreeItem : public ::testing::TestWithParam<int> {};

// Freeing the middle item of three whose neighbours are free leaves one
// free item over all three; the item after them points back to it.
TEST_P(FreeItem, MergesBothFreeNeighboursAndWritesTheBlock) {
  const int layout = GetParam();
  const auto spec = small_groups(layout);
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(1);
  TestGroup g;
  g.primary = p;
  g.blocks = {{rec("A", 100), gap(150), rec("M", 200), gap(174), rec("Z", 0)}};
  f.write(g);
  unsigned char *m = find(f, p, "M");
  ASSERT_EQ(m, DBbuf + 250);
  ASSERT_EQ(blink, p + 100);
  ASSERT_EQ(sbbsz, 150);
  DBload_delta = 0;
  ASSERT_EQ(DBfreeitem(f.fd(), m, 400), 0);
  EXPECT_EQ(DBload_delta, 0); // a hashed file keeps no load

  unsigned char *merged = DBbuf + 100;
  EXPECT_EQ(fiptr, merged);
  EXPECT_EQ(blink, p);
  EXPECT_EQ(word(merged, 1, layout), p + 624);
  EXPECT_EQ(word(merged, 2, layout), p ^ 524);
  fdesc fd = layout_fd(layout);
  EXPECT_EQ(get_flag(&fd, merged, DBF_FREE, nullptr), 1);
  EXPECT_EQ(word(DBbuf + 624, 2, layout), (p + 100) ^ 400); // Z points back to it
  EXPECT_EQ(sbbsz, 524);                                    // the whole block's free space: 150 + 200 + 174
  EXPECT_EQ(cisiz, 524);
  EXPECT_EQ(svsptr, p + 100); // 524 >= 400 + header: the insert candidate
  EXPECT_EQ(svssiz, 524);
  EXPECT_EQ(svsblk, p);
  EXPECT_EQ(svs30, 0);

  // The block went to the file, and the group is whole.
  EXPECT_EQ(f.file_block(p), f.buffer_bytes());
  EXPECT_EQ(find(f, p, "Z"), DBbuf + 624);
  EXPECT_EQ(find(f, p, "A"), DBbuf);
}

TEST_P(FreeItem, NeighboursInUseStayApart) {
  const int layout = GetParam();
  const auto spec = small_groups(layout);
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(0);
  TestGroup g;
  g.primary = p;
  g.blocks = {{rec("A", 100), rec("M", 200), rec("Z", 0)}};
  f.write(g);
  unsigned char *m = find(f, p, "M");
  svsptr = 0;
  ASSERT_EQ(DBfreeitem(f.fd(), m, 500), 0);
  EXPECT_EQ(fiptr, m);
  EXPECT_EQ(word(m, 1, layout), p + 300);
  EXPECT_EQ(word(m, 2, layout), p ^ 200);
  EXPECT_EQ(cisiz, 200);
  EXPECT_EQ(svsptr, 0); // 200 bytes cannot take 500
  EXPECT_EQ(f.file_block(p), f.buffer_bytes());
}

// The first item of an overflow block is never merged with what lies
// before it; a dynamic file's freed bytes leave its load.
TEST_P(FreeItem, TheFirstItemOfAnOverflowBlockMergesOnlyForward) {
  const int layout = GetParam();
  auto spec = small_groups(layout, 30);
  spec.modulus = 2;
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(0);
  TestGroup g;
  g.primary = p;
  g.overflow = {velmora::test::overflow_offset(spec, 0)}; // same number, in OVER.30
  g.blocks = {{rec("A", 300), gap(0)}, {rec("C", 300), gap(0)}};
  f.write(g);
  const auto primary_before = f.file_block(p);
  unsigned char *c = find(f, p, "C");
  ASSERT_EQ(c, DBbuf);
  ASSERT_EQ(ovf30, 1);
  DBload_delta = 0;
  ASSERT_EQ(DBfreeitem(f.fd(), c, 0), 0);
  EXPECT_EQ(DBload_delta, -300);
  EXPECT_EQ(fiptr, DBbuf);
  EXPECT_EQ(word(DBbuf, 1, layout), 0);
  EXPECT_EQ(word(DBbuf, 2, layout), p ^ 1024);
  fdesc fd = layout_fd(layout);
  EXPECT_EQ(get_flag(&fd, DBbuf, DBF_BACKOUT, nullptr), 1); // kept
  EXPECT_EQ(get_flag(&fd, DBbuf, DBF_FREE, nullptr), 1);
  EXPECT_EQ(f.file_block(g.overflow[0], true), f.buffer_bytes());
  EXPECT_EQ(f.file_block(p), primary_before);
  DBload_delta = 0;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FreeItem, ::testing::Values(1, 3, 5));

class Compact : public ::testing::TestWithParam<int> {};

// In use, free, in use, free: the two records move to the block's start in
// their order, followed by one free item carrying the block's link out.
TEST_P(Compact, RecordsMoveDownAndOneFreeItemCarriesTheLinkOut) {
  const int layout = GetParam();
  const auto spec = small_groups(layout);
  const int w = layout == 5 ? 8 : 4;
  const int flags_at = layout == 5 ? 16 : 8;
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(1);
  const std::int64_t o1 = velmora::test::overflow_offset(spec, 0);
  TestGroup g;
  g.primary = p;
  g.overflow = {o1};
  g.blocks = {{rec("A", 100), gap(150), rec("B", 200), gap(0)}, {gap(0)}};
  f.write(g);
  const auto original = velmora::test::build_group(spec, g)[0];

  // The buffer holds another block: the compaction reads the noted one.
  ASSERT_EQ(DBrblok(f.fd(), o1), 0);
  svbptr = p;
  svb30 = 0;
  svbblk = 0;
  f.stats().fs_count[7] = 0;
  ASSERT_EQ(DBcompact(f.fd()), 0);

  auto put = [&](std::vector<unsigned char> &b, std::size_t at, std::int64_t v) {
    if (w == 8)
      velmora::storage::store_le64(b.data() + at, static_cast<std::uint64_t>(v));
    else
      store_le32(b.data() + at, static_cast<std::uint32_t>(v));
  };
  std::vector<unsigned char> expect = original;
  // B moved from 250 to 100 by a memory move: its old bytes past 300 stay.
  std::copy(original.begin() + 250, original.begin() + 450, expect.begin() + 100);
  put(expect, 100, p + 300);
  put(expect, 100 + w, p ^ 200);
  // The free item after them.
  put(expect, 300, o1);
  put(expect, 300 + w, (p + 100) ^ 724);
  store_le32(expect.data() + 300 + flags_at, 0x20000u);
  EXPECT_EQ(f.buffer_bytes(), expect);
  EXPECT_EQ(f.fd()->fd_lastblk, p);
  EXPECT_EQ(svsptr, p + 300);
  EXPECT_EQ(svssiz, 724);
  EXPECT_EQ(svsblk, p + 100);
  EXPECT_EQ(f.stats().fs_count[7], 1u);
  EXPECT_EQ(f.file_block(p), original); // not written

  // Written back, the group reads as before.
  ASSERT_EQ(DBwblok(f.fd(), p), 0);
  EXPECT_EQ(find(f, p, "B"), DBbuf + 100);
}

TEST_P(Compact, AFullBlockKeepsItsImageAndTheLastRecordTakesTheLinkOut) {
  const int layout = GetParam();
  const auto spec = small_groups(layout);
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(2);
  const std::int64_t o1 = velmora::test::overflow_offset(spec, 0);
  TestGroup g;
  g.primary = p;
  g.overflow = {o1};
  g.blocks = {{rec("A", 300), rec("B", 300), rec("C", 0)}, {gap(0)}};
  f.write(g);
  const auto original = velmora::test::build_group(spec, g)[0];
  ASSERT_EQ(f.read_primary(p), 0);
  svbptr = p;
  svb30 = 0;
  svbblk = 0;
  ASSERT_EQ(DBcompact(f.fd()), 0);
  EXPECT_EQ(f.buffer_bytes(), original);
  EXPECT_EQ(word(DBbuf + 600, 1, layout), o1);
  EXPECT_EQ(svssiz, 0);
  EXPECT_EQ(svsptr, p + 1024);
  EXPECT_EQ(svsblk, p + 600);
}

TEST_P(Compact, DynamicBlocksKeepTheirPositionFlags) {
  const int layout = GetParam();
  auto spec = small_groups(layout, 30);
  spec.modulus = 2;
  GroupFile f(spec);
  fdesc fd = layout_fd(layout);
  const std::int64_t p = f.group_offset(1);
  const std::int64_t o1 = velmora::test::overflow_offset(spec, 0);
  TestGroup g;
  g.primary = p;
  g.overflow = {o1};
  g.blocks = {{gap(200), rec("A", 300), gap(0)}, {gap(100), rec("C", 300), gap(0)}};
  f.write(g);

  // Primary: the last item of the block carries flag 13.
  ASSERT_EQ(f.read_primary(p), 0);
  svbptr = p;
  svb30 = 0;
  svbblk = 0;
  ASSERT_EQ(DBcompact(f.fd()), 0);
  EXPECT_EQ(get_flag(&fd, DBbuf, DBF_FWDOUT, nullptr), 0);
  EXPECT_EQ(get_flag(&fd, DBbuf + 300, DBF_FREE, nullptr), 1);
  EXPECT_EQ(get_flag(&fd, DBbuf + 300, DBF_FWDOUT, nullptr), 1);
  EXPECT_EQ(word(DBbuf + 300, 1, layout), o1);

  // Overflow block: its new first item takes flag 12 from the dropped one.
  svbptr = o1;
  svb30 = 1;
  svbblk = p;
  ASSERT_EQ(DBcompact(f.fd()), 0);
  EXPECT_EQ(ovf30, 1);
  EXPECT_EQ(get_flag(&fd, DBbuf, DBF_BACKOUT, nullptr), 1);
  EXPECT_EQ(get_flag(&fd, DBbuf, DBF_FREE, nullptr), 0);
  EXPECT_EQ(word(DBbuf, 2, layout), p ^ 300);
  EXPECT_EQ(get_flag(&fd, DBbuf + 300, DBF_FWDOUT, nullptr), 0);
  EXPECT_EQ(word(DBbuf + 300, 1, layout), 0);
  ASSERT_EQ(DBwblok(f.fd(), o1), 0);
  ovf30 = 0;
  EXPECT_EQ(find(f, p, "C"), DBbuf);
}

TEST_P(Compact, ABlockWhoseItemsDoNotTileItIsLeftAlone) {
  const int layout = GetParam();
  const auto spec = small_groups(layout);
  const int w = layout == 5 ? 8 : 4;
  GroupFile f(spec);
  const std::int64_t p = f.group_offset(0);
  TestGroup g;
  g.primary = p;
  g.blocks = {{rec("A", 100), gap(150), rec("B", 0)}};
  f.write(g);
  ASSERT_EQ(f.read_primary(p), 0);
  DBbuf[100 + w + 1] ^= 0x40; // the free item's word 2: a length past the block
  const auto before = f.buffer_bytes();
  svbptr = p;
  svb30 = 0;
  svbblk = 0;
  EXPECT_EQ(DBcompact(f.fd()), -1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BAD_STRUCTURE);
  EXPECT_EQ(f.buffer_bytes(), before);
  svbptr = 0;
  EXPECT_EQ(DBcompact(f.fd()), -1); // no block noted
}

INSTANTIATE_TEST_SUITE_P(Layouts, Compact, ::testing::Values(1, 3, 5));

} // namespace
