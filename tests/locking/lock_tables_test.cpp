// The shared structures of the lock tables: owner lists, waiter tables, the
// record-ID digest, long-ID continuation entries, entry removal, and the
// layout that the segment and this process's view agree on.
#include "lock_support.h"

#include "velmora/mainseg.h"

#include <array>

using namespace locktest;

TEST(OwnerList, FreeChainAddDeleteAndErrors) {
  std::array<unsigned char, 4 * 12> area{};
  unsigned char *l = area.data();
  DBlist_init(l, 4); // nodes 1..3 free
  EXPECT_EQ(DBlist_space(l, 2), 1);
  EXPECT_EQ(DBlist_space(l, 3), 0);
  int head = DBlist_add(l, 0, 101, 9001);
  ASSERT_EQ(head, 1);
  EXPECT_EQ(DBlist_add(l, head, 202, 9002), head);
  EXPECT_EQ(DBlist_add(l, head, 202, 9002), -3); // already a member: nothing changes
  EXPECT_EQ(DBlist_space(l, 1), 0);              // one free node left
  int32_t v = 0, pid = 0;
  EXPECT_EQ(DBlist_next(l, head, 101, &v, &pid), 1);
  EXPECT_EQ(v, 202);
  EXPECT_EQ(pid, 9002);
  EXPECT_EQ(DBlist_add(l, head, 303, 1), head);
  EXPECT_EQ(DBlist_add(l, head, 404, 1), -2); // no free node
  // Deleting the head makes the next node the head.
  int nh = DBlist_delete(l, head, 101);
  EXPECT_EQ(nh, 2);
  EXPECT_EQ(DBlist_find(l, nh, 101), 0);
  EXPECT_EQ(DBlist_find(l, nh, 303), 1);
  EXPECT_EQ(DBlist_find(l, 1, 303), -1); // node 1 is no longer a head
  EXPECT_EQ(DBlist_delete(l, nh, 999), -1);
  EXPECT_EQ(DBlist_drop(l, nh), 0);
  EXPECT_EQ(DBlist_space(l, 2), 1); // all three nodes free again
  // A one-node list: deleting its head gives 0 and frees the node.
  head = DBlist_add(l, 0, 7, 7);
  EXPECT_EQ(DBlist_delete(l, head, 7), 0);
  area[0] = 0; // wrong magic
  EXPECT_EQ(DBlist_add(l, 0, 1, 1), -1);
  EXPECT_EQ(DBlist_space(l, 0), -1);
}

TEST(WaiterTable, HeaderSlotsAndFullTable) {
  std::array<unsigned char, 3 * 40> t{};
  DBwait_init(t.data(), 3);
  uint32_t w[10];
  std::memcpy(w, t.data(), 40);
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(w[8], 3u);
  EXPECT_EQ(w[9], 2u);
  EXPECT_EQ(DBwait_add(t.data(), 11, 1011, 22, 1022, 0x2000, 500, 7, 0x1000, 1), 1);
  EXPECT_EQ(DBwait_add(t.data(), 12, 1012, 22, 1022, -2, 500, 7, 0, 0), 2);
  EXPECT_EQ(DBwait_add(t.data(), 13, 1013, 22, 1022, 0x1000, 500, 7, 0, 0), -1); // slots 1..n-1 taken
  const unsigned char *s1 = t.data() + 40;
  int32_t f[10];
  std::memcpy(f, s1, 40);
  EXPECT_EQ(f[0], 1011);
  EXPECT_EQ(f[1], 1022);
  EXPECT_EQ(f[2], 11);
  EXPECT_EQ(f[3], 22);
  EXPECT_EQ(f[4], 7);
  EXPECT_EQ(f[5], 500);
  EXPECT_EQ(f[6], 0x1000);
  EXPECT_EQ(f[7], 1);
  EXPECT_EQ(f[8], 0x2000);
  EXPECT_EQ(f[9], 1);
  std::memcpy(f, t.data() + 80, 40);
  EXPECT_EQ(f[8], -2); // a 16-bit kind widened with its sign
  std::memcpy(w, t.data(), 40);
  EXPECT_EQ(w[4], 2u);
  EXPECT_EQ(DBwait_remove(t.data(), 0), -1);
  EXPECT_EQ(DBwait_remove(t.data(), 1), 0);
  std::memcpy(w, t.data(), 40);
  EXPECT_EQ(w[4], 1u);
  EXPECT_EQ(DBwait_add(t.data(), 13, 1013, 22, 1022, 0x1000, 500, 7, 0, 0), 1);
}

TEST(Digest, FirstBytesThenXorOfTheRest) {
  std::string key(70, 'a');
  key[63] = 0x0F;
  key[64] = 0x30;
  for (int i = 65; i < 70; ++i)
    key[i] = 0; // bytes 63.. XOR to 0x3F
  unsigned char d[64];
  DBkey_digest(static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()), d);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 63), key.substr(0, 63));
  EXPECT_EQ(d[63], 0x3F);
  DBkey_digest(3, reinterpret_cast<const unsigned char *>("KEY"), d);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 64), std::string("KEY") + std::string(61, '\0'));
  // Every length about the 63-byte boundary against the byte-by-byte fold;
  // the buffer is dirtied first, as a request's digest is never cleared.
  for (int len : {0, 1, 62, 63, 64, 65, 127, 300}) {
    SCOPED_TRACE(len);
    std::string k(static_cast<size_t>(len), '\0');
    for (int i = 0; i < len; ++i)
      k[static_cast<size_t>(i)] = static_cast<char>(i * 37 + 11);
    unsigned char want[64] = {};
    for (int i = 0, pos = 0; i < len; ++i) {
      want[pos] ^= static_cast<unsigned char>(k[static_cast<size_t>(i)]);
      if (pos < 63) ++pos;
    }
    std::memset(d, 0xEE, sizeof d);
    DBkey_digest(len, reinterpret_cast<const unsigned char *>(k.data()), d);
    EXPECT_EQ(std::memcmp(d, want, 64), 0);
  }
}

TEST(Layout, MapAgreesWithTheSegmentAndFormatsTheTables) {
  isolated("", [&](Engine &) {
    EXPECT_EQ(_FSEMNUM, 1);
    EXPECT_EQ(_USEMNUM, 1);
    EXPECT_EQ(RUCHUNK, 20);
    EXPECT_EQ(_RDUOFF, 20 * 112);
    EXPECT_EQ(_ULOWNOFF, 21 * 12);
    EXPECT_EQ(_USEMPTR, DBshmseg + 268584);
    // The file-lock table follows the F + U + P + 9 semaphore states.
    EXPECT_EQ(_ULFKPTR, DBshmseg + 268728 + (1 + 1 + 8) * 16);
    // Each owner list starts formatted: magic, last index R, free chain from 1.
    uint16_t h[4];
    std::memcpy(h, _ULOWNPTR, 8);
    EXPECT_EQ(h[0], 0x6C73);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[3], 20);
    std::memcpy(h, _FSOWNPTR, 8);
    EXPECT_EQ(h[3], 19);
    uint32_t count;
    std::memcpy(&count, _ULWAITPTR + 32, 4);
    EXPECT_EQ(count, 20u);
  });
}

TEST(RecordEntries, ContinuationsByIdLengthAndFileType) {
  isolated("", [&](Engine &) {
    struct Case {
      int type, length, entries;
    } cases[] = {{25, 63, 1},  {25, 64, 1},  {25, 65, 2},  {25, 127, 2}, {25, 128, 3},
                 {25, 191, 3}, {25, 192, 4}, {25, 255, 4}, {18, 255, 1}, {30, 255, 1}};
    for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " length " + std::to_string(c.length));
      fdesc f = file(4000 + c.length, c.type);
      std::string key;
      for (int i = 0; i < c.length; ++i)
        key += static_cast<char>('A' + i % 26);
      ASSERT_EQ(lock_u(f, 1024, key), 0);
      auto es = entries();
      ASSERT_EQ(static_cast<int>(es.size()), c.entries);
      EXPECT_EQ(es[0].group, 1024);
      EXPECT_EQ(es[0].state, 0x80000000u);
      EXPECT_EQ(es[0].owner, static_cast<uint32_t>(NET_signature));
      if (c.type == 25) {
        EXPECT_EQ(es[0].count, c.entries - 1);
      }
      for (int j = 1; j < c.entries; ++j) {
        EXPECT_EQ(es[j].group, 25);
        EXPECT_EQ(es[j].count, c.entries - 1 - j);
        unsigned char d[64];
        const int from = 63 + 64 * (j - 1);
        DBkey_digest(c.length - from, reinterpret_cast<const unsigned char *>(key.data()) + from, d);
        EXPECT_EQ(es[j].digest, std::string(reinterpret_cast<char *>(d), 64));
      }
      EXPECT_EQ(group_counts(f.fd_ino, 1024)[2], 1); // IN counts the record once
      EXPECT_EQ(unlock(f, 1024, key), 0);
      EXPECT_TRUE(entries().empty());
      EXPECT_EQ(group_counts(f.fd_ino, 1024)[0], -1); // the group entry went with it
    }
  });
}

TEST(RecordEntries, DigestCollisionsAreOneLockOnlyOutsideBtreeFiles) {
  isolated("", [&](Engine &) {
    const std::string stem(63, 'S');
    struct Case {
      int type;
      std::string a, b;
      size_t entries_after_both;
    } cases[] = {
        {18, stem + "AB", stem + "BA", 1},         // hashed: same digest, same lock
        {30, stem + "\x01\x02", stem + "\x03", 1}, // dynamic: 1^2 == 3
        {25, stem + "AB", stem + "BA", 4},         // B-tree: the continuations tell them apart
        {25, stem + "XY", stem + "XY", 2},         // the same ID twice is held once
        {18, stem + "AB", stem + "AC", 2},         // different digests
    };
    for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " " + c.a.substr(63) + "/" + c.b.substr(63));
      fdesc f = file(77, c.type);
      ASSERT_EQ(lock_u(f, 2048, c.a), 0);
      ASSERT_EQ(lock_u(f, 2048, c.b), 0); // own lock or a new one: granted either way
      EXPECT_EQ(entries().size(), c.entries_after_both);
      int32_t owner = 0;
      EXPECT_EQ(DBrecord_probe(&f, id(c.b), 2048, &owner), 0x2001);
      EXPECT_EQ(unlock(f, 2048, c.b), 0);
      unlock(f, 2048, c.a);
      EXPECT_TRUE(entries().empty());
    }
  });
}

TEST(RecordEntries, RemovalKeepsTheSectionTogether) {
  isolated("", [&](Engine &) {
    fdesc h = file(10, 18), b = file(11, 25);
    const std::string longkey = std::string(63, 'L') + std::string(100, 'm'); // two continuations
    ASSERT_EQ(lock_u(h, 5, "one"), 0);
    ASSERT_EQ(lock_u(b, 5, longkey), 0);
    ASSERT_EQ(lock_u(h, 5, "two"), 0);
    ASSERT_EQ(lock_u(h, 5, "three"), 0);
    ASSERT_EQ(entries().size(), 6u); // one, long + 2 continuations, two, three
    // Removing an entry moves the section's last entry into the hole.
    ASSERT_EQ(unlock(h, 5, "one"), 0);
    auto es = entries();
    ASSERT_EQ(es.size(), 5u);
    EXPECT_EQ(es[0].digest.substr(0, 6), std::string("three") + '\0');
    EXPECT_EQ(es[1].inode, 11u);
    EXPECT_EQ(es[2].group, 25);
    EXPECT_EQ(es[3].group, 25);
    // Removing the entry with continuations takes them with it and shifts
    // the rest down.
    ASSERT_EQ(unlock(b, 5, longkey), 0);
    es = entries();
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[1].digest.substr(0, 4), std::string("two") + '\0');
    ASSERT_EQ(unlock(h, 5, "three"), 0);
    es = entries();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].digest.substr(0, 4), std::string("two") + '\0');
    ASSERT_EQ(unlock(h, 5, "two"), 0);
    EXPECT_TRUE(entries().empty());
  });
}

TEST(RecordEntries, LongIdsAreKeptWhole) {
  isolated("MAXKEYSIZE 2048\n", [&](Engine &) {
    EXPECT_EQ(_RDUOFF, 20 * (2048 + 56));
    for (int type : {18, 25}) {
      fdesc f = file(90, type);
      std::string key(2048, 'k');
      key[2047] = 'z';
      std::string other = key;
      other[100] = 'q';
      ASSERT_EQ(lock_u(f, 3, key), 0);
      ASSERT_EQ(lock_u(f, 3, other), 0);
      auto es = entries();
      ASSERT_EQ(es.size(), 2u); // no continuations, no digest collisions
      const unsigned char *e = _URDUPTR;
      int32_t len;
      std::memcpy(&len, e + 48, 4);
      EXPECT_EQ(len, 2048);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 52), 2048), key);
      EXPECT_EQ(unlock(f, 3, key), 0);
      EXPECT_EQ(unlock(f, 3, other), 0);
      EXPECT_TRUE(entries().empty());
    }
  });
}
