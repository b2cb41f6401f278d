// The keyed read's READ latch (take_read_latch, give_read_latch) against the
// general request (DBrsemp, DBrsemv): in every situation a reader can meet
// they answer alike and leave the group table, the held-latch table and the
// descriptor as each other, with every section semaphore given back; a
// reader killed while it holds the latch stops a writer for less than two
// seconds.
#include "lock_support.h"

#include "velmora/kqsem.h"
#include "velmora/mainseg.h"
#include "velmora/read_latch.h"
#include "velmora/shared_lock.h"

#include <signal.h>

#include <chrono>
#include <thread>

using namespace locktest;
using velmora::lock::ReadLatchTaken;
using velmora::test::start_child;
using velmora::test::wait_exit;

namespace {

constexpr int64_t kG1 = 2048, kG2 = 4096;

// What a request leaves behind: its answer, section 0's group table, the
// held-latch table, the descriptors' latched group and, for each record
// section's semaphore, its state word and holder (both 0 once given back).
using SectionStates = std::vector<std::pair<uint32_t, pid_t>>;
struct Snapshot {
  int rc;
  std::vector<unsigned char> groups;
  SectionStates sections;
  // Each held latch: its mode, descriptor (1 or 2, 0 for another) and group.
  std::vector<std::tuple<int32_t, int, int64_t>> held;
  int64_t latchaddr1, latchaddr2;
  bool operator==(const Snapshot &) const = default;
};

// Two descriptors of one file and the latches a case holds through
// the path under test (general or the keyed read's own).
struct Reader {
  explicit Reader(bool through_own_path) : fast(through_own_path) {}
  bool fast;
  fdesc f1 = file(900);
  fdesc f2 = file(900);
  ReadLatchTaken taken[2];
  std::vector<Snapshot> seen;

  int take(int which, int64_t g) {
    fdesc &f = which == 0 ? f1 : f2;
    if (fast) return velmora::lock::take_read_latch(&f, g, id("K"), &taken[which]);
    taken[which].file = &f;
    taken[which].group = g;
    return DBrsemp(&f, g, id("K"), LK_READ, 0);
  }
  int give(int which) {
    if (fast) return velmora::lock::give_read_latch(&taken[which], id(""));
    return DBrsemv(taken[which].file, taken[which].group, id(""), LK_READ);
  }
  void note(int rc) {
    Snapshot s{rc, {}, {}, {}, f1.fd_latchaddr, f2.fd_latchaddr};
    s.groups.assign(_ULOKPTR, _ULOKPTR + size_t(_ULOKNUM) * 40);
    for (int n = _FSEMNUM; n < _FSEMNUM + _USEMNUM; ++n)
      s.sections.emplace_back(velmora::ms_table_word(_USEMPTR + size_t(n) * MS_SEMSTATE_SIZE),
                              velmora::semlock(n)->holder());
    for (int i = 0; i < DBlatchcnt; ++i)
      s.held.emplace_back(DBlatchtab[i].mode,
                          DBlatchtab[i].file == &f1   ? 1
                          : DBlatchtab[i].file == &f2 ? 2
                                                      : 0,
                          DBlatchtab[i].group);
    seen.push_back(s);
  }
};

struct Case {
  const char *name;
  std::function<void(Reader &)> steps;
  // Whether the case takes only plain READ latches (its steps then also
  // run beside another process's file lock).
  bool plain = false;
};

const Case kCases[] = {
    {"a group no one latched",
     [](Reader &r) {
       r.note(r.take(0, kG1));
       r.note(r.give(0));
     },
     true},
    {"a group this process already latched for reading",
     [](Reader &r) {
       DBrsemp(&r.f1, kG1, id(""), LK_READ, 0);
       r.note(r.take(0, kG1));
       r.note(r.give(0));
       DBrsemv(&r.f1, kG1, id(""), LK_READ);
       r.note(0);
     }},
    {"a group holding this process's update lock",
     [](Reader &r) {
       lock_u(r.f1, kG1, "R");
       r.note(r.take(0, kG1));
       r.note(r.give(0));
       unlock(r.f1, kG1, "R");
       r.note(0);
     }},
    {"a group this process holds the EXCL latch of",
     [](Reader &r) {
       DBrsemp(&r.f1, kG1, id(""), LK_EXCL, 0);
       r.note(r.take(0, kG1));
       r.note(r.give(0));
       DBrsemv(&r.f1, kG1, id(""), LK_EXCL);
       r.note(0);
     }},
    {"the group's entry and held latch move down when an earlier one goes",
     [](Reader &r) {
       DBrsemp(&r.f1, kG1, id(""), LK_READ, 0);
       r.note(r.take(0, kG2));
       r.note(DBrsemv(&r.f1, kG1, id(""), LK_READ));
       r.note(r.give(0));
     }},
    {"a later latch of another group stays held",
     [](Reader &r) {
       r.note(r.take(0, kG2));
       DBrsemp(&r.f1, kG1, id(""), LK_READ, 0);
       r.note(r.give(0));
       r.note(DBrsemv(&r.f1, kG1, id(""), LK_READ));
     }},
    {"one group latched through two descriptors of the file, given back in the order taken",
     [](Reader &r) {
       r.note(r.take(0, kG1));
       r.note(r.take(1, kG1));
       r.note(r.give(0));
       r.note(r.give(1));
     },
     true},
    {"the header group",
     [](Reader &r) {
       r.note(r.take(0, 0));
       r.note(r.give(0));
       r.note(r.give(0)); // nothing left to give back
     }},
};

// Runs every case through both paths, each from the tables as the case
// found them.
void expect_paths_alike(const char *what, bool plain_only) {
  for (const Case &c : kCases) {
    if (plain_only && !c.plain) continue;
    SCOPED_TRACE(std::string(what) + ": " + c.name);
    Reader general(false), fast(true);
    c.steps(general);
    c.steps(fast);
    ASSERT_FALSE(general.seen.empty());
    EXPECT_EQ(general.seen.size(), fast.seen.size());
    for (size_t i = 0; i < general.seen.size() && i < fast.seen.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(general.seen[i].rc, fast.seen[i].rc);
      EXPECT_EQ(general.seen[i].groups, fast.seen[i].groups);
      EXPECT_EQ(general.seen[i].held, fast.seen[i].held);
      EXPECT_EQ(general.seen[i].latchaddr1, fast.seen[i].latchaddr1);
      EXPECT_EQ(general.seen[i].latchaddr2, fast.seen[i].latchaddr2);
      EXPECT_EQ(fast.seen[i].sections, SectionStates(size_t(_USEMNUM)));
      EXPECT_EQ(general.seen[i].sections, fast.seen[i].sections);
    }
    EXPECT_EQ(DBlatchcnt, 0);
  }
}

} // namespace

TEST(ReadLatch, TheKeyedReadsPathLeavesWhatTheGeneralRequestLeaves) {
  isolated("", [](Engine &) {
    expect_paths_alike("alone", false);
    // Another process's file locks: an FX lock lets readers in, an XR lock
    // refuses a request that does not wait with the holder's signature
    // (the cases with record locks or other latches would wait for them).
    for (uint32_t mode : {LK_FX, LK_XR}) {
      Pipe ready, done;
      pid_t holder = start_child([&] {
        return as_process([&] {
          fdesc f = file(900);
          ready.send(DBfsemp(&f, mode, nullptr, 0) == 0 ? static_cast<int>(NET_signature) : -1);
          done.recv();
          DBfsemv(&f);
          return 0;
        });
      });
      const int owner = ready.recv();
      ASSERT_GT(owner, 0);
      {
        Reader fast(true);
        const int rc = fast.take(0, kG1);
        EXPECT_EQ(rc, mode == LK_FX ? 0 : owner);
        if (rc == 0) fast.give(0);
      }
      expect_paths_alike(mode == LK_FX ? "beside another's FX file lock" : "beside another's XR file lock", true);
      done.send(1);
      EXPECT_EQ(wait_exit(holder), 0);
    }
  });
}

TEST(ReadLatch, AWriterProceedsWithinTwoSecondsOfAKilledReadersDeath) {
  isolated("", [](Engine &) {
    Pipe held, waiting, got;
    pid_t reader = start_child([&] {
      return as_process([&] {
        fdesc f = file(901);
        ReadLatchTaken taken;
        held.send(velmora::lock::take_read_latch(&f, kG1, id("K"), &taken));
        pause();
        return 0;
      });
    });
    ASSERT_EQ(held.recv(), 0);
    pid_t writer = start_child([&] {
      return as_process([&] {
        fdesc f = file(901);
        waiting.send(1);
        const int rc = DBwsemp(&f, kG1, id("W"), 1);
        if (rc == 0) DBwsemv(&f, kG1);
        got.send(rc);
        return 0;
      });
    });
    ASSERT_EQ(waiting.recv(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto killed = std::chrono::steady_clock::now();
    kill(reader, SIGKILL);
    EXPECT_EQ(got.recv(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
    EXPECT_EQ(wait_exit(reader), 128 + SIGKILL);
    EXPECT_EQ(wait_exit(writer), 0);
    EXPECT_EQ(group_counts(901, kG1), (std::vector<int>{-1, -1, -1, -1, -1}));
  });
}
