// Record locks and group latches between real processes on the real main
// segment: refusals name the owner, waiters register in the waiter table and
// proceed on release, a deadlock marked by the lock daemon stops its victim
// with the tables as they were.
#include "lock_support.h"

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/lkdeadlock.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <thread>

using namespace locktest;
using velmora::test::eventually;
using velmora::test::start_child;
using velmora::test::wait_exit;

TEST(RecordLocks, RefusalWaitAndRelease) {
  isolated("", [&](Engine &) {
    Pipe sig, go, done;
    pid_t a = start_child([&] {
      return as_process([&] {
        fdesc f = file(501);
        if (lock_u(f, 1024, "K1") != 0) return 1;
        sig.send(static_cast<int>(NET_signature));
        go.recv(); // hold until told
        return unlock(f, 1024, "K1") == 0 ? 0 : 2;
      });
    });
    const int a_sig = sig.recv();
    ASSERT_GT(a_sig, 0);
    ASSERT_NE(a_sig, static_cast<int>(NET_signature));
    fdesc f = file(501);
    // Without the wait flag: the holder's signature, and watchlock names it.
    EXPECT_EQ(lock_u(f, 1024, "K1", 0), a_sig);
    EXPECT_EQ(watchlock, a_sig);
    int32_t owner = 0;
    EXPECT_EQ(DBrecord_probe(&f, id("K1"), 1024, &owner), 0x2000);
    EXPECT_EQ(owner, a_sig);
    // A READL request on the same record is refused too, a different record is free.
    EXPECT_EQ(lock_l(f, 1024, "K1", 0), a_sig);
    EXPECT_EQ(lock_u(f, 1024, "K2", 0), 0);
    EXPECT_EQ(unlock(f, 1024, "K2"), 0);
    // A waiting process registers from its fourth attempt and proceeds on release.
    pid_t b = start_child([&] {
      return as_process([&] {
        fdesc fb = file(501);
        int rc = lock_u(fb, 1024, "K1", LK_WAIT);
        done.send(rc);
        return rc == 0 && unlock(fb, 1024, "K1") == 0 ? 0 : 3;
      });
    });
    ASSERT_TRUE(eventually([] { return !waiters().empty(); }, 20000));
    auto ws = waiters();
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].osig, a_sig);
    EXPECT_EQ(ws[0].kind, LK_READU);
    go.send(1);
    EXPECT_EQ(done.recv(), 0);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_TRUE(waiters().empty());
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(group_counts(501, 1024)[0], -1);
  });
}

TEST(RecordLocks, DeadlockVictimStopsWithTablesAsTheyWere) {
  isolated("", [&](Engine &eng) {
    Pipe ready_a, ready_b, go_a, go_b, result;
    const std::string err_path = eng.home().temp() + "/victim.err";
    pid_t a = start_child([&] { return deadlock_party("A", "B", ready_a, ready_b, err_path, &result); });
    pid_t b = start_child([&] { return deadlock_party("B", "A", ready_b, ready_a, err_path, &result); });
    // Run the lock daemon's scan until it has marked one of them.
    LK_deadlock found{};
    ASSERT_TRUE(eventually([&] { return LK_deadlock_scan(LK_VICTIM_YOUNGEST, &found, 1) == 1; }, 30000));
    EXPECT_EQ(found.count, 2);
    int r1 = result.recv(), r2 = result.recv();
    EXPECT_EQ(r1, 50011);
    EXPECT_EQ(r2, 1);
    int ea = wait_exit(a), eb = wait_exit(b);
    EXPECT_TRUE((ea == 50 && eb == 0) || (ea == 0 && eb == 50)) << ea << " " << eb;
    EXPECT_EQ(velmora::test::TempDir::read(err_path), "Deadlock Detected\n");
    EXPECT_TRUE(waiters().empty());
    EXPECT_TRUE(entries().empty());
  });
}

// A record kind requested together with a SHARED, EXCL or WRITE latch makes
// an entry that the matching release removes again.
TEST(RecordLocks, RecordKindWithAnyLatchIsReleasedAgain) {
  isolated("", [&](Engine &) {
    for (int latch : {LK_READ, LK_SHARED, LK_EXCL, LK_WRITE}) {
      for (int kind : {LK_READL, LK_READU, LK_KIND_MASK}) {
        SCOPED_TRACE("latch " + std::to_string(latch) + " kind " + std::to_string(kind));
        fdesc f = file(800);
        ASSERT_EQ(DBrsemp(&f, 64, id("REC"), latch | kind, LK_WAIT), 0);
        EXPECT_EQ(group_counts(800, 64)[2], 1);
        EXPECT_EQ(DBrsemv(&f, 64, id("REC"), latch | (kind == LK_READL ? LK_READL : LK_READU)), 0);
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(group_counts(800, 64)[0], -1);
        EXPECT_EQ(DBlatchcnt, 0);
      }
    }
  });
}

TEST(Latches, CountsSelfDeadlatchAndInvalidRequests) {
  isolated("", [&](Engine &) {
    fdesc f = file(900);
    // A record lock with no latch where nobody holds one is invalid.
    EXPECT_EQ(DBrsemp(&f, 5, id("X"), LK_READU, 0), -4);
    EXPECT_EQ(DBrsemp(&f, 5, id(""), LK_EXCL, 0), 0);
    EXPECT_EQ(DBrsemp(&f, 5, id(""), LK_EXCL, 0), 0);
    EXPECT_EQ(group_counts(900, 5), (std::vector<int>{0, 2, 0, 0, 0}));
    EXPECT_EQ(DBlatchcnt, 2);
    EXPECT_EQ(DBrsemv(&f, 5, id(""), LK_EXCL), 0);
    EXPECT_EQ(DBrsemv(&f, 5, id(""), LK_EXCL), 0);
    EXPECT_EQ(group_counts(900, 5)[0], -1);
    // Releasing a latch not held on group 0 changes nothing.
    EXPECT_EQ(DBrsemv(&f, 0, id(""), LK_READ), 0);
    // Its own READ latch blocks an EXCL latch on the group: self-deadlatch.
    ASSERT_EQ(DBrsemp(&f, 7, id(""), LK_READ, LK_WAIT), 0);
    velmora::ErrorLayer layer(LAYER_VERB);
    try {
      DBrsemp(&f, 7, id(""), LK_EXCL, LK_WAIT);
      ADD_FAILURE() << "no self-deadlatch";
    } catch (const velmora::FatalError &e) {
      EXPECT_EQ(e.msgno(), 50011);
    }
    EXPECT_EQ(DBrsemv(&f, 7, id(""), LK_READ), 0);
    EXPECT_EQ(group_counts(900, 7)[0], -1);
  });
}

TEST(Latches, WriterExcludesOtherProcessesUntilReleased) {
  isolated("", [&](Engine &) {
    fdesc f = file(950);
    ASSERT_EQ(DBwsemp(&f, 3, id("W"), 1), 0);
    EXPECT_EQ(group_counts(950, 3)[0], 1);
    Pipe got;
    pid_t b = start_child([&] {
      return as_process([&] {
        fdesc fb = file(950);
        int rc = DBrsemp(&fb, 3, id(""), LK_READ, 0); // latch waits keep waiting
        got.send(rc);
        DBrsemv(&fb, 3, id(""), LK_READ);
        return 0;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DBwsemv(&f, 3);
    EXPECT_EQ(got.recv(), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_EQ(group_counts(950, 3)[0], -1);
  });
}
