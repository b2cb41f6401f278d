// Keyed reads of hashed files that go without the group's READ latch: they
// take the latch after all while another process holds the group's WRITE
// latch or a file lock that keeps readers out (and so wait the writer out),
// a dead writer's latch stops them only until it is cleaned up, and reads
// beside a process that keeps rewriting the group see each record whole.
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "chain_walk.h"
#include "velmora/read_latch.h"

using namespace velmora::test;
using Clock = std::chrono::steady_clock;

namespace {

// A hashed file of three groups holding the record K "data", open here.
struct OneRecord {
  TempDir dir;
  std::string path = dir.str() + "/F";
  std::int64_t group = write_one_record_file(path, 3, "K", "data");
  fdesc fd{};
  OneRecord() {
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 1);
  }
  ~OneRecord() { close_fd(fd); }
  OneRecord(const OneRecord &) = delete;
  OneRecord &operator=(const OneRecord &) = delete;
};

bool may_go_unlatched(fdesc &fd, std::int64_t group) {
  velmora::lock::UnlatchedRead seen;
  return velmora::lock::begin_unlatched_read(&fd, group, &seen);
}

struct Holder {
  const char *name;
  // Takes what the other process holds: 0 when held.
  std::function<int(fdesc &, std::int64_t group)> take;
  std::function<void(fdesc &, std::int64_t group)> give;
  // Whether a read is made while it is held (and must wait it out).
  bool read_while_held;
};

const Holder kHolders[] = {
    {"a WRITE latch on the group", [](fdesc &f, std::int64_t g) { return DBwsemp(&f, g, key("W"), 1); },
     [](fdesc &f, std::int64_t g) { DBwsemv(&f, g); }, true},
    {"an XU file lock",
     [](fdesc &f, std::int64_t) {
       int held = 0;
       return DBfsemp(&f, LK_XU, &held, 0);
     },
     [](fdesc &f, std::int64_t) { DBfsemv(&f); }, false},
};

} // namespace

// While another process holds the group's WRITE latch or an XU file lock
// the read takes the latched way; a read beside the WRITE latch waits until
// it is given, and then reads the record.
TEST(UnlatchedRead, AnotherProcesssWriteLatchOrExclusiveFileLockSendsTheReadToTheLatch) {
  for (const Holder &h : kHolders) {
    SCOPED_TRACE(h.name);
    in_engine([&] {
      OneRecord file;
      const std::int64_t group = file.group;
      int status = 0;
      EXPECT_TRUE(may_go_unlatched(file.fd, group));
      Pipe held, go;
      const pid_t holder = start_in_other_process(file.path, [&](fdesc &f) {
        held.send(h.take(f, group));
        go.recv();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        h.give(f, group);
        return 0;
      });
      ASSERT_EQ(held.recv(), 0);
      EXPECT_FALSE(may_go_unlatched(file.fd, group));
      go.send(1);
      if (h.read_while_held) {
        const auto start = Clock::now();
        EXPECT_EQ(read_record(file.fd, "K", &status), "data");
        EXPECT_EQ(status, 0);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200)) << "the read waited for the writer";
      }
      EXPECT_EQ(wait_exit(holder), 0);
      EXPECT_TRUE(may_go_unlatched(file.fd, group));
      EXPECT_EQ(read_record(file.fd, "K", &status), "data");
      EXPECT_EQ(DBlatchcnt, 0);
    });
  }
}

// A writer killed while it holds the group's WRITE latch keeps reads on the
// latched way only until its latch is cleaned up: the read that meets it
// waits less than two seconds, and later reads go unlatched again.
TEST(UnlatchedRead, AKilledWritersLatchIsCleanedUpAndReadsGoUnlatchedAgain) {
  in_engine([] {
    OneRecord file;
    const std::int64_t group = file.group;
    int status = 0;
    Pipe held;
    const pid_t writer = start_in_other_process(file.path, [&](fdesc &f) {
      held.send(DBwsemp(&f, group, key("W"), 1));
      pause();
      return 0;
    });
    ASSERT_EQ(held.recv(), 0);
    kill(writer, SIGKILL);
    EXPECT_EQ(wait_exit(writer), 128 + SIGKILL);
    EXPECT_FALSE(may_go_unlatched(file.fd, group));
    const auto start = Clock::now();
    EXPECT_EQ(read_record(file.fd, "K", &status), "data");
    EXPECT_EQ(status, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(may_go_unlatched(file.fd, group));
  });
}

// One process rewrites a record between a short and a long value (the long
// one, with the group's other records, runs into an overflow block) and
// deletes and writes again a record before it, so the record keeps moving
// inside the primary block and between it and the overflow block. Every
// read here meanwhile gives one of the two values, whole.
TEST(UnlatchedRead, ReadsBesideAProcessRewritingTheGroupSeeOnlyWholeValues) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::string shorter(40, 's'), longer(700, 'l'), filler(120, 'f');
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(write_record(fd, "F" + std::to_string(i), filler), 0);
    ASSERT_EQ(write_record(fd, "K", shorter), 0);
    Pipe started;
    const pid_t writer = start_in_other_process(path, [&](fdesc &f) {
      started.send(1);
      const auto end = Clock::now() + std::chrono::milliseconds(1500);
      for (int round = 0; Clock::now() < end; ++round) {
        if (write_record(f, "K", round % 2 ? longer : shorter) != 0) return 91;
        const std::string moved = "F" + std::to_string(round % 10);
        if (round % 3 == 0 && (DBdelete(&f, key(moved), 0) != 0 || write_record(f, moved, filler) != 0)) return 92;
      }
      return 0;
    });
    ASSERT_EQ(started.recv(), 1);
    int reads = 0, wrong = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(1400);
    while (Clock::now() < end) {
      const std::string got = read_record(fd, "K", &status);
      ++reads;
      if ((status != 0 || (got != shorter && got != longer)) && ++wrong <= 3)
        ADD_FAILURE() << "read " << reads << ": status " << status << ", " << got.size() << " bytes";
    }
    EXPECT_EQ(wait_exit(writer), 0);
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 100);
    close_fd(fd);
  });
}

// A WRITE latch on the group granted between the start of an unlatched read
// and its check, by another process or this one, and given back before the
// check, still fails the check; a read with no latch granted meanwhile
// passes it.
TEST(UnlatchedRead, AWriteLatchGrantedAndGivenDuringTheReadFailsItsCheck) {
  in_engine([] {
    OneRecord file;
    const std::int64_t group = file.group;
    fdesc &fd = file.fd;
    int status = 0;
    velmora::lock::UnlatchedRead seen;
    ASSERT_TRUE(velmora::lock::begin_unlatched_read(&fd, group, &seen));
    EXPECT_TRUE(velmora::lock::unlatched_read_holds(seen));
    ASSERT_EQ(in_other_process(file.path,
                               [group](fdesc &f) {
                                 if (DBwsemp(&f, group, key("W"), 1) != 0) return 3;
                                 DBwsemv(&f, group);
                                 return 0;
                               }),
              0);
    EXPECT_FALSE(velmora::lock::unlatched_read_holds(seen));
    ASSERT_TRUE(velmora::lock::begin_unlatched_read(&fd, group, &seen));
    ASSERT_EQ(DBwsemp(&fd, group, key("W"), 1), 0);
    EXPECT_FALSE(velmora::lock::unlatched_read_holds(seen));
    DBwsemv(&fd, group);
    EXPECT_FALSE(velmora::lock::unlatched_read_holds(seen));
    ASSERT_TRUE(velmora::lock::begin_unlatched_read(&fd, group, &seen));
    EXPECT_EQ(read_record(fd, "K", &status), "data");
    EXPECT_TRUE(velmora::lock::unlatched_read_holds(seen));
  });
}
