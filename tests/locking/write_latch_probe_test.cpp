// Group write latches against record locks, and the record-lock probe.
#include "lock_support.h"

#include "hashed_file_builder.h"
#include "velmora/dbhash.h"
#include "velmora/kqsem.h"
#include "velmora/mainseg.h"
#include "velmora/shared_lock.h"

using namespace locktest;
using velmora::test::start_child;
using velmora::test::wait_exit;

namespace {

// The record sections' semaphores still held or marked held (none once a
// request has answered).
int sections_held() {
  int held = 0;
  for (int n = _FSEMNUM; n < _FSEMNUM + _USEMNUM; ++n)
    held += velmora::ms_table_word(_USEMPTR + size_t(n) * MS_SEMSTATE_SIZE) != 0 || velmora::semlock(n)->holder() != 0;
  return held;
}

} // namespace

// A writer's steps answer alike with lock tracing off and on (where the
// general request decides), leave the same group counts and held latches,
// and give every section semaphore back.
TEST(WriteLatch, TracedAndUntracedStepsLeaveTheSameTablesAndNoSectionHeld) {
  const std::function<int(fdesc &)> steps[] = {
      [](fdesc &f) { return DBwsemp(&f, 8, id("N"), 1); },    // a free group
      [](fdesc &f) { return DBwsemu(&f, 8, 1, id("N")); },    // given back setting the update lock
      [](fdesc &f) { return DBwsemp(&f, 8, id("N"), 1); },    // over the own update lock
      [](fdesc &f) { return DBwsemu(&f, 8, 0, id("N")); },    // given back with the update lock
      [](fdesc &f) { return DBwsemu(&f, 8, 0, id("N")); },    // nothing left to give back
      [](fdesc &f) { return DBwsemp(&f, 0, id(""), 1); },     // the header group
      [](fdesc &f) { return (DBwsemv(&f, 0), 0); },
  };
  isolated("", [&](Engine &) {
    fdesc f = file(1400);
    const int traced = TRACElock;
    std::vector<std::vector<int>> seen[2];
    for (int trace : {0, 1}) {
      for (const auto &step : steps) {
        TRACElock = trace;
        const int rc = step(f);
        TRACElock = traced;
        std::vector<int> after = group_counts(1400, 8);
        after.insert(after.end(), {rc, DBlatchcnt, sections_held()});
        seen[trace].push_back(after);
        EXPECT_EQ(sections_held(), 0) << "step " << seen[trace].size() << (trace ? " traced" : "");
      }
      EXPECT_TRUE(entries().empty());
      EXPECT_EQ(DBlatchcnt, 0);
    }
    EXPECT_EQ(seen[0], seen[1]);
  });
}

TEST(WriteLatch, RecordLocksOfWriterAndOthers) {
  isolated("", [&](Engine &) {
    fdesc f = file(1200);
    const int32_t me = static_cast<int32_t>(NET_signature);
    // A sole READL of the writer is promoted to READU.
    ASSERT_EQ(lock_l(f, 8, "P"), 0);
    ASSERT_EQ(DBwsemp(&f, 8, id("P"), 1), 0);
    EXPECT_EQ(watchlock, me);
    int32_t owner = 0;
    EXPECT_EQ(DBrecord_probe(&f, id("P"), 8, &owner), 0x2001);
    EXPECT_EQ(owner, me);
    // DBwsemu mode 0 gives the update lock back with the latch.
    EXPECT_EQ(DBwsemu(&f, 8, 0, id("P")), 0);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(group_counts(1200, 8)[0], -1);
    // Mode 1 sets an update lock for a record without one.
    ASSERT_EQ(DBwsemp(&f, 8, id("N"), 1), 0);
    EXPECT_EQ(DBwsemu(&f, 8, 1, id("N")), 0);
    EXPECT_EQ(group_counts(1200, 8), (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_EQ(DBrecord_probe(&f, id("N"), 8, &owner), 0x2001);
    // The writer's own update lock lets its write latch in.
    ASSERT_EQ(DBwsemp(&f, 8, id("N"), 1), 0);
    EXPECT_EQ(watchlock, 0);
    EXPECT_EQ(group_counts(1200, 8), (std::vector<int>{1, 0, 1, 0, 0}));
    DBwsemv(&f, 8);
    EXPECT_EQ(unlock(f, 8, "N"), 0);
    EXPECT_TRUE(entries().empty());

    // Another process's READU refuses the write: 0 with watchlock naming it, no latch held.
    Pipe sig, go;
    pid_t a = start_child([&] {
      return as_process([&] {
        fdesc fa = file(1200);
        if (lock_u(fa, 8, "Q") != 0) return 1;
        sig.send(static_cast<int>(NET_signature));
        go.recv();
        return unlock(fa, 8, "Q");
      });
    });
    const int a_sig = sig.recv();
    EXPECT_EQ(DBwsemp(&f, 8, id("Q"), 1), 0);
    EXPECT_EQ(watchlock, a_sig);
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(group_counts(1200, 8)[0], 0); // WR stays 0
    DBwsemv(&f, 8);                         // nothing to release: no change
    EXPECT_EQ(group_counts(1200, 8)[2], 1);
    // A write of another record of the group is granted beside that lock.
    ASSERT_EQ(DBwsemp(&f, 8, id("R"), 1), 0);
    EXPECT_EQ(watchlock, 0);
    EXPECT_EQ(group_counts(1200, 8), (std::vector<int>{1, 0, 1, 0, 0}));
    EXPECT_EQ(DBwsemu(&f, 8, 0, id("R")), 0);
    EXPECT_EQ(group_counts(1200, 8), (std::vector<int>{0, 0, 1, 0, 0}));
    go.send(1);
    EXPECT_EQ(wait_exit(a), 0);
  });
}

TEST(WriteLatch, BtreeReaderUpgradesItsOwnReadLatch) {
  isolated("", [&](Engine &) {
    fdesc f = file(1300, 25);
    ASSERT_EQ(DBrsemp(&f, 4096, id(""), LK_READ, LK_WAIT), 0);
    ASSERT_EQ(DBwsemp(&f, 4096, id(""), 0), 0);
    EXPECT_EQ(group_counts(1300, 4096), (std::vector<int>{1, 0, 0, 0, 0}));
    ASSERT_EQ(DBlatchcnt, 1);
    EXPECT_EQ(DBlatchtab[0].mode, LK_WRITE);
    DBwsemv(&f, 4096);
    EXPECT_EQ(group_counts(1300, 4096)[0], -1);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

TEST(Probe, FileAndRecordLocksAndOwners) {
  isolated("", [&](Engine &) {
    fdesc f = file(1400);
    int32_t owner = 99;
    EXPECT_EQ(DBrecord_probe(&f, id("none"), 2, &owner), 0);
    EXPECT_EQ(owner, 0);
    // A shared READL of two processes: the other process is reported first,
    // this process when it is one of the owners.
    Pipe sig, go;
    pid_t a = start_child([&] {
      return as_process([&] {
        fdesc fa = file(1400);
        if (lock_l(fa, 2, "S") != 0) return 1;
        sig.send(static_cast<int>(NET_signature));
        go.recv();
        return unlock(fa, 2, "S");
      });
    });
    const int a_sig = sig.recv();
    EXPECT_EQ(DBrecord_probe(&f, id("S"), 2, &owner), 0x1000);
    EXPECT_EQ(owner, a_sig);
    ASSERT_EQ(lock_l(f, 2, "S"), 0);
    EXPECT_EQ(DBrecord_probe(&f, id("S"), 2, &owner), 0x1001);
    EXPECT_EQ(owner, static_cast<int32_t>(NET_signature));
    // A READU request waits for the other owner: without the wait flag it is refused.
    EXPECT_EQ(lock_u(f, 2, "S", 0), a_sig);
    go.send(1);
    EXPECT_EQ(wait_exit(a), 0);
    // Now the only owner: promoted in place.
    EXPECT_EQ(lock_u(f, 2, "S", 0), 0);
    EXPECT_EQ(DBrecord_probe(&f, id("S"), 2, &owner), 0x2001);
    EXPECT_EQ(unlock(f, 2, "S"), 0);
    EXPECT_TRUE(entries().empty());
  });
}

// A dynamic file's probe follows the ID to the group it hashes to now, not
// the group the caller computed earlier (before a split moved the record).
TEST(Probe, DynamicFileFollowsTheCurrentGroup) {
  isolated("", [&](Engine &eng) {
    velmora::test::HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 4;
    std::string path = velmora::test::write_hashed_file(eng.home().root() + "/DYN", spec);
    fdesc f{};
    ASSERT_EQ(velmora::test::open_test_descriptor(f, path.data()), 0);
    ASSERT_NE(f.fd_t30info, nullptr);
    const std::string key = "MOVED";
    const uint64_t hash =
        DBos_hash_general(static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
    const int64_t now = T30hash(&f, static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32));
    const int64_t stale = now == f.fd_datastart ? now + f.fd_grpsize : f.fd_datastart;
    ASSERT_EQ(lock_u(f, now, key), 0);
    int32_t owner = 0;
    EXPECT_EQ(DBrecord_probe(&f, id(key), stale, &owner), 0x2001);
    EXPECT_EQ(owner, NET_signature & 0xFFFF);
    EXPECT_EQ(unlock(f, now, key), 0);
    EXPECT_EQ(DBrecord_probe(&f, id(key), stale, &owner), 0);
    velmora::test::close_test_descriptor(f);
  });
}
