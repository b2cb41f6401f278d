// A process killed with SIGKILL while it holds a latch or a lock stops no
// one for long: a waiting request proceeds within two seconds of the death,
// a no-wait request is answered at once, and nothing of the dead process is
// left in the lock tables; a later session of the same group number starts.
#include "lock_support.h"

#include "hashed_file_builder.h"
#include "temp_dir.h"

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <random>
#include <thread>

using namespace locktest;
using velmora::test::start_child;
using velmora::test::wait_exit;
using clock_type = std::chrono::steady_clock;

namespace {

// Whether anything in the record, group and file tables or the waiter
// tables of section 0 names the signature or the process id.
bool tables_name(int32_t sig, int32_t pid) {
  for (int i = 0; i < RUCHUNK; ++i) {
    const unsigned char *e = _URDUPTR + size_t(i) * (_RDUOFF / RUCHUNK);
    uint32_t ino, state;
    int32_t owner, epid;
    std::memcpy(&ino, e, 4);
    if (ino == 0) break;
    std::memcpy(&owner, e + 8, 4);
    std::memcpy(&state, e + 12, 4);
    std::memcpy(&epid, e + 32, 4);
    if ((state & 0x80000000u) && (owner == sig || epid == pid)) return true;
  }
  for (int i = 0; i < _ULOKNUM; ++i) {
    const unsigned char *g = _ULOKPTR + size_t(i) * 40;
    uint32_t ino;
    int32_t owner;
    uint16_t wr, ex;
    std::memcpy(&ino, g, 4);
    if (ino == 0) break;
    std::memcpy(&owner, g + 8, 4);
    std::memcpy(&wr, g + 24, 2);
    std::memcpy(&ex, g + 26, 2);
    if (owner == sig && (wr || ex)) return true;
  }
  for (int i = 0; i < _ULFKNUM; ++i) {
    const unsigned char *e = _ULFKPTR + size_t(i) * 24;
    uint32_t ino;
    int32_t owner, epid;
    std::memcpy(&ino, e, 4);
    if (ino == 0) break;
    std::memcpy(&owner, e + 8, 4);
    std::memcpy(&epid, e + 20, 4);
    if (owner == sig || epid == pid) return true;
  }
  for (const Waiter &w : waiters())
    if (w.wsig == sig || w.osig == sig) return true;
  return false;
}

// The kinds of holding a process can die with.
enum class Held { WriteLatch, HeaderLatch, UpdateLock, FileLock, KeptAfterClose, LatchAfterAnother };

struct Case {
  Held held;
  const char *name;
};
const Case kCases[] = {{Held::WriteLatch, "group write latch"},
                       {Held::HeaderLatch, "header latch"},
                       {Held::UpdateLock, "update record lock"},
                       {Held::FileLock, "file lock"},
                       {Held::KeptAfterClose, "update lock kept after the file was closed"},
                       {Held::LatchAfterAnother, "group write latch held after an earlier latch was given back"}};

constexpr int64_t kGroup = 2048;

// Takes the holding in the holder process; 0 on success.
int take(Held h, fdesc &f, const std::string &path) {
  switch (h) {
  case Held::WriteLatch:
    return DBwsemp(&f, kGroup, id("W"), 1);
  case Held::LatchAfterAnother:
    // The first of two held latches given back: the holder's copy of its
    // latches moves the second one down.
    if (DBwsemp(&f, 0, id(""), 1) != 0 || DBwsemp(&f, kGroup, id("W"), 1) != 0) return 1;
    DBwsemv(&f, 0);
    return 0;
  case Held::HeaderLatch:
    return DBwsemp(&f, 0, id(""), 1);
  case Held::UpdateLock:
    return lock_u(f, kGroup, "R");
  case Held::FileLock:
    return DBfsemp(&f, LK_FX, nullptr, 0);
  case Held::KeptAfterClose: {
    fdesc real{};
    int st = 0;
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    if (!DBopen(&real, p, &st, 0)) return 1;
    STR r = DBReadLock(&real, id("A"), &st, LK_READU | LK_READ, 0);
    KQfree(r.data);
    if (st != 0 && st != 1) return 2;
    DBkeep_locks = 1; // a returning subroutine's files keep their update locks
    DBclose(&real);
    return RUflchn != nullptr ? 0 : 3;
  }
  }
  return 9;
}

// The request that waits for the holding (wait: 1) or asks without waiting
// (wait: 0); 0 when it got what it asked.
int ask(Held h, fdesc &f, const std::string &path, int wait) {
  switch (h) {
  case Held::WriteLatch:
  case Held::LatchAfterAnother: {
    if (DBrsemp(&f, kGroup, id(""), LK_READ, wait ? LK_WAIT : 0) != 0) return 1;
    DBrsemv(&f, kGroup, id(""), LK_READ);
    return 0;
  }
  case Held::HeaderLatch: {
    if (DBrsemp(&f, 0, id(""), LK_READ, wait ? LK_WAIT : 0) != 0) return 1;
    DBrsemv(&f, 0, id(""), LK_READ);
    return 0;
  }
  case Held::UpdateLock:
    if (lock_u(f, kGroup, "R", wait ? LK_WAIT : 0) != 0) return 1;
    return unlock(f, kGroup, "R");
  case Held::FileLock:
    if (DBfsemp(&f, LK_FX, nullptr, wait) != 0) return 1;
    DBfsemv(&f);
    return 0;
  case Held::KeptAfterClose: {
    fdesc real{};
    int st = 0;
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    if (!DBopen(&real, p, &st, 0)) return 2;
    STR r = DBReadLock(&real, id("A"), &st, LK_READU | LK_READ, wait);
    KQfree(r.data);
    const int rc = st == 0 || st == 1 ? 0 : 1;
    DBkeep_locks = 0;
    DBclose(&real);
    return rc;
  }
  }
  return 9;
}

} // namespace

TEST(DeadHolders, AWaiterProceedsWithinTwoSecondsOfTheHoldersDeath) {
  isolated("", [&](Engine &) {
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    {
      velmora::test::RecordFileWriter w(path, velmora::test::HashedFileSpec{});
      w.add("A", "alpha");
    }
    uint32_t inode = 7000;
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      ++inode;
      Pipe sig, waiting, got;
      pid_t holder = start_child([&] {
        return as_process([&] {
          fdesc f = file(inode);
          const int rc = take(c.held, f, path);
          sig.send(rc == 0 ? static_cast<int>(NET_signature) : -100 - rc);
          pause();
          return 0;
        });
      });
      const int hsig = sig.recv();
      ASSERT_GT(hsig, 0);
      pid_t waiter = start_child([&] {
        return as_process([&] {
          fdesc f = file(inode);
          waiting.send(1);
          got.send(ask(c.held, f, path, 1));
          return 0;
        });
      });
      ASSERT_EQ(waiting.recv(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto killed = clock_type::now();
      kill(holder, SIGKILL);
      EXPECT_EQ(got.recv(), 0);
      EXPECT_LT(clock_type::now() - killed, std::chrono::seconds(2));
      EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
      EXPECT_EQ(wait_exit(waiter), 0);
      // Nothing of the dead process is left, and a no-wait request is
      // answered at once.
      EXPECT_FALSE(tables_name(hsig, holder));
      fdesc f = file(inode);
      const auto t0 = clock_type::now();
      EXPECT_EQ(ask(c.held, f, path, 0), 0);
      EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1));
    }
  });
}

// Without the lock daemon and without any waiter to find the death first:
// the first request after the holder of an update lock or a file lock was
// killed finds the dead holder itself. A no-wait request is granted at
// once, and a record write that the dead holder's lock blocked (the file
// layer asks for the group's write latch without waiting, and tries again
// every second) goes through at its first attempt.
TEST(DeadHolders, ANoWaitRequestOrAWriteFindsADeadHolderItself) {
  isolated("", [&](Engine &) {
    velmora::test::TempDir dir;
    std::string path;
    auto open_real = [&](fdesc &real) {
      int st = 0;
      char *p = static_cast<char *>(KQmalloc(path.size() + 1));
      std::memcpy(p, path.c_str(), path.size() + 1);
      return DBopen(&real, p, &st, 0) != 0;
    };
    struct Kind {
      const char *name;
      bool file_lock;
      bool by_write;
    } kinds[] = {{"update lock, no-wait request", false, false},
                 {"update lock, record write", false, true},
                 {"file lock, no-wait request", true, false},
                 {"file lock, record write", true, true}};
    int n = 0;
    for (const Kind &k : kinds) {
      SCOPED_TRACE(k.name);
      // A file of its own for each case.
      path = dir.str() + "/F" + std::to_string(++n);
      {
        velmora::test::RecordFileWriter w(path, velmora::test::HashedFileSpec{});
        w.add("A", "alpha");
      }
      Pipe sig;
      pid_t holder = start_child([&] {
        return as_process([&] {
          fdesc real{};
          int st = 0;
          if (!open_real(real)) {
            sig.send(-1);
            return 1;
          }
          if (k.file_lock) {
            st = DBfsemp(&real, LK_FX, nullptr, 0);
          } else {
            STR r = DBReadLock(&real, id("A"), &st, LK_READU | LK_READ, 0);
            KQfree(r.data);
            if (st == 1) st = 0; // no record: the lock is held all the same
          }
          sig.send(st == 0 ? static_cast<int>(NET_signature) : -100 - st);
          pause();
          return 0;
        });
      });
      ASSERT_GT(sig.recv(), 0);
      kill(holder, SIGKILL);
      EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
      const pid_t asker = start_child([&] {
        return as_process([&] {
          fdesc real{};
          if (!open_real(real)) return 10;
          const auto t0 = clock_type::now();
          int result = 0;
          if (k.by_write) {
            int st = 0;
            result = DBwrite(&real, id("A"), id("written"), 0, &st) == 0 ? 0 : 11;
          } else if (k.file_lock) {
            result = DBfsemp(&real, LK_FX, nullptr, 0) == 0 ? 0 : 12;
            DBfsemv(&real);
          } else {
            int st = 0;
            STR r = DBReadLock(&real, id("A"), &st, LK_READU | LK_READ, 0);
            KQfree(r.data);
            result = st == 0 || st == 1 ? 0 : 13;
          }
          if (result == 0 && clock_type::now() - t0 > std::chrono::milliseconds(900)) result = 14;
          DBclose(&real);
          return result;
        });
      });
      // A request that never finds the death is ended after 20 seconds.
      int rc = -1;
      for (int i = 0; i < 2000; ++i) {
        int st = 0;
        if (waitpid(asker, &st, WNOHANG) == asker) {
          rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (rc == -1) {
        kill(asker, SIGKILL);
        wait_exit(asker);
      }
      EXPECT_EQ(rc, 0) << "10-13: not granted; 14: not at once; -1: not in 20 seconds";
    }
  });
}

TEST(DeadHolders, TheSweepFreesTheDeadGroupsSignatureAndSegment) {
  isolated("", [&](Engine &) {
    Pipe sig;
    pid_t holder = start_child([&] {
      return as_process([&] {
        fdesc f = file(7100), shared = file(7101);
        const bool ok = lock_u(f, kGroup, "R") == 0 && DBfsemp(&shared, LK_FS, nullptr, 0) == 0;
        sig.send(ok ? static_cast<int>(NET_signature) : -1);
        pause();
        return 0;
      });
    });
    const int hsig = sig.recv();
    ASSERT_GT(hsig, 0);
    const uint32_t key = 0xBBDC7478u + static_cast<uint32_t>(hsig);
    int created = 0;
    ASSERT_GE(kqu_shm_get(key, 0, 1, &created), 0) << "the group's per-process segment";
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
    // The lock daemon's sweep, as it runs every second.
    EXPECT_EQ(LK_release_dead(), 1);
    EXPECT_FALSE(tables_name(hsig, holder));
    EXPECT_LT(kqu_shm_get(key, 0, 1, &created), 0) << "the segment is gone";
    const uint32_t slot = velmora::ms_entry(DBshmseg, MS_PROCESS_SIGNATURES, hsig & 0xFFFF);
    EXPECT_EQ(slot, 0u) << "the signature slot is free";
    EXPECT_EQ(LK_release_dead(), 0) << "released once";
  });
}

// A session whose process group has the number of a killed one, whose
// signature slot and per-process segment were never freed, starts.
TEST(DeadHolders, ALaterSessionOfTheSameGroupNumberStarts) {
  isolated("", [&](Engine &) {
    Pipe go;
    pid_t later = start_child([&] {
      go.recv();
      return as_process([&] { return NET_signature != 0 ? 0 : 1; });
    });
    // What a killed leader of group `later` left: its slot and its segment.
    const int s = (later & 0x7FFF) != 0 ? (later & 0x7FFF) : 1;
    const uint32_t value = static_cast<uint32_t>(later);
    velmora::ms_set_entry(DBshmseg, MS_PROCESS_SIGNATURES, s, value);
    // The segment's creator is gone too.
    pid_t maker = start_child([&] {
      int created = 0;
      return kqu_shm_get(0xBBDC7478u + static_cast<uint32_t>(s), PPS_SIZE, 3, &created) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(wait_exit(maker), 0);
    go.send(1);
    EXPECT_EQ(wait_exit(later), 0);
  });
}

namespace {

// Shared by the counter workers and the test: 100 counters, and per worker
// slot the update in progress {record, new value}, a word packing the
// completed updates (high half) with an "update begun" flag (low half),
// the longest gap between two completed updates, and the stop switch.
struct CounterBoard {
  uint64_t counter[100];
  struct Slot {
    uint32_t record, value;
    uint64_t done_begun; // one store ends an update: count + 1, flag 0
    int64_t longest_gap_ms;
  } slot[8];
  int stop;
};

int counter_worker(CounterBoard *b, int w) {
  return as_process([&] {
    fdesc f = file(9000);
    auto last = clock_type::now();
    unsigned seed = static_cast<unsigned>(getpid());
    while (!__atomic_load_n(&b->stop, __ATOMIC_ACQUIRE)) {
      const int k = static_cast<int>(rand_r(&seed) % 100);
      const std::string key = "C" + std::to_string(k);
      const int64_t group = 1024 + 16 * (k % 8);
      if (lock_u(f, group, key, LK_WAIT) != 0) return 10;
      CounterBoard::Slot &s = b->slot[w];
      const uint64_t done = s.done_begun >> 32;
      s.record = static_cast<uint32_t>(k);
      s.value = static_cast<uint32_t>(b->counter[k] + 1);
      __atomic_store_n(&s.done_begun, (done << 32) | 1, __ATOMIC_SEQ_CST);
      __atomic_store_n(&b->counter[k], uint64_t{s.value}, __ATOMIC_SEQ_CST);
      __atomic_store_n(&s.done_begun, (done + 1) << 32, __ATOMIC_SEQ_CST);
      if (unlock(f, group, key) != 0) return 11;
      const auto now = clock_type::now();
      const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > s.longest_gap_ms) s.longest_gap_ms = gap;
      last = now;
      usleep(1000); // a session does some work between its updates
    }
    return 0;
  });
}

} // namespace

// Eight processes update 100 counters under update locks for 30 seconds
// while one of them is killed every second and started again: no one else
// waits more than two seconds, and no update is lost or counted twice.
TEST(DeadHolders, CountersSurviveAKillEverySecond) {
  isolated("", [&](Engine &) {
    void *mem =
        mmap(nullptr, sizeof(CounterBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *b = new (mem) CounterBoard{};
    pid_t worker[8];
    for (int w = 0; w < 8; ++w)
      worker[w] = start_child([&] { return counter_worker(b, w); });
    uint64_t finished_by_the_dead = 0;
    int64_t worst_gap = 0;
    for (int round = 0; round < 30; ++round) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const int v = round % 8;
      // The others stand still while the victim's last update is judged.
      for (int w = 0; w < 8; ++w)
        if (w != v) kill(worker[w], SIGSTOP);
      kill(worker[v], SIGKILL);
      EXPECT_EQ(wait_exit(worker[v]), 128 + SIGKILL);
      CounterBoard::Slot &s = b->slot[v];
      if ((s.done_begun & 1) && b->counter[s.record] == s.value) ++finished_by_the_dead;
      s.done_begun &= ~uint64_t{1};
      for (int w = 0; w < 8; ++w)
        if (w != v) kill(worker[w], SIGCONT);
      // The gaps of the victim's own life are not counted.
      s.longest_gap_ms = 0;
      worker[v] = start_child([&] { return counter_worker(b, v); });
    }
    __atomic_store_n(&b->stop, 1, __ATOMIC_RELEASE);
    uint64_t done = finished_by_the_dead, total = 0;
    for (int w = 0; w < 8; ++w) {
      EXPECT_EQ(wait_exit(worker[w]), 0) << "worker " << w;
      done += b->slot[w].done_begun >> 32;
      worst_gap = std::max(worst_gap, b->slot[w].longest_gap_ms);
    }
    for (uint64_t c : b->counter)
      total += c;
    EXPECT_GT(done, 1000u);
    EXPECT_EQ(total, done) << "every completed update is in the counters, once";
    EXPECT_LT(worst_gap, 2000) << "longest wait of a live process, in ms";
    LK_release_dead();
    EXPECT_TRUE(entries().empty());
    munmap(mem, sizeof(CounterBoard));
  });
}

// A process killed inside a section, holding its semaphore, in the middle
// of writing an entry: the next process to take the semaphore puts the
// section in order before it reads it.
TEST(DeadHolders, ASectionLeftHalfWrittenIsRepairedByTheNextTaker) {
  isolated("", [&](Engine &) {
    fdesc f = file(7300);
    ASSERT_EQ(lock_u(f, kGroup, "MINE"), 0);
    Pipe ready;
    pid_t torn = start_child([&] {
      return as_process([&] {
        if (semset(_FSEMNUM) != 0) return 1;
        // A new entry of which only the file and group were written yet.
        unsigned char *e = _URDUPTR + size_t(1) * (_RDUOFF / RUCHUNK);
        const uint32_t ino = 7301, dev = 7, state = 0x80000000u;
        const int64_t grp = kGroup;
        std::memcpy(e, &ino, 4);
        std::memcpy(e + 4, &dev, 4);
        std::memcpy(e + 12, &state, 4);
        std::memcpy(e + 40, &grp, 8);
        ready.send(1);
        pause();
        return 0;
      });
    });
    ASSERT_EQ(ready.recv(), 1);
    kill(torn, SIGKILL);
    EXPECT_EQ(wait_exit(torn), 128 + SIGKILL);
    fdesc g = file(7301);
    EXPECT_EQ(lock_u(g, kGroup, "X", 0), 0);
    auto left = entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].inode, 7300u);
    EXPECT_EQ(left[1].inode, 7301u);
    EXPECT_EQ(left[1].owner, static_cast<uint32_t>(NET_signature));
    EXPECT_EQ(unlock(g, kGroup, "X"), 0);
    EXPECT_EQ(unlock(f, kGroup, "MINE"), 0);
    EXPECT_TRUE(entries().empty());
  });
}

// A process killed at any moment while it takes and gives a group's WRITE
// latch over and over, granted at once on a free group or as the upgrade of
// a B-tree node's READ latch: once the sweep released it, the group holds
// no latch, so that nobody waits on it for ever.
TEST(DeadHolders, AProcessKilledAsItTakesOrGivesAWriteLatchLeavesNoneHeld) {
  struct Way {
    const char *name;
    int type;
    bool upgrade;
  };
  const Way ways[] = {{"free group", 18, false}, {"upgrade of a node's READ latch", 25, true}};
  isolated("", [&](Engine &) {
    std::mt19937 gen(std::random_device{}());
    uint32_t inode = 7400;
    for (const Way &way : ways) {
      SCOPED_TRACE(way.name);
      ++inode;
      for (int cycle = 0; cycle < 60; ++cycle) {
        Pipe ready;
        pid_t holder = start_child([&] {
          return as_process([&] {
            fdesc f = file(inode, way.type);
            ready.send(1);
            for (;;) {
              if (way.upgrade && DBrsemp(&f, kGroup, id(""), LK_READ, LK_WAIT) != 0) return 1;
              if (DBwsemp(&f, kGroup, id(""), 1) != 0) return 2;
              DBwsemv(&f, kGroup);
            }
          });
        });
        ASSERT_EQ(ready.recv(), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(gen() % 1000));
        kill(holder, SIGKILL);
        ASSERT_EQ(wait_exit(holder), 128 + SIGKILL) << "cycle " << cycle;
        // A holder killed before its first latch left nothing to release.
        EXPECT_LE(LK_release_dead(), 1) << "cycle " << cycle;
        const std::vector<int> counts = group_counts(inode, kGroup);
        ASSERT_TRUE(counts[0] <= 0 && counts[4] <= 0)
            << "cycle " << cycle << ": WRITE " << counts[0] << ", READ " << counts[4] << " left held";
      }
    }
  });
}
