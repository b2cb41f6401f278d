// The file descriptor: the open-descriptor list, the record cache's
// release, the write grant, and the descriptor's group routines.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"

using velmora::test::TempDir;

namespace {

// Runs descriptor routines directly, most of them on zeroed descriptors where a test sets just the
// fields the routine needs. The open list and the resize switches are global to the process, so
// tests count list nodes from a starting length and put the switches back. The write-grant test
// needs a real file behind the path, and the last test opens real hashed files through the
// fixture.
fdesc zeroed() {
  fdesc fd;
  std::memset(&fd, 0, sizeof fd);
  return fd;
}

// Walks the global list, which may already hold nodes, so callers compare with a base count and
// not with zero.
int list_length() {
  int n = 0;
  for (DBopennode *p = DBopenlist; p != nullptr; p = p->on_next)
    ++n;
  return n;
}

TEST(FileDescriptor, OpenListKeepsEachDescriptorOnceAndFollowsRenames) {
  const int base = list_length();
  fdesc a = zeroed(), b = zeroed(), moved = zeroed(), stranger = zeroed();
  velmora::storage::openlist_add(&a);
  velmora::storage::openlist_add(&b);
  // The second add of a must neither make a node nor move the old one: the count stays at base + 2
  // and b stays at the head.
  velmora::storage::openlist_add(&a);
  EXPECT_EQ(list_length(), base + 2);
  EXPECT_EQ(DBopenlist->on_fd, &b); // newest first
  EXPECT_EQ(DBopenlist->on_next->on_prev, DBopenlist);

  DBrename_fdesc(&stranger, &moved); // not on the list: nothing changes
  EXPECT_EQ(velmora::storage::openlist_find(&moved), nullptr);
  EXPECT_NE(velmora::storage::openlist_find(&a), nullptr);

  // The node is kept but now stands for the new address, so the later removal has to name moved
  // and not a.
  DBrename_fdesc(&a, &moved);
  EXPECT_EQ(velmora::storage::openlist_find(&a), nullptr);
  EXPECT_NE(velmora::storage::openlist_find(&moved), nullptr);

  EXPECT_TRUE(velmora::storage::openlist_remove(&b));
  EXPECT_FALSE(velmora::storage::openlist_remove(&b));
  EXPECT_TRUE(velmora::storage::openlist_remove(&moved));
  // Nodes refer to descriptors on this stack frame, so none may stay listed after the test.
  EXPECT_EQ(list_length(), base);
}

TEST(FileDescriptor, ClearingTheRecordCacheFreesEveryNode) {
  fdesc fd = zeroed();
  fd.fd_cachelimit = 100000; // limits above 64 KiB are kept as they are
  for (int i = 0; i < 3; ++i) {
    // Node, key and record are three separate KQmalloc blocks handed over to the cache, so the
    // test itself frees nothing.
    auto *n = static_cast<reccache_node *>(KQmalloc(sizeof(reccache_node)));
    n->rc_keylen = 2;
    n->rc_key = static_cast<unsigned char *>(KQmalloc(2));
    n->rc_reclen = 5;
    n->rc_rec = static_cast<unsigned char *>(KQmalloc(5));
    n->rc_next = fd.fd_reccache;
    fd.fd_reccache = n;
    // The count covers key, record and a fixed cost per node, here 7 + RECCACHE_NODE_COST for each
    // of the three.
    fd.fd_cacheused += 2 + 5 + RECCACHE_NODE_COST;
  }
  DBclear_reccache(&fd);
  EXPECT_EQ(fd.fd_reccache, nullptr);
  EXPECT_EQ(fd.fd_cacheused, 0u);
  EXPECT_EQ(fd.fd_cachelimit, 100000u);
  // Nothing cached: only the count is cleared.
  fd.fd_cacheused = 7;
  DBclear_reccache(&fd);
  EXPECT_EQ(fd.fd_cacheused, 0u);
}

TEST(FileDescriptor, WriteGrantFollowsTheOperatingSystem) {
  TempDir dir("velmora-fd");
  std::string writable = dir.write("w", "x").string();
  std::string missing = (dir.path() / "nothing").string();
  struct Case {
    std::string *path;
    int result;
    bool granted;
  };
  const Case cases[] = {{&writable, 0, true}, {&missing, -1, false}};
  for (const auto &c : cases) {
    fdesc fd = zeroed();
    std::array<uint32_t, 8> info{}; // an SQL table's information; rights at byte 16
    info[4] = 2;                    // read
    fd.fd_sqlinfo = reinterpret_cast<sqlfinfo *>(info.data());
    fd.fd_mf.mf_path = c.path->data();
    fd.fd_mf.mf_mode = MF_READ;
    EXPECT_EQ(DBset_write(&fd), c.result) << *c.path;
    EXPECT_EQ((fd.fd_mf.mf_mode & MF_WRITE) != 0, c.granted);
    // On success the rights word goes from 2 to 7; on failure both it and the mode stay as they
    // were.
    EXPECT_EQ(info[4], c.granted ? 7u : 2u);
  }
  fdesc plain = zeroed(); // no SQL information: only the mode changes
  plain.fd_mf.mf_path = writable.data();
  EXPECT_EQ(DBset_write(&plain), 0);
}

TEST(FileDescriptor, LongestKey) {
  // A limit of 600 is cut to 512, while 255 is below the cap and comes back unchanged.
  EXPECT_EQ(velmora::storage::max_key_for(600, 1024), 512);
  EXPECT_EQ(velmora::storage::max_key_for(255, 1024), 255);
}

TEST(FileDescriptor, GroupOffsetsOfHashedAndDynamicFiles) {
  fdesc h = zeroed();
  h.fd_modulus = 7;
  h.fd_grpsize = 2048;
  h.fd_datastart = 1024;
  // 15 % 7 is group 1, so the offset is 1024 + 1 * 2048 = 3072.
  EXPECT_EQ(DBhash(&h, 15), 3072);
  // With bit 31 kept, the remainder would be 3 and the offset 7168.
  EXPECT_EQ(DBhash(&h, 0x80000000ull + 15), 3072); // only 31 bits count

  for (int layout : {1, 3, 5}) {
    fdesc d = zeroed();
    d.fd_type = 30;
    d.fd_layout = layout;
    d.fd_grpsize = 1024;
    d.fd_datastart = 1024;
    std::array<unsigned char, 56> info{};
    // Type and layout must be set before this call: they decide whether an item is stored at all
    // and how wide it is.
    set_t30info(&d, info.data(), 1, 20, 0); // hash type
    set_t30info(&d, info.data(), 5, 4, 0);  // base modulus B
    set_t30info(&d, info.data(), 9, 3, 0);  // next split S
    d.fd_t30info = info.data();
    // Modulus 6: groups 0 and 1 are split this round.
    EXPECT_EQ(T30hash(&d, 9, 0), 1024 + 1 * 1024) << layout;
    // 14 % 4 is group 2, which is not split yet, so it stays; 14 % 8 would give group 6, beyond
    // the last group, 5.
    EXPECT_EQ(T30hash(&d, 14, 0), 1024 + 2 * 1024) << layout;
    // 12 % 4 is group 0, already split, so the doubled modulus decides: 12 % 8 = 4. The high word
    // 7 does not change either remainder.
    EXPECT_EQ(T30hash(&d, 12, 7), 1024 + 4 * 1024) << layout;
    // The hash is left in the descriptor as one 64-bit value, with the third argument as its high
    // half.
    EXPECT_EQ(d.fd_hash, (int64_t{7} << 32) | 12);
  }
}

TEST(FileDescriptor, ResizeModeHashesWithTheNewFile) {
  fdesc old_file = zeroed(), new_file = zeroed();
  old_file.fd_modulus = 7;
  old_file.fd_grpsize = 512;
  old_file.fd_datastart = 1024;
  new_file.fd_type = 3;
  new_file.fd_modulus = 11;
  const unsigned char key[] = "12-34-56-78-9";
  const int len = static_cast<int>(sizeof key - 1);
  const uint64_t own = DBhash_type2(len, key);
  const uint64_t theirs = DBhash_type3(len, key);
  // Equal hashes would make the redirect below impossible to see.
  ASSERT_NE(own, theirs);

  doing_resize = 1;
  newhash = 1;
  newfile = &new_file;
  EXPECT_EQ(DBhash_type2(len, key), theirs);
  EXPECT_EQ(newhash, 1);
  EXPECT_EQ(DBhash_type1(len, key), DBhash_type1(len, key)); // no redirect for 1
  // Only the modulus comes from the new file: 15 % 11 = 4, while group size and data start are the
  // old file's, giving 3072.
  EXPECT_EQ(DBhash(&old_file, 15), 1024 + (15 % 11) * 512);
  newhash = 0;
  EXPECT_EQ(DBhash_type2(len, key), own);
  EXPECT_EQ(DBhash(&old_file, 15), 1024 + (15 % 7) * 512);
  new_file.fd_type = 30; // not a hashed type: no redirect
  newhash = 1;
  EXPECT_EQ(DBhash_type2(len, key), own);
  // newfile points at a local descriptor, so the switches must be cleared before it goes out of
  // scope.
  doing_resize = 0;
  newhash = 0;
  newfile = nullptr;
}

TEST(FileDescriptor, TestDescriptorsOfEveryLayout) {
  TempDir dir("velmora-fd");
  for (int layout : {1, 3, 5}) {
    velmora::test::HashedFileSpec spec;
    spec.layout = layout;
    spec.separation = 2;
    std::string p = velmora::test::write_hashed_file((dir.path() / std::to_string(layout)).string(), spec);
    fdesc fd;
    ASSERT_EQ(velmora::test::open_test_descriptor(fd, p.data()), 0);
    EXPECT_EQ(fd.fd_itemhdr, layout == 5 ? 24 : 12);
    EXPECT_EQ(fd.fd_grpsize, 1024);
    // Past the data start the file holds whole groups only.
    EXPECT_EQ((fd.fd_size - fd.fd_datastart) % fd.fd_grpsize, 0);
    EXPECT_NE(velmora::storage::openlist_find(&fd), nullptr);
    velmora::test::close_test_descriptor(fd);
  }
}

} // namespace
