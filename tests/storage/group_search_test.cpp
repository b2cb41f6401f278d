// Group search over hand-built groups on disk: finding keys in every block
// of a three-block group, the best-fit notes a miss leaves, key matching,
// and the broken-link report for damaged link words (never a crash or an
// endless walk).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "group_fixture.h"
#include "small_groups.h"
#include "velmora/dbblock.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/overflow.h"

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
  t.data = "data of " + key;
  t.length = length;
  return t;
}

// Group 1 with two overflow blocks. Free items: P 300 and 300 (600 in
// all), O1 100 and 224 (324), O2 524 (the last block).
struct ThreeBlocks {
  std::int64_t p, o1, o2;
  TestGroup group;
  explicit ThreeBlocks(const HashedFileSpec &s) {
    p = s.data_start() + 1 * s.group_size();
    o1 = velmora::test::overflow_offset(s, 0);
    o2 = velmora::test::overflow_offset(s, 1);
    group.primary = p;
    group.overflow = {o1, o2};
    group.blocks = {{rec("A", 200), gap(300), rec("B", 224), gap(0)},
                    {rec("C", 400), gap(100), rec("D", 300), gap(0)},
                    {rec("E", 500), gap(0)}};
  }
};

unsigned char *search(GroupFile &f, std::int64_t primary, const std::string &key, std::int64_t size,
                      int &notfound) {
  EXPECT_EQ(f.read_primary(primary), 0);
  return DBsrchgrp(f.fd(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()),
                   size, &notfound);
}

class GroupSearch : public ::testing::TestWithParam<int> {};

TEST_P(GroupSearch, FindsTheKeyInEveryBlockOfTheChain) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  ThreeBlocks g(spec);
  f.write(g.group);
  struct Case {
    const char *key;
    std::int64_t block, rel, back;
    std::uint32_t overflow_reads;
  } cases[] = {{"A", g.p, 0, 0, 0},
               {"B", g.p, 500, g.p + 200, 0},
               {"C", g.o1, 0, g.p, 1},
               {"D", g.o1, 500, g.o1 + 400, 1},
               {"E", g.o2, 0, g.o1, 2}};
  for (const Case &c : cases) {
    f.stats().fs_count[6] = 0;
    int notfound = -1;
    unsigned char *item = search(f, g.p, c.key, 10, notfound);
    EXPECT_EQ(notfound, 0) << c.key;
    EXPECT_EQ(item, DBbuf + c.rel) << c.key;
    EXPECT_EQ(fiptr, item) << c.key;
    EXPECT_EQ(blink, c.back) << c.key;
    EXPECT_EQ(f.fd()->fd_lastblk, c.block) << c.key;
    EXPECT_EQ(ovf30, 0) << c.key;
    EXPECT_EQ(f.stats().fs_count[6], c.overflow_reads) << c.key;
  }
}

TEST_P(GroupSearch, AMissLeavesTheBestFitNotes) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  ThreeBlocks g(spec);
  f.write(g.group);
  struct Case {
    std::int64_t size;
    std::int64_t svsptr, svssiz, svsblk;
    std::int64_t svbptr, svbsiz, svbblk;
  } cases[] = {
      // The smallest sufficient free item; the later of two equal ones.
      {50, g.o1 + 400, 100, g.o1 + 0, g.o1, 324, g.p},
      {250, g.p + 724, 300, g.p + 500, g.o1, 324, g.p},
      // Only the last block's free item fits; no block before it but the
      // primary has enough free space once compacted.
      {400, g.o2 + 500, 524, g.o2, g.p, 600, 0},
      // Nothing fits anywhere.
      {700, 0, 1024, 0, 0, 1024, 0},
  };
  for (const Case &c : cases) {
    int notfound = -1;
    EXPECT_EQ(search(f, g.p, "Z", c.size, notfound), nullptr) << c.size;
    EXPECT_EQ(notfound, 1);
    EXPECT_EQ(svsptr, c.svsptr) << c.size;
    EXPECT_EQ(svssiz, c.svssiz) << c.size;
    if (c.svsptr != 0) {
      EXPECT_EQ(svsblk, c.svsblk) << c.size;
    }
    EXPECT_EQ(svs30, 0);
    EXPECT_EQ(svbptr, c.svbptr) << c.size;
    EXPECT_EQ(svbsiz, c.svbsiz) << c.size;
    if (c.svbptr != 0) {
      EXPECT_EQ(svbblk, c.svbblk) << c.size;
    }
    // The buffer holds the last block; fiptr is its last item.
    EXPECT_EQ(f.fd()->fd_lastblk, g.o2);
    EXPECT_EQ(fiptr, DBbuf + 500);
    EXPECT_EQ(blink, g.o2);
    EXPECT_EQ(sbbsz, 524);
    EXPECT_EQ(cisiz, 524);
  }
}

TEST_P(GroupSearch, AnEmptyGroupIsOneFreeItem) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  int notfound = -1;
  const std::int64_t p = spec.data_start();
  EXPECT_EQ(search(f, p, "K", 100, notfound), nullptr);
  EXPECT_EQ(notfound, 1);
  EXPECT_EQ(svsptr, p);
  EXPECT_EQ(svssiz, 1024);
  EXPECT_EQ(sbbsz, 1024);
  EXPECT_EQ(search(f, p, "K", 1024, notfound), nullptr); // needs more than the block
  EXPECT_EQ(svsptr, 0);
}

// Without a noted free item DBalloc walks on in the block its search ended
// in as the file holds it, whatever its caller left in the shared buffer
// since: here the two free items together hold the new item once the
// block is compacted.
TEST_P(GroupSearch, DBallocWalksOnInTheSearchedBlockAsTheFileHoldsIt) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  TestGroup g;
  g.primary = spec.data_start();
  g.blocks = {{rec("A", 400), gap(100), rec("B", 300), gap(0)}};
  f.write(g);
  int notfound = -1;
  ASSERT_EQ(search(f, g.primary, "Z", 250, notfound), nullptr);
  ASSERT_EQ(svsptr, 0);
  std::memset(DBbuf, 0, static_cast<std::size_t>(spec.group_size()));
  EXPECT_EQ(DBalloc(f.fd(), 250), DBbuf + 700);
  EXPECT_EQ(f.fd()->fd_lastblk, g.primary);
  const int key_at = spec.layout == 5 ? 24 : 12;
  EXPECT_EQ(std::memcmp(DBbuf + key_at, "A\xFF", 2), 0);
  EXPECT_EQ(std::memcmp(DBbuf + 400 + key_at, "B\xFF", 2), 0);
}

TEST_P(GroupSearch, KeysMatchWholeUpToTheirEndByte) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  TestGroup g;
  g.primary = spec.data_start();
  TestItem empty_key = rec("", 100);
  g.blocks = {{rec("AB", 100), rec("ABCD", 100), empty_key, gap(0)}};
  f.write(g);
  struct Case {
    std::string key;
    int rel; // -1: not found
  } cases[] = {{"A", -1}, {"ABC", -1}, {"AB", 0}, {"ABCD", 100}, {"ABCDE", -1}, {"", 200}, {"X", -1}};
  for (const Case &c : cases) {
    int notfound = -1;
    unsigned char *item = search(f, g.primary, c.key, 0, notfound);
    if (c.rel < 0) {
      EXPECT_EQ(item, nullptr) << c.key;
      EXPECT_EQ(notfound, 1) << c.key;
    } else {
      EXPECT_EQ(item, DBbuf + c.rel) << c.key;
      EXPECT_EQ(notfound, 0) << c.key;
    }
  }
}

// Changing one byte of an item's word 2 makes the search print the report
// and stop at that block.
TEST_P(GroupSearch, AFlippedBackwardLinkGivesTheReport) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  ThreeBlocks g(spec);
  f.write(g.group);
  const int w = spec.layout == 5 ? 8 : 4;
  // Word 2 of D (at O1 + 500): backward link O1 + 400, length 300.
  auto byte = velmora::test::read_file_range(f.data_path(), g.o1 + 500 + w, 1);
  byte[0] ^= 0x01;
  velmora::test::patch_file(f.data_path(), g.o1 + 500 + w, byte);

  testing::internal::CaptureStdout();
  int notfound = -1;
  unsigned char *r = search(f, g.p, "E", 10, notfound);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, DB_GROUP_BROKEN);
  EXPECT_EQ(notfound, 1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BAD_STRUCTURE);
  EXPECT_EQ(f.fd()->fd_lastblk, g.o1); // the last block was never read
  char expect[256];
  std::snprintf(expect, sizeof expect,
                "  File '%s':\n  Computed blink of 0x%llX does not match expected blink of 0x%llX!\n"
                "  Detected within group starting at address 0x%llX!\n  ",
                f.data_path().c_str(), static_cast<unsigned long long>((g.o1 + 400) ^ 1),
                static_cast<unsigned long long>(g.o1 + 400), static_cast<unsigned long long>(g.o1));
  // The report comes first; the warning's own text follows it.
  EXPECT_EQ(out.substr(0, std::strlen(expect)), expect);
}

// Every single damaged byte of every link word of the group ends the
// search as a broken group: with the report for word 2, and for word 1
// with the report or an unreadable block (10075).
TEST_P(GroupSearch, EveryDamagedLinkByteIsCaught) {
  const auto spec = small_groups(GetParam());
  GroupFile f(spec);
  ThreeBlocks g(spec);
  f.write(g.group);
  const int w = spec.layout == 5 ? 8 : 4;
  struct Where {
    std::int64_t block;
    int rel;
  } items[] = {{g.p, 0},    {g.p, 200},  {g.p, 500},  {g.p, 724}, {g.o1, 0},
               {g.o1, 400}, {g.o1, 500}, {g.o1, 800}, {g.o2, 0},  {g.o2, 500}};
  testing::internal::CaptureStdout();
  int checked = 0;
  for (const Where &it : items) {
    for (int word = 1; word <= 2; ++word) {
      for (int b = 0; b < w; ++b) {
        for (unsigned char x : {0x01, 0x80, 0xFF}) {
          const std::int64_t at = it.block + it.rel + (word - 1) * w + b;
          auto saved = velmora::test::read_file_range(f.data_path(), at, 1);
          velmora::test::patch_file(f.data_path(), at, {static_cast<unsigned char>(saved[0] ^ x)});
          int notfound = -1;
          unsigned char *r = search(f, g.p, "Z", 10, notfound);
          EXPECT_EQ(r, DB_GROUP_BROKEN)
              << "item " << it.block << "+" << it.rel << " word " << word << " byte " << b;
          EXPECT_EQ(notfound, 1);
          if (word == 2) {
            EXPECT_EQ(velmora::last_message_number(), KQMSG_BAD_STRUCTURE);
          } else {
            const int m = velmora::last_message_number();
            EXPECT_TRUE(m == KQMSG_BAD_STRUCTURE || m == KQMSG_BLOCK_UNREADABLE) << m;
          }
          velmora::test::patch_file(f.data_path(), at, saved);
          ++checked;
        }
      }
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Computed blink"), std::string::npos);
  EXPECT_EQ(checked, 10 * 2 * w * 3);
  // Undamaged again: the group is whole.
  int notfound = -1;
  EXPECT_EQ(search(f, g.p, "Z", 10, notfound), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GroupSearch, ::testing::Values(1, 3, 5));

HashedFileSpec small_dynamic() {
  HashedFileSpec s;
  s.layout = 3;
  s.type = 30;
  s.modulus = 2;
  s.separation = 2;
  return s;
}

// The first overflow block of a dynamic file lies in "OVER.30", here at
// the very offset of the primary block in "DATA.30".
TEST(GroupSearchDynamic, OverflowBlocksComeFromTheOverflowFile) {
  const auto spec = small_dynamic();
  GroupFile f(spec);
  TestGroup g;
  g.primary = spec.data_start();                          // group 0 of DATA.30
  g.overflow = {velmora::test::overflow_offset(spec, 0)}; // the same offset in OVER.30
  ASSERT_EQ(g.primary, g.overflow[0]);
  g.blocks = {{rec("P1", 500), gap(0)}, {rec("O1", 300), gap(0)}};
  f.write(g);
  int notfound = -1;
  unsigned char *item = search(f, g.primary, "O1", 10, notfound);
  EXPECT_EQ(notfound, 0);
  EXPECT_EQ(item, DBbuf);
  EXPECT_EQ(ovf30, 1);
  EXPECT_EQ(blink, g.primary);
  // A miss notes the primary block's free space with svb30 0 and the
  // overflow block's free item with svs30 1.
  EXPECT_EQ(search(f, g.primary, "XX", 600, notfound), nullptr);
  EXPECT_EQ(svsptr, g.overflow[0] + 300);
  EXPECT_EQ(svs30, 1);
  EXPECT_EQ(svbptr, 0); // 524 free in the primary block: too little
  EXPECT_EQ(search(f, g.primary, "XX", 400, notfound), nullptr);
  EXPECT_EQ(svbptr, g.primary);
  EXPECT_EQ(svb30, 0);
}

// Two overflow blocks that link to each other, one of them at the number
// of the primary block's offset, pass every backward-link check; the walk
// still ends, as a broken group.
TEST(GroupSearchDynamic, ALoopOfBlocksEndsTheWalk) {
  const auto spec = small_dynamic();
  GroupFile f(spec);
  TestGroup g;
  g.primary = spec.data_start();
  const std::int64_t x = velmora::test::overflow_offset(spec, 1);
  const std::int64_t y = velmora::test::overflow_offset(spec, 0); // == primary's number
  g.overflow = {x, y};
  g.blocks = {{rec("P1", 500), gap(0)}, {rec("X1", 300), gap(0)}, {rec("Y1", 300), gap(0)}};
  f.write(g);
  // Y's last item links back to X: X's first item expects backward link y
  // (= the primary's offset), which is what it carries.
  std::vector<unsigned char> link(4);
  velmora::storage::store_le32(link.data(), static_cast<std::uint32_t>(x));
  velmora::test::patch_file(f.over_path(), y + 300, link);
  testing::internal::CaptureStdout();
  int notfound = -1;
  unsigned char *r = search(f, g.primary, "NONE", 10, notfound);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, DB_GROUP_BROKEN);
  EXPECT_EQ(notfound, 1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BAD_STRUCTURE);
}

} // namespace
