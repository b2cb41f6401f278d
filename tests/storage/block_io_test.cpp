// The block buffer's size classes and the block transfers: whole blocks
// read and written at group offsets, the block-boundary rule of writes,
// short reads at the end of a file, the overflow file of a dynamic file,
// and the resize tool's sector map driven as the tool drives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "group_fixture.h"
#include "velmora/dbblock.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"

using velmora::test::GroupFile;
using velmora::test::HashedFileSpec;

namespace {

class SharedBuffer : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    for (int &n : DBbufusers)
      n = 0;
    KQfree(DBbuffer.bf_addr);
    DBbuffer = {nullptr, 0, 0};
    DBbuf = nullptr;
  }
};

TEST_F(SharedBuffer, SizesCountInTheirClassesAndTheBufferGrows) {
  const struct {
    int size, cls;
  } cases[] = {{512, 0},  {513, 1},  {1024, 1}, {1025, 2}, {2048, 2},
               {4096, 3}, {4097, 4}, {8192, 4}, {8193, 5}};
  int expected[DB_BUFCLASSES] = {};
  for (const auto &c : cases) {
    EXPECT_EQ(DBgetbuf(c.size), 0);
    ++expected[c.cls];
    for (int k = 0; k < DB_BUFCLASSES; ++k)
      EXPECT_EQ(DBbufusers[k], expected[k]) << c.size;
    EXPECT_EQ(DBbuffer.bf_size, c.size);
    EXPECT_EQ(DBbuffer.bf_class, c.cls);
    ASSERT_NE(DBbuffer.bf_addr, nullptr);
    DBbuffer.bf_addr[c.size - 1] = 1; // the whole size is usable
  }
}

TEST_F(SharedBuffer, ReleasingTheLargestClassShrinksToTheNextInUse) {
  ASSERT_EQ(DBgetbuf(2048), 0);
  ASSERT_EQ(DBgetbuf(4096), 0);
  EXPECT_EQ(DBbuffer.bf_size, 4096);
  velmora::storage::point_block_buffer(nullptr);
  EXPECT_EQ(DBbuf, DBbuffer.bf_addr);
  EXPECT_EQ(DBfreebuf(nullptr, 4096), 0);
  EXPECT_EQ(DBbuffer.bf_size, 2048);
  EXPECT_EQ(DBbuffer.bf_class, 2);
  EXPECT_EQ(DBbuf, DBbuffer.bf_addr); // DBbuf follows the replaced buffer
  EXPECT_EQ(DBfreebuf(nullptr, 2048), 0);
  EXPECT_EQ(DBbuffer.bf_addr, nullptr);
  EXPECT_EQ(DBbuffer.bf_size, 0);
  EXPECT_EQ(DBbuffer.bf_class, 0);

  // A class below the buffer's, or one that keeps users, changes nothing.
  ASSERT_EQ(DBgetbuf(512), 0);
  ASSERT_EQ(DBgetbuf(4096), 0);
  ASSERT_EQ(DBgetbuf(4096), 0);
  EXPECT_EQ(DBfreebuf(nullptr, 512), 0);
  EXPECT_EQ(DBfreebuf(nullptr, 4096), 0);
  EXPECT_EQ(DBbuffer.bf_size, 4096);
  EXPECT_EQ(DBfreebuf(nullptr, 4096), 0);
  EXPECT_EQ(DBbuffer.bf_addr, nullptr); // nothing below has users

  // The last user of class 0 while class 0 is the buffer's class.
  ASSERT_EQ(DBgetbuf(100), 0);
  EXPECT_EQ(DBbuffer.bf_class, 0);
  EXPECT_EQ(DBfreebuf(nullptr, 100), 0);
  EXPECT_EQ(DBbuffer.bf_addr, nullptr);

  // A private buffer is freed and counts nothing.
  auto *own = static_cast<unsigned char *>(KQmalloc(1024));
  EXPECT_EQ(DBfreebuf(own, 1024), 0);
  EXPECT_EQ(DBbufusers[1], 0);
}

HashedFileSpec spec_of(int type = 2) {
  HashedFileSpec s;
  s.layout = 3;
  s.type = type;
  s.modulus = 4;
  s.separation = 2;
  return s;
}

std::vector<unsigned char> pattern(std::size_t n, int seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<unsigned char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
  return v;
}

TEST(BlockTransfer, WholeBlocksGoToAndComeFromTheirOffsets) {
  GroupFile f(spec_of());
  const std::int64_t g2 = f.group_offset(2);
  const auto img = pattern(1024, 3);
  std::copy(img.begin(), img.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), g2), 0);
  EXPECT_EQ(f.fd()->fd_lastblk, g2);
  EXPECT_EQ(f.file_block(g2), img);
  EXPECT_EQ(f.file_block(f.group_offset(1)), velmora::test::build_empty_group(f.spec()));
  std::fill(DBbuf, DBbuf + 1024, 0);
  ASSERT_EQ(DBrblok(f.fd(), f.group_offset(0)), 0);
  EXPECT_EQ(f.fd()->fd_lastblk, f.group_offset(0));
  ASSERT_EQ(DBrblok(f.fd(), g2), 0);
  EXPECT_EQ(f.buffer_bytes(), img);
}

TEST(BlockTransfer, AWriteOffABlockBoundaryIsRefused) {
  GroupFile f(spec_of());
  const std::int64_t at = f.spec().data_start() + 1024 + 512; // 1.5 blocks in
  const auto before = velmora::test::read_file_range(f.data_path(), 0, 1 << 16);
  std::fill(DBbuf, DBbuf + 1024, 0xAB);
  f.fd()->fd_lastblk = 77;
  EXPECT_EQ(DBwblok(f.fd(), at), -1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BLOCK_OFFSET);
  EXPECT_EQ(f.fd()->fd_lastblk, 77);
  EXPECT_EQ(velmora::test::read_file_range(f.data_path(), 0, 1 << 16), before);
}

TEST(BlockTransfer, AShortReadAtTheEndCountsAndNothingReadFails) {
  GroupFile f(spec_of());
  const std::int64_t last = f.group_offset(3);
  velmora::test::patch_file(f.data_path(), last, pattern(100, 9));
  ASSERT_EQ(::truncate(f.data_path().c_str(), last + 100), 0);
  std::fill(DBbuf, DBbuf + 1024, 0xEE);
  EXPECT_EQ(DBrblok(f.fd(), last), 0);
  auto expect = pattern(100, 9);
  expect.resize(1024, 0); // nothing of an earlier block stays behind
  EXPECT_EQ(f.buffer_bytes(), expect);

  EXPECT_EQ(DBrblok(f.fd(), last + 1024), -1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BLOCK_READ);
  EXPECT_EQ(DBrblok(f.fd(), -4096), -1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BLOCK_SEEK);
}

TEST(BlockTransfer, TheOverflowSwitchAddressesOver30WithTheSameGroupSize) {
  GroupFile f(spec_of(30));
  const std::int64_t at = f.group_offset(0);
  const auto data_before = f.file_block(at);
  const auto img = pattern(1024, 5);
  std::copy(img.begin(), img.end(), DBbuf);
  ovf30 = 1;
  ASSERT_EQ(DBwblok(f.fd(), at), 0);
  EXPECT_EQ(f.file_block(at, true), img);
  EXPECT_EQ(f.file_block(at), data_before);
  std::fill(DBbuf, DBbuf + 1024, 0);
  ASSERT_EQ(DBrblok(f.fd(), at), 0);
  EXPECT_EQ(f.buffer_bytes(), img);
  ovf30 = 0;
  ASSERT_EQ(DBrblok(f.fd(), at), 0);
  EXPECT_EQ(f.buffer_bytes(), data_before);
}

// Blocks and header words move with positioned transfers: the handle's
// file position (which a reopen after the clock sweep restores) is never
// moved by them. A handle that the sweep closed is opened again by the
// next transfer.
TEST(BlockTransfer, TransfersLeaveTheHandlePositionAloneAndReopenAClosedHandle) {
  GroupFile f(spec_of());
  MF &mf = f.fd()->fd_mf;
  ASSERT_EQ(::lseek(mf.mf_fd, 5, SEEK_SET), 5);
  const std::int64_t g3 = f.group_offset(3);
  const auto img = pattern(1024, 11);
  std::copy(img.begin(), img.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), g3), 0);
  std::fill(DBbuf, DBbuf + 1024, 0);
  ASSERT_EQ(DBrblok(f.fd(), g3), 0);
  EXPECT_EQ(f.buffer_bytes(), img);
  int status = 1;
  (void)DBget_fil_chkp(f.fd(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(::lseek(mf.mf_fd, 0, SEEK_CUR), 5);

  // The reopen's check that the file is still the one opened needs the
  // lock tables; it has its own tests.
  mf.mf_nocheck = 1;
  MFclose(&mf);
  ASSERT_EQ(mf.mf_open, 0);
  std::fill(DBbuf, DBbuf + 1024, 0);
  ASSERT_EQ(DBrblok(f.fd(), g3), 0);
  EXPECT_EQ(mf.mf_open, 1);
  EXPECT_EQ(f.buffer_bytes(), img);
  EXPECT_EQ(::lseek(mf.mf_fd, 0, SEEK_CUR), 5); // the reopen restored it
}

// Drives the resize hooks the way the resize tool does, rebuilding a file
// in place: 512-byte groups, so a block is one sector.
class ResizeMode : public ::testing::Test {
protected:
  void TearDown() override {
    doing_resize = 0;
    inpflg = 0;
    oldflg = 0;
    KQfree(dmap);
    dmap = nullptr;
    Rmaxmap = 0;
    oldfile = nullptr;
  }
  static HashedFileSpec spec() {
    HashedFileSpec s;
    s.layout = 3;
    s.modulus = 4;
    s.separation = 1; // sectors 0-1 header, groups at sectors 2 to 5
    return s;
  }
  void start(GroupFile &f) {
    dmap = static_cast<int32_t *>(KQmalloc(6 * sizeof(int32_t)));
    std::fill(dmap, dmap + 6, 0);
    Rmaxmap = 6;
    oldfile = f.fd();
    doing_resize = 1;
    inpflg = 1;
  }
  static std::vector<unsigned char> sector(GroupFile &f, std::int64_t k) {
    return velmora::test::read_file_range(f.data_path(), k * 512, 512);
  }
};

TEST_F(ResizeMode, RewritingInPlaceSavesOldSectorsToSpareSlots) {
  GroupFile f(spec());
  const auto old3 = pattern(512, 33);
  velmora::test::patch_file(f.data_path(), 3 * 512, old3);
  start(f);

  // New contents of a block not written yet: an empty group, not read.
  oldflg = 0;
  std::fill(DBbuf, DBbuf + 512, 0x11);
  ASSERT_EQ(DBrblok(f.fd(), 3 * 512), 0);
  EXPECT_EQ(f.buffer_bytes(), velmora::test::build_empty_group(f.spec()));

  // Writing the new block first saves the old sector to the first spare
  // slot from the modulus up (the map grows: none is spare yet).
  const auto new3 = pattern(512, 44);
  std::copy(new3.begin(), new3.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), 3 * 512), 0);
  EXPECT_EQ(Rmaxmap, 6 + 128);
  EXPECT_EQ(dmap[3], -2);
  EXPECT_EQ(dmap[6], 3);
  EXPECT_EQ(dmap[7], -1);
  EXPECT_EQ(sector(f, 3), new3);
  EXPECT_EQ(sector(f, 6), old3);

  // New contents now come from the file.
  ASSERT_EQ(DBrblok(f.fd(), 3 * 512), 0);
  EXPECT_EQ(f.buffer_bytes(), new3);
  // Old contents come from the slot; oldflg 2 frees the slot.
  oldflg = 1;
  ASSERT_EQ(DBrblok(f.fd(), 3 * 512), 0);
  EXPECT_EQ(f.buffer_bytes(), old3);
  EXPECT_EQ(dmap[6], 3);
  oldflg = 2;
  ASSERT_EQ(DBrblok(f.fd(), 3 * 512), 0);
  EXPECT_EQ(f.buffer_bytes(), old3);
  EXPECT_EQ(dmap[6], -1);
  // Now no slot holds sector 3's old contents: the read fails.
  EXPECT_EQ(DBrblok(f.fd(), 3 * 512), -1);
  EXPECT_EQ(velmora::last_message_number(), KQMSG_BLOCK_READ);
  EXPECT_EQ(inpflg, 1); // restored after the message

  // The block at offset 0 is never written while rebuilding.
  oldflg = 0;
  const auto header = sector(f, 0);
  EXPECT_EQ(DBwblok(f.fd(), 0), 0);
  EXPECT_EQ(sector(f, 0), header);
}

TEST_F(ResizeMode, WritingOldContentsGoesInPlaceOrToTheMovedCopy) {
  GroupFile f(spec());
  start(f);
  oldflg = 1;
  // Sector 4's old contents were moved to slot 8; sector 7 is a spare.
  while (Rmaxmap < 10) {
    dmap = static_cast<int32_t *>(KQrealloc(dmap, static_cast<std::size_t>(Rmaxmap + 1) * sizeof(int32_t)));
    dmap[Rmaxmap++] = -1;
  }
  dmap[4] = -2;
  dmap[8] = 4;
  const auto a = pattern(512, 1), b = pattern(512, 2), c = pattern(512, 3);
  const auto sector4 = sector(f, 4);
  std::copy(a.begin(), a.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), 2 * 512), 0); // entry 0: in place
  std::copy(b.begin(), b.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), 4 * 512), 0); // moved: into slot 8
  std::copy(c.begin(), c.end(), DBbuf);
  ASSERT_EQ(DBwblok(f.fd(), 7 * 512), 0); // spare: in place, entry 0
  EXPECT_EQ(sector(f, 2), a);
  EXPECT_EQ(sector(f, 4), sector4);
  EXPECT_EQ(sector(f, 8), b);
  EXPECT_EQ(sector(f, 7), c);
  EXPECT_EQ(dmap[7], 0);

  // With inpflg clear every transfer is an ordinary one.
  inpflg = 0;
  ASSERT_EQ(DBrblok(f.fd(), 4 * 512), 0);
  EXPECT_EQ(f.buffer_bytes(), sector4);
}

} // namespace
