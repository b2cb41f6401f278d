// File locks between real processes (the conversion matrix for the caller's
// own lock and for another process's, with and without the restore flag),
// the checks against record locks and latches, the release of all of a
// process's locks and the record-lock query on a real file.
#include "lock_support.h"

#include "hashed_file_builder.h"
#include "stdout_capture.h"
#include "temp_dir.h"

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqpaths.h"

#include <chrono>
#include <fstream>
#include <map>

#include <sys/stat.h>

using namespace locktest;
using velmora::test::printed_on_stdout;
using velmora::test::start_child;
using velmora::test::wait_exit;

namespace {

// The file's entry in its file section: {mode bits, FS holder count}, or
// {0, 0} when the file has no entry.
std::pair<uint32_t, int> flock_state(uint32_t inode) {
  const int s = static_cast<int>(inode % static_cast<uint32_t>(_FSEMNUM));
  for (int i = 0; i < _ULFKNUM; ++i) {
    const unsigned char *e = _ULFKPTR + size_t(s) * _LFKOFF + size_t(i) * 24;
    uint32_t ino, mode;
    std::memcpy(&ino, e, 4);
    if (ino == 0) break;
    if (ino != inode) continue;
    std::memcpy(&mode, e + 12, 4);
    return {mode & LK_FMODE_MASK, static_cast<int>(mode & 0x7FFF)};
  }
  return {0, 0};
}

const uint32_t kModes[] = {LK_FS, LK_IX, LK_FX, LK_XU, LK_CR, LK_XR};

std::string name(uint32_t m) {
  static const std::map<uint32_t, std::string> n = {{LK_FS, "FS"}, {LK_IX, "IX"}, {LK_FX, "FX"},
                                                    {LK_XU, "XU"}, {LK_CR, "CR"}, {LK_XR, "XR"}};
  return n.at(m);
}

// What a request on a file the caller holds alone gives: the result and the
// entry's mode afterwards, without and with the restore flag.
struct OwnCase {
  uint32_t held, asked;
  int rc;
  uint32_t after, after_restore;
};
constexpr uint32_t FS = LK_FS, IX = LK_IX, FX = LK_FX, XU = LK_XU, CR = LK_CR, XR = LK_XR;
const OwnCase kOwn[] = {
    {FS, FS, 0, FS, FS},  {FS, IX, 0, IX, IX},  {FS, FX, 0, FX, FX},  {FS, XU, 0, XU, XU},
    {FS, CR, -1, FS, FS}, {FS, XR, 0, XR, XR},  {IX, FS, 0, IX, FS},  {IX, IX, 0, IX, IX},
    {IX, FX, 0, FX, FX},  {IX, XU, 0, XU, XU},  {IX, CR, -1, IX, IX}, {IX, XR, 0, XR, XR},
    {FX, FS, 0, FX, FS},  {FX, IX, 0, FX, IX},  {FX, FX, 0, FX, FX},  {FX, XU, 0, XU, XU},
    {FX, CR, -1, FX, FX}, {FX, XR, 0, XR, XR},  {XU, FS, 0, FS, FS},  {XU, IX, 0, IX, IX},
    {XU, FX, 0, FX, FX},  {XU, XU, 0, XU, XU},  {XU, CR, -1, XU, XU}, {XU, XR, -1, XU, XU},
    {CR, FS, -1, CR, CR}, {CR, IX, -1, CR, CR}, {CR, FX, -1, CR, CR}, {CR, XU, -1, CR, CR},
    {CR, CR, 0, CR, CR},  {CR, XR, -1, CR, CR}, {XR, FS, 0, FS, FS},  {XR, IX, 0, IX, IX},
    {XR, FX, 0, FX, FX},  {XR, XU, -1, XR, XR}, {XR, CR, -1, XR, XR}, {XR, XR, 0, XR, XR},
};

// Against another process's lock (no wait): 1 the holder's signature, 0
// granted (joining FS), -1 refused.
int other_outcome(uint32_t held, uint32_t asked) {
  if (held == FS && asked == FS) return 0;
  if (asked == XU && (held == CR || held == XR)) return -1;
  if (asked == XR && (held == XU || held == CR)) return -1;
  return 1;
}

} // namespace

TEST(FileLocks, ConversionMatrixOfTheCallersOwnLock) {
  isolated("", [&](Engine &) {
    uint32_t inode = 3000;
    for (const OwnCase &c : kOwn) {
      for (int restore = 0; restore < 2; ++restore) {
        SCOPED_TRACE("held " + name(c.held) + " asked " + name(c.asked) + (restore ? " restore" : ""));
        fdesc f = file(++inode);
        int held = -5;
        ASSERT_EQ(DBfsemp(&f, c.held, &held, 0), 0);
        EXPECT_EQ(held, 0);
        EXPECT_EQ(f.fd_filelock, c.held == FX ? 2 : 1);
        EXPECT_EQ(DBfsemp(&f, c.asked, &held, restore ? 2 : 0), c.rc);
        EXPECT_EQ(static_cast<uint32_t>(held), c.held);
        auto st = flock_state(inode);
        EXPECT_EQ(st.first, restore ? c.after_restore : c.after);
        if (st.first == FS) {
          EXPECT_EQ(st.second, 1);
        }
        // A query by the holder answers its mode; the release removes the entry.
        EXPECT_EQ(DBfsemp(&f, 0, &held, 0), 0);
        EXPECT_EQ(static_cast<uint32_t>(held), st.first);
        DBfsemv(&f);
        EXPECT_EQ(f.fd_filelock, 0);
        EXPECT_EQ(flock_state(inode).first, 0u);
      }
    }
  });
}

TEST(FileLocks, ConversionMatrixAgainstAnotherProcess) {
  isolated("", [&](Engine &) {
    uint32_t inode = 4000;
    for (uint32_t held : kModes) {
      Pipe sig, go;
      const uint32_t ino = ++inode;
      pid_t holder = start_child([&] {
        return as_process([&] {
          fdesc f = file(ino);
          if (DBfsemp(&f, held, nullptr, 0) != 0) return 1;
          sig.send(static_cast<int>(NET_signature));
          go.recv();
          DBfsemv(&f);
          return 0;
        });
      });
      const int other = sig.recv();
      ASSERT_GT(other, 0);
      for (uint32_t asked : kModes) {
        for (int restore = 0; restore < 2; ++restore) {
          SCOPED_TRACE("other holds " + name(held) + ", asked " + name(asked) + (restore ? " restore" : ""));
          fdesc f = file(ino);
          int h = -5;
          const int want = other_outcome(held, asked);
          const int rc = DBfsemp(&f, asked, &h, restore ? 2 : 0);
          EXPECT_EQ(rc, want == 1 ? other : want);
          EXPECT_EQ(static_cast<uint32_t>(h), held);
          if (want == 1) {
            EXPECT_EQ(watchlock, other);
          }
          // The other's lock is as it was (a joined FS is left again).
          if (rc == 0) {
            EXPECT_EQ(flock_state(ino), std::make_pair(FS, 2));
            DBfsemv(&f);
          }
          EXPECT_EQ(flock_state(ino), std::make_pair(held, held == FS ? 1 : 0));
          // A query by a non-holder answers 0 in held.
          EXPECT_EQ(DBfsemp(&f, 0, &h, 0), 0);
          EXPECT_EQ(h, 0);
        }
      }
      go.send(1);
      EXPECT_EQ(wait_exit(holder), 0);
      EXPECT_EQ(flock_state(ino).first, 0u);
    }
  });
}

TEST(FileLocks, ChecksAgainstRecordLocksAndLatches) {
  isolated("", [&](Engine &) {
    // FS with the caller's own update lock in the file: refused with its own
    // signature at once, even when asked to wait.
    fdesc f = file(5001);
    ASSERT_EQ(lock_u(f, 64, "R1"), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DBfsemp(&f, LK_FS, nullptr, 1), static_cast<int>(NET_signature));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(flock_state(5001).first, 0u);
    EXPECT_EQ(unlock(f, 64, "R1"), 0);

    // FS with the caller's own EXCL group latch ends as IX.
    ASSERT_EQ(DBrsemp(&f, 64, id(""), LK_EXCL, LK_WAIT), 0);
    EXPECT_EQ(DBfsemp(&f, LK_FS, nullptr, 0), 0);
    EXPECT_EQ(flock_state(5001).first, LK_IX);
    DBfsemv(&f);
    EXPECT_EQ(DBrsemv(&f, 64, id(""), LK_EXCL), 0);

    // FS held alone converts to FX unless another process holds a shared
    // record lock in the file; refused, the entry is FS again.
    Pipe sig, go;
    pid_t other = start_child([&] {
      return as_process([&] {
        fdesc fo = file(5001);
        if (lock_l(fo, 128, "SHARED") != 0) return 1;
        sig.send(static_cast<int>(NET_signature));
        go.recv();
        return unlock(fo, 128, "SHARED") == 0 ? 0 : 2;
      });
    });
    const int osig = sig.recv();
    ASSERT_EQ(DBfsemp(&f, LK_FS, nullptr, 0), 0);
    EXPECT_EQ(DBfsemp(&f, LK_FX, nullptr, 0), osig);
    EXPECT_EQ(flock_state(5001), std::make_pair(LK_FS, 1));
    go.send(1);
    EXPECT_EQ(wait_exit(other), 0);
    EXPECT_EQ(DBfsemp(&f, LK_FX, nullptr, 0), 0);
    EXPECT_EQ(flock_state(5001).first, LK_FX);
    DBfsemv(&f);

    // A request that waits proceeds when the other's lock goes; the file
    // lock keeps another process's record lock requests out meanwhile.
    ASSERT_EQ(DBfsemp(&f, LK_FX, nullptr, 0), 0);
    Pipe kept_out, got;
    pid_t waiter = start_child([&] {
      return as_process([&] {
        fdesc fo = file(5001);
        // Every path sends both answers, so that the test never waits on
        // a process that has ended.
        const int record_lock = lock_u(fo, 64, "X", 0);
        kept_out.send(record_lock != 0 ? 1 : 0);
        got.send(DBfsemp(&fo, LK_FS, nullptr, 1));
        DBfsemv(&fo);
        return record_lock != 0 ? 0 : 3;
      });
    });
    EXPECT_EQ(kept_out.recv(), 1) << "the file lock keeps the record lock request out";
    // The file lock goes only once the waiter waits in its request.
    EXPECT_TRUE(velmora::test::asleep(waiter));
    DBfsemv(&f);
    EXPECT_EQ(got.recv(), 0);
    EXPECT_EQ(wait_exit(waiter), 0);
    EXPECT_EQ(flock_state(5001).first, 0u);
  });
}

// Releasing all of a process's locks leaves exactly what others share, and
// the chains of update locks are emptied.
TEST(LockRelease, ClearAllLeavesOnlyWhatOthersShare) {
  isolated("", [&](Engine &) {
    velmora::test::TempDir dir;
    // Two real files: one this process locks alone, one it shares.
    auto real_file = [&](const std::string &name, fdesc &f) {
      const std::string path = dir.str() + "/" + name;
      std::ofstream(path) << "x";
      kq_stat_rec st{};
      EXPECT_EQ(kq_stat(path.c_str(), &st), 0);
      f = file(st.st_ino);
      f.fd_dev = st.st_dev;
      return path;
    };
    fdesc mine{}, shared{};
    const std::string mine_path = real_file("MINE", mine);
    real_file("SHARED", shared);
    Pipe sig, go, done;
    pid_t other = start_child([&] {
      return as_process([&] {
        fdesc fo = shared;
        if (lock_l(fo, 64, "C") != 0 || DBfsemp(&fo, LK_FS, nullptr, 0) != 0) return 1;
        sig.send(static_cast<int>(NET_signature));
        go.recv();
        // Now the only holder of both.
        int32_t owner = 0;
        done.send(DBrecord_probe(&fo, id("C"), 64, &owner));
        DBfsemv(&fo);
        return unlock(fo, 64, "C") == 0 ? 0 : 2;
      });
    });
    ASSERT_GT(sig.recv(), 0);
    ASSERT_EQ(lock_u(mine, 64, "A"), 0);
    ASSERT_EQ(lock_u(mine, 128, "B"), 0);
    ASSERT_EQ(DBfsemp(&mine, LK_FX, nullptr, 0), 0);
    ASSERT_EQ(lock_l(shared, 64, "C"), 0);
    ASSERT_EQ(DBfsemp(&shared, LK_FS, nullptr, 0), 0);
    MFulchn = static_cast<MFulentry *>(KQmalloc(sizeof(MFulentry)));
    *MFulchn = MFulentry{};
    MFulchn->ul_key = static_cast<unsigned char *>(KQmalloc(1));
    RUflchn = static_cast<RUfile *>(KQmalloc(sizeof(RUfile)));
    *RUflchn = RUfile{};
    RUflchn->rf_path = static_cast<char *>(KQmalloc(2));
    RLS_ALL = 0;

    // By path and ID: only that record of that file; the file lock stays.
    ASSERT_EQ(DBclrlock(mine_path.c_str(), 1, reinterpret_cast<const unsigned char *>("B")), 0);
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(group_counts(mine.fd_ino, 128)[0], -1) << "an emptied group entry goes";
    EXPECT_EQ(flock_state(mine.fd_ino).first, LK_FX);
    EXPECT_NE(MFulchn, nullptr) << "a release by ID keeps the chains";
    EXPECT_EQ(DBclrlock((mine_path + "/missing").c_str(), 0, nullptr), -1);

    ASSERT_EQ(DBclrlock(nullptr, 0, nullptr), 0);
    EXPECT_EQ(MFulchn, nullptr);
    EXPECT_EQ(RUflchn, nullptr);
    EXPECT_EQ(RLS_ALL, 1);
    auto left = entries();
    ASSERT_EQ(left.size(), 1u) << "only the shared READL stays";
    EXPECT_EQ(left[0].state & 0x80000000u, 0u);
    EXPECT_EQ(left[0].state & 0x7FFF, 1u);
    EXPECT_EQ(flock_state(shared.fd_ino), std::make_pair(LK_FS, 1));
    EXPECT_EQ(flock_state(mine.fd_ino).first, 0u);
    go.send(1);
    EXPECT_EQ(done.recv(), static_cast<int>(0x80011001u));
    EXPECT_EQ(wait_exit(other), 0);
    EXPECT_TRUE(entries().empty());
  });
}

TEST(LockRelease, RemovingAnEntryKeepsTheOthersInOrder) {
  isolated("", [&](Engine &) {
    fdesc f = file(6100);
    for (const char *k : {"E1", "E2", "E3", "E4"})
      ASSERT_EQ(lock_u(f, 64, k), 0);
    ASSERT_EQ(DBclrlock(nullptr, 2, reinterpret_cast<const unsigned char *>("E2")), 0);
    auto left = entries();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].digest.substr(0, 2), "E1");
    EXPECT_EQ(left[1].digest.substr(0, 2), "E3");
    EXPECT_EQ(left[2].digest.substr(0, 2), "E4");
    EXPECT_EQ(group_counts(6100, 64)[2], 3);
    // A B-tree ID longer than 64 bytes goes with its continuation entries.
    fdesc bt = file(6101, 25);
    const std::string longid(130, 'L');
    ASSERT_EQ(lock_u(bt, 64, longid), 0);
    EXPECT_EQ(entries().size(), 6u);
    ASSERT_EQ(DBclrlock(nullptr, static_cast<int>(longid.size()),
                        reinterpret_cast<const unsigned char *>(longid.data())),
              0);
    EXPECT_EQ(entries().size(), 3u);
    ASSERT_EQ(DBclrlock(nullptr, 0, nullptr), 0);
    EXPECT_TRUE(entries().empty());
  });
}

TEST(RecordLockQuery, RealFileAnswersAndReleases) {
  isolated("", [&](Engine &) {
    Warnmode = 1;
    velmora::test::TempDir dir;
    const std::string path = dir.str() + "/F";
    {
      velmora::test::RecordFileWriter w(path, velmora::test::HashedFileSpec{});
      w.add("A", "alpha");
    }
    fdesc fd{};
    int st = 0;
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    ASSERT_TRUE(DBopen(&fd, p, &st, 0));
    int owner = -9, status = -9;
    EXPECT_EQ(DBrecordlocked(&fd, id("A"), &owner, &status), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(owner, 0);

    Pipe sig, go;
    // Under this process's shared file lock another takes a shared record lock.
    pid_t other = start_child([&] {
      return as_process([&] {
        fdesc f2{};
        int s2 = 0;
        char *p2 = static_cast<char *>(KQmalloc(path.size() + 1));
        std::memcpy(p2, path.c_str(), path.size() + 1);
        if (!DBopen(&f2, p2, &s2, 0)) {
          sig.send(-1000 - s2);
          return 1;
        }
        STR r = DBReadLock(&f2, id("A"), &s2, LK_READL | LK_READ, 0);
        KQfree(r.data);
        if (s2 != 0 && s2 != 1) { // found or not, the lock is held
          sig.send(-2000 - s2);
          return 2;
        }
        sig.send(static_cast<int>(NET_signature));
        go.recv();
        // The release by ID gives the lock back under the group latch.
        const int rc = DBrelease(&f2, id("A"));
        DBclose(&f2);
        return rc == 0 ? 0 : 3;
      });
    });
    ASSERT_EQ(DBfsemp(&fd, LK_FS, nullptr, 0), 0);
    const int osig = sig.recv();
    ASSERT_GT(osig, 0);
    EXPECT_EQ(static_cast<uint32_t>(DBrecordlocked(&fd, id("A"), &owner, &status)),
              LK_FS | 0x10000u | 0x1000u);
    EXPECT_EQ(owner, osig & 0xFFFF);
    EXPECT_EQ(status, 3);
    // Another's lock is not released by this process.
    EXPECT_EQ(DBrelease(&fd, id("A")), -1);
    go.send(1);
    EXPECT_EQ(wait_exit(other), 0);
    EXPECT_EQ(static_cast<uint32_t>(DBrecordlocked(&fd, id("A"), &owner, &status)), LK_FS | 0x10000u);
    DBfsemv(&fd);
    EXPECT_TRUE(entries().empty());
    DBclose(&fd);
    fdesc closed{};
    EXPECT_EQ(DBrelease(&closed, id("A")), -1);
  });
}

TEST(LockReports, KnownLocksGiveTheExpectedText) {
  isolated("", [&](Engine &) {
    fdesc rec = file(8001), whole = file(8002);
    ASSERT_EQ(lock_u(rec, 64, "K1"), 0);
    ASSERT_EQ(DBfsemp(&whole, LK_FX, nullptr, 0), 0);
    const int user = static_cast<int>(NET_signature) & 0xFFFF;
    char *name = nullptr;
    const int pid = sigtopid(user, &name);
    EXPECT_EQ(pid, static_cast<int>(getpid()));
    ASSERT_NE(name, nullptr);
    char line[256];
    std::string want = "Active File Locks:\n"
                       "Device.... Inode..... Netnode Userno   Lmode         Pid\n";
    std::snprintf(line, sizeof line, "%10d %10d %7d %6d %4d %s  %10d  %s\n", 7, 8002, 0, user, 1, "FX", pid,
                  " ");
    want += line;
    want += "\nActive Record Locks:\n"
            "Device.... Inode..... Netnode Userno   Lmode        Pid Item-ID....................\n";
    std::snprintf(line, sizeof line, "%10d %10d %7d %6d %4d %s %10d %s %s\n", 7, 8001, 0, user, 1, "RU", pid,
                  "K1", " ");
    want += line;
    want += "\n";
    EXPECT_EQ(printed_on_stdout([] { list_readu(0, 0, 0, 0, 1, 1, 0); }), want);
    // Only this process's locks, as dynamic-array lines.
    const std::string vm =
        printed_on_stdout([&] { list_readu(0, static_cast<int32_t>(NET_signature), 0, 0, 0, 1, 1); });
    std::snprintf(line, sizeof line,
                  "7\xFD"
                  "8001\xFD"
                  "0\xFD%d\xFD"
                  "1\xFDRU\xFD%d\xFD%s\xFDK1\xFD \n",
                  user, pid, name);
    EXPECT_EQ(vm, line);
    // Another owner's filter lists nothing.
    EXPECT_EQ(printed_on_stdout([] { list_readu(0, 99999, 0, 0, 1, 1, 1); }).find("8001"), std::string::npos);
    DBfsemv(&whole);
    EXPECT_EQ(unlock(rec, 64, "K1"), 0);
    // A section out of range lists no lock.
    EXPECT_EQ(printed_on_stdout([] { list_lock_nodes(0, 0); }).find("Active"), std::string::npos);
    EXPECT_EQ(sigtopid(0x7FFE, &name), 0);
  });
}

TEST(SingleUserLock, UpdateLockAndLockFiles) {
  isolated("", [&](Engine &) {
    velmora::test::TempDir dir;
    const std::string d = dir.str();
    const std::string f1 = d + "/L1", f2 = d + "/L2";
    const std::string files = f1 + "\xFD" + f2;
    const STR list = id(files);
    ASSERT_EQ(DB1lock(d.c_str(), "TAPE0", list, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(f1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // Taken again by the same process: 0, the files untouched.
    EXPECT_EQ(DB1lock(d.c_str(), "TAPE0", id(""), 0), 0);

    // Another process is refused at once with the holder's signature and
    // makes no file; with wait it gets the name once it is given back.
    Pipe result;
    pid_t other = start_child([&] {
      return as_process([&] {
        const std::string mine = d + "/OTHER";
        const int rc = DB1lock(d.c_str(), "TAPE0", id(mine), 0);
        result.send(rc == -1 && errno == EBUSY ? DB1lock_info[1] : -1);
        result.send(access(mine.c_str(), F_OK) == 0 ? 1 : 0);
        result.send(DB1lock(d.c_str(), "TAPE0", id(mine), 1));
        DB1unlock(d.c_str(), "TAPE0", id(mine));
        return 0;
      });
    });
    EXPECT_EQ(result.recv(), static_cast<int>(NET_signature));
    EXPECT_EQ(result.recv(), 0);
    DB1unlock(d.c_str(), "TAPE0", list);
    EXPECT_NE(access(f1.c_str(), F_OK), 0);
    EXPECT_EQ(result.recv(), 0);
    EXPECT_EQ(wait_exit(other), 0);
    EXPECT_TRUE(entries().empty());

    // A lock file left by a crashed process (id 4711): the first file is made
    // and removed again, the update lock given back, the holder reported.
    {
      const int fd = open(f2.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
      const int32_t pid = 4711;
      ASSERT_EQ(write(fd, &pid, 4), 4);
      close(fd);
    }
    errno = 0;
    EXPECT_EQ(DB1lock(d.c_str(), "TAPE1", list, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(DB1lock_info[0], 0);
    EXPECT_EQ(DB1lock_info[1], -1);
    EXPECT_EQ(DB1lock_info[2], static_cast<int32_t>(geteuid()));
    EXPECT_EQ(DB1lock_info[3], 4711);
    EXPECT_NE(access(f1.c_str(), F_OK), 0);
    EXPECT_TRUE(entries().empty());
    // Unlocking does not remove another process's lock file.
    DB1unlock(d.c_str(), "TAPE1", list);
    EXPECT_EQ(access(f2.c_str(), F_OK), 0);

    // Paths that are no directory.
    EXPECT_EQ(DB1lock(f2.c_str(), "X", id(""), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(DB1lock((d + "/none").c_str(), "X", id(""), 0), -1);
    EXPECT_EQ(errno, ENOENT);
  });
}

TEST(SemaphoreReport, FallbackLinesInTheirOrder) {
  isolated("", [&](Engine &) {
    auto line = [](int n) {
      char b[32];
      std::snprintf(b, sizeof b, "Message[LKM%04d]\n", n);
      return std::string(b);
    };
    std::string want = "\n" + line(50);
    for (int i = 0; i < _FSEMNUM; ++i)
      want += line(49);
    want += "\n" + line(51);
    for (int i = 0; i < _USEMNUM; ++i)
      want += line(49);
    for (int n : {52, 53, 54, 55, 115})
      want += "\n" + line(n) + line(49);
    want += "\n" + line(116) + line(49) + line(49) + line(49) + line(49);
    EXPECT_EQ(printed_on_stdout([] { semstat(0); }), want);
  });
}
