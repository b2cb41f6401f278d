// Record locks moved between the groups of a dynamic file, on the real lock
// tables: only the locks whose stored hash now maps to the new group move,
// with their owners and the group counts; a section without room refuses
// and changes nothing; the wait for room in the group-lock table is
// bounded; a lock its holder gives up while the move is under way does not
// reappear in the new group.
#include "lock_support.h"

#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/overflow.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

using namespace locktest;
using velmora::test::start_child;
using velmora::test::wait_exit;

namespace {

constexpr int64_t kGroup = 2048; // group size and start of groups

// A dynamic file as the lock layer and the hashing see it, shape (B, S).
struct DynamicFile {
  unsigned char info[56] = {};
  fdesc f;
  explicit DynamicFile(uint32_t inode) : f(file(inode, 30)) {
    f.fd_layout = 3;
    f.fd_grpsize = static_cast<int32_t>(kGroup);
    f.fd_datastart = kGroup;
    f.fd_t30info = info;
    set_t30info(&f, info, T30_HASHTYPE, 20, 0);
    shape(1, 1);
  }
  void shape(int64_t B, int64_t S) {
    set_t30info(&f, info, T30_BASE, static_cast<uint32_t>(B), 0);
    set_t30info(&f, info, T30_NEXTSPLIT, static_cast<uint32_t>(S), 0);
    set_t30info(&f, info, T30_MODULUS, static_cast<uint32_t>(B + S - 1), 0);
  }
  // Hashes the key as a record operation does (the lock entry keeps it)
  // and gives its group.
  int64_t group_of(const std::string &k) {
    const uint64_t h = velmora::storage::hash_routine(20)(static_cast<int>(k.size()),
                                                          reinterpret_cast<const unsigned char *>(k.data()));
    return T30hash(&f, static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32));
  }
};

std::map<std::string, int64_t> groups_by_key(uint32_t inode) {
  std::map<std::string, int64_t> out;
  for (const Entry &e : entries())
    if (e.inode == inode) out[e.digest.substr(0, e.digest.find('\0'))] = e.group;
  return out;
}

} // namespace

TEST(LockMove, OnlyLocksWhoseRecordsMoveFollowThem) {
  isolated("", [&](Engine &) {
    DynamicFile d(701);
    std::map<std::string, int64_t> home; // group after the split
    for (int i = 0; i < 8; ++i) {
      const std::string k = "K" + std::to_string(i);
      ASSERT_EQ(d.group_of(k), kGroup);
      ASSERT_EQ(i % 4 == 3 ? lock_l(d.f, kGroup, k) : lock_u(d.f, kGroup, k), 0) << k;
    }
    d.shape(2, 1); // group 0 split into groups 0 and 1
    int moving = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string k = "K" + std::to_string(i);
      home[k] = d.group_of(k);
      moving += home[k] == 2 * kGroup;
    }
    ASSERT_GT(moving, 0);
    ASSERT_LT(moving, 8);
    const auto before = groups_by_key(701);
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 1), 0) << "they would fit";
    EXPECT_EQ(groups_by_key(701), before) << "asking changes nothing";
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 0), 0);
    EXPECT_EQ(groups_by_key(701), home);
    EXPECT_EQ(group_counts(701, 2 * kGroup)[2], moving);
    EXPECT_EQ(group_counts(701, kGroup)[2], 8 - moving);
    // Each lock is given back where its record now is, shared ones too.
    for (const auto &[k, g] : home) {
      int32_t owner = 0;
      EXPECT_EQ(DBrecord_probe(&d.f, id(k), g, &owner) & 0x1, 1) << k << " is this process's";
      EXPECT_EQ(unlock(d.f, g, k), 0) << k;
    }
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(group_counts(701, 2 * kGroup)[0], -1);
  });
}

TEST(LockMove, ARecordSectionWithoutRoomRefusesAndChangesNothing) {
  isolated("", [&](Engine &) {
    DynamicFile d(702);
    for (int i = 0; i < RUCHUNK; ++i)
      ASSERT_EQ(lock_u(d.f, d.group_of("F" + std::to_string(i)), "F" + std::to_string(i)), 0);
    d.shape(2, 1);
    const auto before = entries().size();
    const auto groups = groups_by_key(702);
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 1), -17);
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 0), -17);
    EXPECT_EQ(entries().size(), before);
    EXPECT_EQ(groups_by_key(702), groups);
  });
}

// The group-lock table full (another process holds latches on nine groups
// of another file): the move gives up after about two seconds instead of
// waiting without end while the split holds its latches. When the holder
// of a moving lock gives it up while the move waits, the lock does not
// come back in the new group.
TEST(LockMove, BoundedWaitAndAGivenUpLockStaysGone) {
  isolated("", [&](Engine &) {
    DynamicFile d(703);
    std::string moving;
    for (int i = 0; moving.empty(); ++i) {
      const std::string k = "M" + std::to_string(i);
      d.shape(2, 1);
      const bool moves = d.group_of(k) == 2 * kGroup;
      d.shape(1, 1);
      if (moves) moving = k;
    }
    Pipe held, filled, go_a, go_f;
    const pid_t a = start_child([&] {
      return as_process([&] {
        DynamicFile mine(703);
        mine.group_of(moving);
        if (lock_u(mine.f, kGroup, moving) != 0) return 1;
        held.send(1);
        go_a.recv();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return unlock(mine.f, kGroup, moving) == 0 ? 0 : 2;
      });
    });
    ASSERT_EQ(held.recv(), 1);
    const pid_t filler = start_child([&] {
      return as_process([&] {
        fdesc other = file(704, 18);
        for (int g = 1; g < _ULOKNUM; ++g)
          if (DBrsemp(&other, g * 4096, id(""), LK_READ, LK_WAIT) != 0) return 1;
        filled.send(1);
        go_f.recv();
        return 0;
      });
    });
    ASSERT_EQ(filled.recv(), 1);
    d.shape(2, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 0), -17);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(groups_by_key(703).at(moving), kGroup) << "the lock stays where it was";

    // The holder gives the lock up 100 ms after the move has copied it; its
    // group's entry then makes room.
    go_a.send(1);
    EXPECT_EQ(DBmovelock(&d.f, kGroup, 2 * kGroup, 0), 0);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(groups_by_key(703).count(moving), 0u) << "the lock given up does not reappear";
    EXPECT_EQ(group_counts(703, 2 * kGroup)[2], -1);
    go_f.send(1);
    EXPECT_EQ(wait_exit(filler), 0);
  });
}

namespace {

constexpr int64_t kOldNode = 8 * kGroup, kNewNode = 12 * kGroup;

// The keys the router was asked about, and its answer: keys from "M" on
// stay in the old node, the others go to the new one.
std::vector<std::string> g_routed;
int64_t route_by_first_byte(fdesc *, int keylen, unsigned char *key) {
  g_routed.emplace_back(reinterpret_cast<const char *>(key), static_cast<std::size_t>(keylen));
  return keylen > 0 && key[0] < 'M' ? kNewNode : kOldNode;
}

// A key of n bytes starting with c, its other bytes varied.
std::string btree_key(char c, int n) {
  std::string k(1, c);
  for (int i = 1; i < n; ++i)
    k.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
  return k;
}

} // namespace

// The locks of a B-tree node moved by a split: each lock's record ID reaches
// the router exactly as it was locked (an ID of more than 64 bytes put
// together from its entry and continuation entries), and the locks it
// sends to the new node move there with their continuation entries: they
// refuse another process there and no longer in the old node, and the
// others stay.
TEST(LockMove, BtreeLocksFollowTheirIdsToTheNewNode) {
  // Room for every lock with its continuation entries, and their copies.
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng("FSEMNUM 1\nGSEMNUM 1\nRLTABSZ 64\nGLTABSZ 10\n");
    if (!eng.ok()) return 2;
    fdesc f = file(702, 25);
    std::vector<std::string> keys;
    for (const int n : {10, 63, 64, 65, 127, 128, 191, 192, 255})
      for (const char c : {'A', 'Z'})
        keys.push_back(btree_key(c, n));
    for (const std::string &k : keys)
      if (lock_u(f, kOldNode, k) != 0) return 3;
    velmora::lk::install_leaf_router(&route_by_first_byte);
    g_routed.clear();
    EXPECT_EQ(DBmovelock(&f, kOldNode, kNewNode, 0), 0);
    std::sort(g_routed.begin(), g_routed.end());
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(g_routed, sorted) << "every ID rebuilt exactly";
    Pipe result;
    EXPECT_EQ(wait_exit(start_child([&] {
                return as_process([&] {
                  fdesc g = file(702, 25);
                  for (const std::string &k : keys) {
                    const int64_t home = k[0] < 'M' ? kNewNode : kOldNode;
                    const int64_t other = home == kNewNode ? kOldNode : kNewNode;
                    result.send(lock_u(g, home, k, 0) > 0 ? 1 : 0);
                    const int free_there = lock_u(g, other, k, 0) == 0 ? 1 : 0;
                    if (free_there) unlock(g, other, k);
                    result.send(free_there);
                  }
                  return 0;
                });
              })),
              0);
    for (const std::string &k : keys) {
      EXPECT_EQ(result.recv(), 1) << k[0] << k.size() << ": refused where its record lies";
      EXPECT_EQ(result.recv(), 1) << k[0] << k.size() << ": free in the other node";
    }
    velmora::lk::install_leaf_router(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}
