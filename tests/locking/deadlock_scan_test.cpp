// Deadlock detection: the scan over the waiter tables finds the cycles of
// waiting processes and marks one victim in each by the configured choice,
// and the lock daemon program breaks a real deadlock between two sessions.
#include "lock_support.h"

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqutil.h"
#include "velmora/lkdeadlock.h"
#include "velmora/mainseg.h"

#include <fcntl.h>
#include <signal.h>

#include <set>

using namespace locktest;
using velmora::test::eventually;
using velmora::test::start_child;
using velmora::test::TempDir;
using velmora::test::wait_exit;

namespace {

// The deadlock-victim word of the process with the given signature (-1 when
// its per-process segment is not found); set_to >= 0 writes it.
int victim_word(int32_t sig, int set_to = -1) {
  // The signature added to a fixed base gives the segment's key. Size 0 with mode 1 looks up a
  // segment that must already exist, so a process whose segment is gone gives -1 here.
  int created = 0;
  int id = kqu_shm_get(0xBBDC7478u + static_cast<uint32_t>(sig), 0, 1, &created);
  if (id < 0) return -1;
  auto *seg = static_cast<unsigned char *>(kqu_shm_attach(id, 0, 2));
  if (!seg) return -1;
  // The word is read before any write, so a call that sets the mark returns the old value, not the
  // new one.
  uint32_t v;
  std::memcpy(&v, seg + LK_VICTIM_WORD, 4);
  if (set_to >= 0) {
    uint32_t w = static_cast<uint32_t>(set_to);
    std::memcpy(seg + LK_VICTIM_WORD, &w, 4);
  }
  kqu_shm_detach(seg);
  return static_cast<int>(v);
}

// One started process. The waiter tables need both numbers, and the signature also leads to its
// victim word.
struct Proc {
  pid_t pid;
  int32_t sig;
};

} // namespace

// No process really waits here: the waits of each case are written into the tables by hand and the
// scan runs in the test process. The children only supply live signatures, start times and lock
// counts.
TEST(DeadlockScan, MarksOneVictimInEachCycleByTheChosenRule) {
  isolated("", [&](Engine &) {
    // Four processes started one after another (0 oldest, 3 youngest);
    // processes 0 and 3 hold one update lock each, process 1 three, process
    // 2 two shared locks; process 4 has ended.
    Pipe info, go;
    std::vector<Proc> p;
    const int update_locks[] = {1, 3, 0, 1, 0}, shared_locks[] = {0, 0, 2, 0, 0};
    for (int i = 0; i < 5; ++i) {
      pid_t pid = start_child([&] {
        return as_process([&] {
          fdesc f = file(900);
          for (int k = 0; k < update_locks[i]; ++k)
            if (lock_u(f, 1, "P" + std::to_string(i) + "-" + std::to_string(k)) != 0) return 1;
          for (int k = 0; k < shared_locks[i]; ++k)
            if (lock_l(f, 1, "S" + std::to_string(k)) != 0) return 1;
          // Sent after the locks are taken, so once the parent has the signature, the lock counts
          // that the choice by fewest locks depends on are in place.
          info.send(static_cast<int>(NET_signature));
          if (i == 4) return 0;
          go.recv();
          return 0;
        });
      });
      p.push_back({pid, info.recv()});
      ASSERT_GT(p.back().sig, 0);
      usleep(60 * 1000); // distinct start times
    }
    // Reaping process 4 makes its pid vanish. Unreaped, it would stay a zombie, which still
    // answers to its pid.
    ASSERT_EQ(wait_exit(p[4].pid), 0);

    // One edge of the wait-for graph, with both ends as indexes into p. file_table puts it in the
    // file waiter table instead of the record one.
    struct Wait {
      int waiter, owner;
      bool file_table;
    };
    // The table is built after the children have reported, because the tie case compares their
    // signatures. A cycle across both tables must be found too, as in 0 -> 1 by file, then 1 -> 2
    // -> 0 by record.
    struct Case {
      const char *what;
      std::vector<Wait> waits;
      int resolution;
      int premarked; // process marked before the scan, -1 none
      // Also gives the expected number of deadlocks, one victim for each. In the tail case 3 -> 0
      // -> 1 -> 2 -> 1 the oldest rule must give 1, not 0, since 0 only waits on the cycle and is
      // no part of it.
      std::set<int> victims;
      int cycle; // processes in the first deadlock found
    } cases[] = {
        {"two waiting for each other, youngest", {{0, 1, false}, {1, 0, false}}, 0, -1, {1}, 2},
        {"two waiting for each other, oldest", {{0, 1, false}, {1, 0, false}}, 1, -1, {0}, 2},
        {"fewest record locks", {{0, 1, false}, {1, 0, false}}, 2, -1, {0}, 2},
        {"fewest record locks, shared ones counted", {{2, 3, false}, {3, 2, false}}, 2, -1, {3}, 2},
        {"fewest record locks, tie to the higher signature",
         {{0, 3, false}, {3, 0, false}},
         2,
         -1,
         {p[0].sig > p[3].sig ? 0 : 3},
         2},
        {"a choice out of range reads as youngest", {{0, 1, false}, {1, 0, false}}, 7, -1, {1}, 2},
        {"three through a file wait", {{0, 1, true}, {1, 2, false}, {2, 0, false}}, 0, -1, {2}, 3},
        {"a chain is no deadlock", {{0, 1, false}, {1, 2, false}, {2, 3, true}}, 0, -1, {}, 0},
        {"two cycles, two victims",
         {{0, 1, false}, {1, 0, true}, {2, 3, false}, {3, 2, false}},
         0,
         -1,
         {1, 3},
         2},
        {"a cycle with a tail", {{3, 0, false}, {0, 1, false}, {1, 2, false}, {2, 1, false}}, 1, -1, {1}, 2},
        {"a waiter that has ended waits for nothing", {{4, 0, false}, {0, 4, false}}, 0, -1, {}, 0},
        {"a cycle already marked is left to the mark", {{0, 1, false}, {1, 0, false}}, 0, 0, {}, 0},
    };
    for (const Case &c : cases) {
      // Waits and marks outlive a scan, so both tables and the four victim words are reset, or one
      // case would leak into the next.
      DBwait_init(_ULWAITPTR, RUCHUNK);
      DBwait_init(_FSWAITPTR, RUCHUNK);
      for (int i = 0; i < 4; ++i)
        victim_word(p[i].sig, i == c.premarked ? 1 : 0);
      for (const Wait &w : c.waits)
        ASSERT_GT(DBwait_add(w.file_table ? _FSWAITPTR : _ULWAITPTR, p[w.waiter].sig, p[w.waiter].pid,
                             p[w.owner].sig, p[w.owner].pid, w.file_table ? 0 : LK_READU, 900, 7, 1, 0),
                  0);
      LK_deadlock found[4];
      const int n = LK_deadlock_scan(c.resolution, found, 4);
      EXPECT_EQ(n, static_cast<int>(c.victims.size())) << c.what;
      std::set<int> marked;
      // The mark set beforehand is left out, so the set holds only what this scan added.
      for (int i = 0; i < 4; ++i)
        if (victim_word(p[i].sig) == 1 && i != c.premarked) marked.insert(i);
      EXPECT_EQ(marked, c.victims) << c.what;
      if (n > 0) {
        EXPECT_EQ(found[0].count, c.cycle) << c.what;
        // A victim signature that matches no process gives index 5, which is in no expected set,
        // so the check fails then as well.
        EXPECT_TRUE(c.victims.count(static_cast<int>(
            std::find_if(p.begin(), p.end(), [&](const Proc &x) { return x.sig == found[0].victim_sig; }) -
            p.begin())))
            << c.what;
        // The cycle is given in wait-for order.
        for (int i = 0; i < found[0].count; ++i) {
          // The modulo closes the ring: with count 3, member 2 must wait for member 0.
          const int32_t next = found[0].sig[(i + 1) % found[0].count];
          bool edge = false;
          for (const Wait &w : c.waits)
            edge |= p[w.waiter].sig == found[0].sig[i] && p[w.owner].sig == next &&
                    p[w.waiter].pid == found[0].pid[i];
          EXPECT_TRUE(edge) << c.what << " member " << i;
        }
      }
      // The scan reads the tables and changes nothing in them.
      EXPECT_EQ(waiters().size(), c.waits.size() - std::count_if(c.waits.begin(), c.waits.end(),
                                                                 [](const Wait &w) { return w.file_table; }))
          << c.what;
    }
    DBwait_init(_ULWAITPTR, RUCHUNK);
    DBwait_init(_FSWAITPTR, RUCHUNK);
    // One token for each of the four living processes; process 4 returned without reading from
    // this pipe.
    for (int i = 0; i < 4; ++i)
      go.send(1);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(wait_exit(p[i].pid), 0);
  });
}

TEST(DeadlockScan, TheLockDaemonBreaksADeadlockBetweenTwoSessions) {
  isolated("", [&](Engine &eng) {
    const auto &home = eng.home();
    home.link_programs({"kqdlockd"});
    // Written before the daemon starts. The log line checked below shows t as the scan interval in
    // seconds and r as the victim choice, here 0 for the youngest; l names the log file in the
    // home directory.
    home.write_home_file("duvezuze.config", "# deadlock scans\nt=15\nr=0\nl=dlock.log\n");
    const std::string err_path = home.temp() + "/victim.err";
    Pipe ready_a, ready_b;
    // The two sessions get the record names and the pipes in opposite order, so each wants what
    // the other has.
    pid_t a = start_child([&] { return deadlock_party("A", "B", ready_a, ready_b, err_path); });
    usleep(60 * 1000); // b is the younger
    pid_t b = start_child([&] { return deadlock_party("B", "A", ready_b, ready_a, err_path); });
    // Both wait for each other, registered in the waiter table.
    ASSERT_TRUE(eventually([] { return waiters().size() == 2; }, 30000));

    const std::string prog = home.home() + "/bin/kqdlockd";
    pid_t d = start_child([&] {
      // execl returns only on failure, hence the 127. On success the daemon keeps the child's pid,
      // which is why the running word and the log can be compared with d.
      execl(prog.c_str(), prog.c_str(), "-c", static_cast<char *>(nullptr));
      return 127;
    });
    // The younger session is the victim and stops; the other gets its record.
    int eb = wait_exit(b), ea = wait_exit(a);
    EXPECT_EQ(eb, 50);
    // The survivor ends normally only if the victim's lock was really released, not just its wait.
    EXPECT_EQ(ea, 0);
    EXPECT_EQ(TempDir::read(err_path), "Deadlock Detected\n");
    EXPECT_TRUE(waiters().empty());
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_LOCKD_RUNNING), static_cast<uint32_t>(d));

    kill(d, SIGTERM);
    // Waiting for the exit comes before the last checks, so the cleared running word and the
    // closing log line are already written when they are read.
    EXPECT_EQ(wait_exit(d), 0);
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_LOCKD_RUNNING), 0u);
    const std::string log = TempDir::read(home.home() + "/dlock.log");
    EXPECT_NE(
        log.find("kqdlockd started: pid " + std::to_string(d) + ", interval 15 seconds, victim choice 0"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("deadlock of 2 processes: "), std::string::npos) << log;
    // The victim's pid must stand at the end of a log line; the newline in the pattern keeps a
    // longer text from matching.
    EXPECT_NE(log.find(" (pid " + std::to_string(b) + ")\n"), std::string::npos) << log;
    EXPECT_NE(log.find("kqdlockd stopped"), std::string::npos) << log;
  });
}
