// Dynamic files growing and shrinking by linear hashing: tens of thousands
// of records written and deleted through the record writer with the shape
// checked throughout and every record read back; the split and merge of
// chosen shapes called as the writer calls them; another process's latch
// and record locks across a split (forked processes on the real lock
// tables); the structure-change records of kinds 12 and 13.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <random>

#include "../../storage/split_space.h"
#include "chain_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "pipe.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/kqlock.h"
#include "velmora/log_capture.h"
#include "log_tap.h"
#include "velmora/mainseg.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"

extern "C" int Icritical;
extern "C" unsigned char *DBshmseg;

namespace velmora::storage {
void release_record_lock(fdesc *fd, int len, const unsigned char *key);
}

using namespace velmora::test;
using velmora::storage::hash_routine;
using velmora::storage::load_le32;
using velmora::storage::load_le64;
using velmora::storage::store_le32;

namespace {

struct Shape {
  std::int64_t M, B, S;
};

Shape shape_of(fdesc &fd) {
  return {get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr),
          get_t30info(&fd, fd.fd_t30info, T30_BASE, nullptr),
          get_t30info(&fd, fd.fd_t30info, T30_NEXTSPLIT, nullptr)};
}

void expect_shape_holds(const Shape &s) {
  EXPECT_EQ(s.M, s.B + s.S - 1);
  EXPECT_GE(s.S, 1);
  EXPECT_LE(s.S, s.B);
  EXPECT_EQ(s.B & (s.B - 1), 0) << "the base is a power of two";
}

std::string record_for(unsigned i) {
  return "value of record " + std::to_string(i) + std::string(i % 37, 'v');
}

std::int64_t data_groups(const std::string &path, const HashedFileSpec &spec) {
  return (static_cast<std::int64_t>(std::filesystem::file_size(path + "/DATA.30")) - spec.data_start()) /
         spec.group_size();
}

// A dynamic file with a shape of its own, its records written without splits.
struct SmallFile {
  HashedFileSpec spec;
  std::string path;
  fdesc fd{};
  SmallFile(const std::string &p, std::int64_t modulus, int revision = 0) : path(p) {
    spec.type = 30;
    spec.modulus = modulus;
    spec.split_load = 100000; // no split unless the test asks for one
    spec.merge_load = 0;
    if (revision != 0) spec.revision = static_cast<std::uint32_t>(revision);
    { RecordFileWriter(path, spec).write(); }
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 1);
  }
  ~SmallFile() { close_fd(fd); }
};

} // namespace

// The file grows from one group to hundreds and shrinks back: the shape
// holds after every write and delete, every record reads back, the on-disk
// chains stay whole, DATA.30 is cut back to at most two groups past the
// modulus, and the main segment counts every split and merge.
TEST(DynamicGrowth, FiftyThousandInsertsThenDeletes) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/D";
    const HashedFileSpec spec = write_one_group_dynamic(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_NE(DBshmseg, nullptr);
    const std::uint32_t splits_before = velmora::ms_word(DBshmseg, MS_SPLIT30_COUNT);
    const std::uint32_t merges_before = velmora::ms_word(DBshmseg, MS_MERGE30_COUNT);
    constexpr unsigned kRecords = 50000;
    std::vector<unsigned> order(kRecords);
    for (unsigned i = 0; i < kRecords; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(24));
    for (unsigned n = 0; n < kRecords; ++n) {
      ASSERT_EQ(write_record(fd, "K" + std::to_string(order[n]), record_for(order[n])), 0);
      const Shape s = shape_of(fd);
      if (s.M != s.B + s.S - 1 || s.S < 1 || s.S > s.B) {
        expect_shape_holds(s);
        FAIL() << "after write " << n;
      }
      if (n % 5000 == 4999) {
        for (unsigned k = 0; k <= n; k += 97)
          ASSERT_EQ(read_record(fd, "K" + std::to_string(order[k]), &status), record_for(order[k])) << n;
      }
    }
    const Shape grown = shape_of(fd);
    expect_shape_holds(grown);
    EXPECT_GT(grown.M, 200);
    // Each split added one group: the main segment counted every one.
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_SPLIT30_COUNT) - splits_before,
              static_cast<std::uint32_t>(grown.M - 1));
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_MERGE30_COUNT), merges_before);
    for (unsigned i = 0; i < kRecords; ++i)
      ASSERT_EQ(read_record(fd, "K" + std::to_string(i), &status), record_for(i)) << i;
    EXPECT_EQ(walk_file(path, spec).size(), kRecords);

    // Deleting them all merges the file back group by group.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    std::int64_t smallest = grown.M;
    for (unsigned n = 0; n < kRecords; ++n) {
      ASSERT_EQ(DBdelete(&fd, key("K" + std::to_string(order[n])), 0), 0) << n;
      const Shape s = shape_of(fd);
      if (s.M != s.B + s.S - 1 || s.S < 1 || s.S > s.B || s.M > smallest) {
        expect_shape_holds(s);
        FAIL() << "after delete " << n << ": the modulus only falls";
      }
      smallest = s.M;
      if (n % 5000 == 4999) {
        const std::int64_t groups = data_groups(path, spec);
        EXPECT_LE(groups, s.M + 3) << "DATA.30 is cut back";
        EXPECT_GE(groups, s.M);
        for (unsigned k = n + 1; k < kRecords; k += 89)
          ASSERT_EQ(read_record(fd, "K" + std::to_string(order[k]), &status), record_for(order[k])) << n;
      }
    }
    const Shape shrunk = shape_of(fd);
    expect_shape_holds(shrunk);
    EXPECT_EQ(shrunk.M, 1) << "an empty file merges back to its minimum modulus";
    EXPECT_EQ(velmora::ms_word(DBshmseg, MS_MERGE30_COUNT) - merges_before,
              static_cast<std::uint32_t>(grown.M - 1))
        << "each merge took one group away";
    EXPECT_LE(data_groups(path, spec), shrunk.M + 3);
    EXPECT_EQ(get_t30info(&fd, fd.fd_t30info, T30_LOADBYTES, nullptr), 0);
    EXPECT_TRUE(walk_file(path, spec).empty()) << "every overflow buffer in use or on the free chain";
    EXPECT_GT(velmora::storage::merges_due(), 0);
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(Icritical, 0);
    close_fd(fd);
  });
}

// Splits of chosen shapes: the group the next-split pointer names goes into
// itself and the group one base further, and a next-split pointer that
// disagrees with the modulus is put right first.
TEST(GroupSplit, ChosenShapes) {
  in_engine([] {
    TempDir dir;
    struct Case {
      const char *name;
      std::int64_t modulus;
      std::int64_t stored_split; // 0: as the modulus gives it
      Shape after;
      std::int64_t old_group, new_group;
    } cases[] = {
        {"the last split of a round doubles the base", 7, 0, {8, 8, 1}, 3, 7},
        {"a wrong next-split pointer is repaired", 6, 1, {7, 4, 4}, 2, 6},
        {"a file of one group", 1, 0, {2, 2, 1}, 0, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SmallFile f(dir.str() + "/S" + std::to_string(n++), c.modulus);
      for (unsigned i = 0; i < 300; ++i)
        ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), record_for(i)), 0);
      if (c.stored_split != 0) set_t30info(&f.fd, f.fd.fd_t30info, T30_NEXTSPLIT, c.stored_split, 0);
      ASSERT_EQ(under_header_latch(f.fd, DBsplit30), 0);
      const Shape s = shape_of(f.fd);
      EXPECT_EQ(s.M, c.after.M);
      EXPECT_EQ(s.B, c.after.B);
      EXPECT_EQ(s.S, c.after.S);
      // Every record is where its hash now sends it, and reads back.
      int status = 0;
      for (unsigned i = 0; i < 300; ++i)
        ASSERT_EQ(read_record(f.fd, "R" + std::to_string(i), &status), record_for(i)) << i;
      HashedFileSpec now = f.spec;
      EXPECT_EQ(walk_file(f.path, now).size(), 300u);
      EXPECT_GE(data_groups(f.path, f.spec), c.new_group + 1);
      EXPECT_EQ(DBlatchcnt, 0);
    }
  });
}

// Another process holding the group to split makes the split answer -3
// and change nothing.
TEST(GroupSplit, AnotherProcessHoldingTheGroupPostponesIt) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/L", 3); // B 2, S 2: group 1 is next
    ASSERT_EQ(write_record(f.fd, "A", "a"), 0);
    const std::int64_t group1 = f.spec.data_start() + f.spec.group_size();
    Pipe held, done;
    const pid_t child = start_child([&] {
      return as_process([&] {
        fdesc c{};
        int st = 0;
        if (!open_path(c, f.path, &st)) return 1;
        if (DBwsemp(&c, group1, nulstr, 1) != 0) return 2;
        held.send(1);
        done.recv();
        DBwsemv(&c, group1);
        close_fd(c);
        return 0;
      });
    });
    ASSERT_EQ(held.recv(), 1);
    const auto before = read_file_range(f.path + "/DATA.30", 0, 1024);
    EXPECT_EQ(under_header_latch(f.fd, DBsplit30), -3);
    const Shape s = shape_of(f.fd);
    EXPECT_EQ(s.M, 3);
    EXPECT_EQ(s.S, 2);
    EXPECT_EQ(read_file_range(f.path + "/DATA.30", 0, 1024), before);
    done.send(1);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(under_header_latch(f.fd, DBsplit30), 0);
    EXPECT_EQ(shape_of(f.fd).M, 4);
  });
}

// A logged split writes its structure-change record (kind 12) before any
// block: the shape it started from, the blocks of the old chain as they
// were, and the buffers it took and gave up.
TEST(GroupSplit, TheStructureChangeRecord) {
  in_engine([] {
    TempDir dir;
    for (const int revision : {0x10C, 0x20C}) {
      SCOPED_TRACE(revision);
      SmallFile f(dir.str() + "/U" + std::to_string(revision), 1, revision);
      const std::int64_t G = f.spec.group_size();
      // Enough records for an overflow buffer behind the primary block.
      for (unsigned i = 0; i < 25; ++i)
        ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), std::string(80, 'x')), 0);
      const auto primary =
          read_file_range(f.path + "/DATA.30", f.spec.data_start(), static_cast<std::size_t>(G));
      unsigned char info[56];
      std::memcpy(info, f.fd.fd_t30info, sizeof info);
      velmora::test::LogTap tap; // logging active, the records kept
      f.fd.fd_logid = 77;
      const int r = under_header_latch(f.fd, DBsplit30);
      ASSERT_EQ(r, 0);
      const auto log = tap.records();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].op, 13);
      EXPECT_EQ(log[0].logid, 77);
      EXPECT_TRUE(log[0].key.empty());
      const auto &d = log[0].data;
      const auto *b = reinterpret_cast<const unsigned char *>(d.data());
      EXPECT_EQ(load_le32(b), 12u);
      const std::uint32_t n = load_le32(b + 100);
      EXPECT_EQ(n, 2u) << "primary block and one overflow buffer";
      const std::size_t tail = f.spec.effective_layout() == 5 ? 0 : 16;
      const std::uint32_t taken = load_le32(b + 4);
      EXPECT_EQ(d.size(), 104 + n * G + (taken > 2 ? 8 * taken : 0) + tail);
      EXPECT_EQ(load_le32(b + 96), static_cast<std::uint32_t>(G));
      EXPECT_EQ(std::memcmp(b + 104, primary.data(), static_cast<std::size_t>(G)), 0) << "old primary block";
      const int item8 = f.spec.effective_layout() == 1 ? 7 : 13;
      store_le32(info + 4 * item8, 0);
      EXPECT_EQ(std::memcmp(b + 40, info, sizeof info), 0) << "shape before the split";
      EXPECT_NE(load_le64(b + 32), 0u) << "the old overflow buffer was given up";
      f.fd.fd_logid = 0;
    }
  });
}

// A record lock that process A holds on a key the split moves keeps
// refusing process B after the split; A's release afterwards (through the
// file layer's release, which hashes with the new shape) leaves nothing in
// the lock tables.
TEST(GroupSplit, RecordLocksFollowTheirRecords) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/K", 1);
    for (unsigned i = 0; i < 50; ++i)
      ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), record_for(i)), 0);
    Pipe locked, release, released;
    // Keys that the first split moves to group 1 (hash type 20, B 1 -> 2).
    std::vector<std::string> moved;
    for (unsigned i = 0; i < 50 && moved.size() < 3; ++i) {
      const std::string k = "R" + std::to_string(i);
      const std::uint64_t h =
          hash_routine(20)(static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
      if ((h & 0x7FFFFFFF) % 2 == 1) moved.push_back(k);
    }
    ASSERT_EQ(moved.size(), 3u);
    const pid_t a = start_child([&] {
      return as_process([&] {
        fdesc c{};
        int st = 0;
        if (!open_path(c, f.path, &st)) return 1;
        for (const auto &k : moved) {
          STR r = DBReadLock(&c, key(k), &st, LK_READU | LK_READ, 0);
          KQfree(r.data);
          if (st != 0) return 2;
        }
        locked.send(1);
        release.recv();
        for (const auto &k : moved)
          velmora::storage::release_record_lock(&c, static_cast<int>(k.size()),
                                                reinterpret_cast<const unsigned char *>(k.data()));
        released.send(1);
        close_fd(c);
        return 0;
      });
    });
    ASSERT_EQ(locked.recv(), 1);
    ASSERT_EQ(under_header_latch(f.fd, DBsplit30), 0);
    ASSERT_EQ(shape_of(f.fd).M, 2);
    int status = 0;
    for (const auto &k : moved) {
      STR r = DBReadLock(&f.fd, key(k), &status, LK_READU | LK_READ, 0);
      KQfree(r.data);
      EXPECT_EQ(status, 3) << k << ": the lock moved with its record";
      int owner = 0;
      EXPECT_NE(DBrecord_probe(&f.fd, key(k), 0, &owner) & 0x2000, 0) << k;
    }
    release.send(1);
    ASSERT_EQ(released.recv(), 1);
    for (const auto &k : moved) {
      int owner = 0;
      EXPECT_EQ(DBrecord_probe(&f.fd, key(k), 0, &owner), 0) << k << ": nothing left behind";
      STR r = DBReadLock(&f.fd, key(k), &status, LK_READU | LK_READ, 0);
      KQfree(r.data);
      EXPECT_EQ(status, 0) << k;
      velmora::storage::release_record_lock(&f.fd, static_cast<int>(k.size()),
                                            reinterpret_cast<const unsigned char *>(k.data()));
    }
    EXPECT_EQ(wait_exit(a), 0);
  });
}

// Merges of chosen shapes: the last group goes back into the group it was
// split from; a file at its minimum modulus, or one being scanned, is left
// alone; DATA.30 holding four groups or more past the new modulus is cut
// to two past it.
TEST(GroupMerge, ChosenShapes) {
  in_engine([] {
    TempDir dir;
    struct Case {
      const char *name;
      std::int64_t modulus;
      std::int64_t minimum; // the descriptor's minimum modulus
      std::int64_t scans;   // item 8
      std::int64_t extra;   // empty groups added past the end of DATA.30
      Shape after;
      std::int64_t data_after; // groups of DATA.30 afterwards
      int revision;
    } cases[] = {
        {"B 8, S 3: group 9 into group 1", 10, 1, 0, 0, {9, 8, 2}, 10, 0},
        {"B 8, S 1: group 7 into group 3, the base halves", 8, 1, 0, 0, {7, 4, 4}, 8, 0},
        {"at the minimum modulus", 10, 10, 0, 0, {10, 8, 3}, 10, 0},
        {"while a group scan runs", 10, 1, 1, 0, {10, 8, 3}, 10, 0},
        {"four groups past the modulus are cut to two", 10, 1, 0, 3, {9, 8, 2}, 11, 0x10B},
        {"three groups past the modulus stay", 10, 1, 0, 2, {9, 8, 2}, 12, 0x10C},
    };
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SmallFile f(dir.str() + "/M" + std::to_string(n++), c.modulus, c.revision);
      for (unsigned i = 0; i < 400; ++i)
        ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), record_for(i)), 0);
      if (c.extra > 0) {
        const auto size = std::filesystem::file_size(f.path + "/DATA.30");
        std::filesystem::resize_file(f.path + "/DATA.30",
                                     size + static_cast<std::uintmax_t>(c.extra) * f.spec.group_size());
      }
      f.fd.fd_modulus = c.minimum;
      set_t30info(&f.fd, f.fd.fd_t30info, T30_SCANS, static_cast<std::uint32_t>(c.scans), 0);
      ASSERT_EQ(under_header_latch(f.fd, DBmerget30), 0);
      set_t30info(&f.fd, f.fd.fd_t30info, T30_SCANS, 0, 0);
      const Shape s = shape_of(f.fd);
      EXPECT_EQ(s.M, c.after.M);
      EXPECT_EQ(s.B, c.after.B);
      EXPECT_EQ(s.S, c.after.S);
      EXPECT_EQ(data_groups(f.path, f.spec), c.data_after);
      int status = 0;
      for (unsigned i = 0; i < 400; ++i)
        ASSERT_EQ(read_record(f.fd, "R" + std::to_string(i), &status), record_for(i)) << i;
      EXPECT_EQ(walk_file(f.path, f.spec).size(), 400u);
      EXPECT_EQ(DBlatchcnt, 0);
    }
  });
}

// A merge whose target is full continues in the target's own overflow
// buffer before it takes a new one, and a deleted-record mark of the last
// group is carried to the target's first item.
TEST(GroupMerge, TargetOverflowAndDeletedMark) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/T", 2); // B 2, S 1: group 1 merges into group 0
    f.fd.fd_modulus = 1;
    // Keys of each group (hash type 20, modulus 2).
    std::vector<std::string> in0, in1;
    for (unsigned i = 0; in0.size() < 30 || in1.size() < 3; ++i) {
      const std::string k = "Q" + std::to_string(i);
      const std::uint64_t h =
          hash_routine(20)(static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
      ((h & 0x7FFFFFFF) % 2 == 0 ? in0 : in1).push_back(k);
    }
    for (const auto &k : in0)
      ASSERT_EQ(write_record(f.fd, k, std::string(90, 'a')), 0);
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_EQ(write_record(f.fd, in1[i], std::string(20, 'b')), 0);
    // The first record of group 1 carries the deleted-record mark.
    const std::int64_t G = f.spec.group_size();
    const std::int64_t g1 = f.spec.data_start() + G;
    const auto l = velmora::storage::ItemLayout::of(f.spec.effective_layout());
    auto b = read_file_range(f.path + "/DATA.30", g1, static_cast<std::size_t>(G));
    ASSERT_FALSE(velmora::storage::item_flags(b.data(), l) & velmora::storage::flag_bit(DBF_FREE));
    b[static_cast<std::size_t>(l.flags) + 3] |= 1u << 1; // flag 9: bit 25
    {
      std::FILE *fp = std::fopen((f.path + "/DATA.30").c_str(), "r+b");
      ASSERT_NE(fp, nullptr);
      std::fseek(fp, static_cast<long>(g1), SEEK_SET);
      std::fwrite(b.data(), 1, b.size(), fp);
      std::fclose(fp);
    }
    const auto over_before = std::filesystem::file_size(f.path + "/OVER.30");
    ASSERT_EQ(under_header_latch(f.fd, DBmerget30), 0);
    EXPECT_EQ(shape_of(f.fd).M, 1);
    const auto t = read_file_range(f.path + "/DATA.30", f.spec.data_start(), static_cast<std::size_t>(G));
    EXPECT_TRUE(velmora::storage::item_flags(t.data(), l) & velmora::storage::flag_bit(DBF_DELETED));
    EXPECT_EQ(std::filesystem::file_size(f.path + "/OVER.30"), over_before)
        << "the target's own overflow buffer took the records";
    int status = 0;
    for (const auto &k : in0)
      EXPECT_EQ(read_record(f.fd, k, &status), std::string(90, 'a'));
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(read_record(f.fd, in1[i], &status), std::string(20, 'b'));
    EXPECT_EQ(walk_file(f.path, f.spec).size(), in0.size() + 3);
  });
}

// A logged merge writes its structure-change record (kind 13) with the
// last group's blocks as they were and the target chain's length.
TEST(GroupMerge, TheStructureChangeRecord) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/R", 3, 0x20C); // B 2, S 2: group 2 into group 0
    f.fd.fd_modulus = 1;
    for (unsigned i = 0; i < 60; ++i)
      ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), std::string(60, 'm')), 0);
    const std::int64_t G = f.spec.group_size();
    const auto last =
        read_file_range(f.path + "/DATA.30", f.spec.data_start() + 2 * G, static_cast<std::size_t>(G));
    velmora::test::LogTap tap; // logging active, the records kept
    f.fd.fd_logid = 9;
    const int r = under_header_latch(f.fd, DBmerget30);
    f.fd.fd_logid = 0;
    ASSERT_EQ(r, 0);
    const auto log = tap.records();
    ASSERT_EQ(log.size(), 1u);
    const auto *b = reinterpret_cast<const unsigned char *>(log[0].data.data());
    EXPECT_EQ(load_le32(b), 13u);
    const std::uint32_t n = load_le32(b + 104);
    EXPECT_GE(n, 1u);
    EXPECT_EQ(log[0].data.size(), 112 + n * G);
    EXPECT_EQ(load_le32(b + 96), static_cast<std::uint32_t>(G));
    EXPECT_GE(load_le32(b + 100), 1u);
    EXPECT_EQ(std::memcmp(b + 112, last.data(), static_cast<std::size_t>(G)), 0);
  });
}

namespace {

// Makes the file count as logged (its log id set, the log active through
// an in-process log daemon) for the guard's life; the records start empty.
struct Logged {
  fdesc &fd;
  velmora::test::LogTap tap;
  explicit Logged(fdesc &f) : fd(f) { fd.fd_logid = 31; }
  ~Logged() { fd.fd_logid = 0; }
  bool any(int kind) {
    for (const auto &r : tap.records())
      if (!r.data.empty() && static_cast<unsigned char>(r.data[0]) == kind) return true;
    return false;
  }
};

// A descriptor of another file whose record locks fill a lock section.
fdesc other_file(std::uint32_t inode) {
  static char path[] = "/filler";
  fdesc f{};
  f.fd_ino = inode;
  f.fd_dev = 9;
  f.fd_type = 18;
  f.fd_mf.mf_path = path;
  f.fd_isopen = 1;
  f.fd_opencount = 1;
  f.fd_replflags = 0x40; // no message when the section is full
  return f;
}

} // namespace

// A split given up after its rebuild (the record locks of its moved records
// find no room in the new group's lock section) logs no structure-change
// record: recovery would otherwise take back a split that never happened.
// The shape, the records and the lock stay as they were.
TEST(AbandonedChange, ASplitWhoseLocksFindNoRoomLogsNothing) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/A", 1);
    for (unsigned i = 0; i < 60; ++i)
      ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), record_for(i)), 0);
    // A lock on a record the split would move to group 1.
    std::string moving;
    for (unsigned i = 0; moving.empty(); ++i) {
      const std::string k = "R" + std::to_string(i);
      const std::uint64_t h =
          hash_routine(20)(static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
      if ((h & 0x7FFFFFFF) % 2 == 1) moving = k;
    }
    int status = 0;
    KQfree(DBReadLock(&f.fd, key(moving), &status, LK_READU | LK_READ, 0).data);
    ASSERT_EQ(status, 0);
    // Fill the lock section of group 1 with another file's locks.
    const std::int64_t group1 = f.spec.data_start() + f.spec.group_size();
    const int section = static_cast<int>((f.fd.fd_ino + static_cast<std::uint32_t>(group1)) % _USEMNUM);
    fdesc other = other_file(f.fd.fd_ino + 1);
    const std::int64_t g =
        ((section - static_cast<std::int64_t>(other.fd_ino % _USEMNUM)) % _USEMNUM + _USEMNUM) % _USEMNUM;
    for (int i = 0; i < RUCHUNK; ++i) {
      const std::string k = "fill" + std::to_string(i);
      if (DBrsemp(&other, g, key(k), LK_READ | LK_READU, 0) == 0) DBrsemv(&other, g, nulstr, LK_READ);
    }
    Logged logged(f.fd);
    const auto data = read_file_range(f.path + "/DATA.30", f.spec.data_start(),
                                      static_cast<std::size_t>(f.spec.group_size()));
    EXPECT_EQ(under_header_latch(f.fd, DBsplit30), 1);
    EXPECT_FALSE(logged.any(12)) << "no record of a split that did not happen";
    const Shape s = shape_of(f.fd);
    EXPECT_EQ(s.M, 1);
    EXPECT_EQ(s.S, 1);
    EXPECT_EQ(read_file_range(f.path + "/DATA.30", f.spec.data_start(),
                              static_cast<std::size_t>(f.spec.group_size())),
              data);
    for (unsigned i = 0; i < 60; ++i)
      ASSERT_EQ(read_record(f.fd, "R" + std::to_string(i), &status), record_for(i));
    int owner = 0;
    EXPECT_EQ(DBrecord_probe(&f.fd, key(moving), 0, &owner) & 0x2001, 0x2001) << "the lock stays";
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// A merge given up when "OVER.30" cannot grow for the buffer it needs (the
// process may not make files larger) leaves the shape, the records, their
// locks and the file's length as they were. "OVER.30" grows only once the
// merge's record is in the log, so the record was logged: the file is
// stamped with it, and recovery, which takes back only a record newer than
// the file's stamp, leaves the groups alone.
TEST(AbandonedChange, AMergeThatCannotExtendTheOverflowFileIsStampedWithItsRecord) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/B", 2); // group 1 merges into group 0
    f.fd.fd_modulus = 1;
    std::vector<std::string> in0, in1;
    for (unsigned i = 0; in0.size() < 18 || in1.size() < 18; ++i) {
      const std::string k = "Q" + std::to_string(i);
      const std::uint64_t h =
          hash_routine(20)(static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
      auto &to = (h & 0x7FFFFFFF) % 2 == 0 ? in0 : in1;
      if (to.size() < 18u) to.push_back(k);
    }
    // Both primary blocks nearly full and no overflow buffer anywhere: the
    // merged group needs a buffer from past the end of "OVER.30".
    for (const auto &k : in0)
      ASSERT_EQ(write_record(f.fd, k, std::string(92, 'a')), 0);
    for (const auto &k : in1)
      ASSERT_EQ(write_record(f.fd, k, std::string(92, 'b')), 0);
    int status = 0;
    KQfree(DBReadLock(&f.fd, key(in1[0]), &status, LK_READU | LK_READ, 0).data);
    ASSERT_EQ(status, 0);
    std::signal(SIGXFSZ, SIG_IGN);
    const auto over = std::filesystem::file_size(f.path + "/OVER.30");
    // Nothing may be written at or past the end of "OVER.30" (the merge
    // writes no block before it has grown it).
    struct rlimit limit {
      static_cast<rlim_t>(over), RLIM_INFINITY
    };
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Logged logged(f.fd);
    EXPECT_EQ(under_header_latch(f.fd, DBmerget30), 1);
    const auto records = logged.tap.records();
    const auto merge = std::find_if(records.begin(), records.end(), [](const auto &r) {
      return !r.data.empty() && static_cast<unsigned char>(r.data[0]) == 13;
    });
    ASSERT_NE(merge, records.end());
    std::uint32_t stamp[2] = {0, 0};
    ASSERT_EQ(DBread_lsn(&f.fd, stamp), 0);
    EXPECT_EQ(stamp[0], merge->lsn[0]);
    EXPECT_EQ(stamp[1], merge->lsn[1]);
    EXPECT_EQ(shape_of(f.fd).M, 2);
    EXPECT_EQ(std::filesystem::file_size(f.path + "/OVER.30"), over);
    for (const auto &k : in0)
      EXPECT_EQ(read_record(f.fd, k, &status), std::string(92, 'a'));
    for (const auto &k : in1)
      EXPECT_EQ(read_record(f.fd, k, &status), std::string(92, 'b'));
    int owner = 0;
    const std::int64_t group1 = f.spec.data_start() + f.spec.group_size();
    EXPECT_EQ(DBrecord_probe(&f.fd, key(in1[0]), group1, &owner) & 0x2001, 0x2001) << "the lock came back";
    EXPECT_EQ(DBlatchcnt, 0);
    limit.rlim_cur = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  });
}

// The crash-test points stop a split or merge at their steps and hand the
// structure-change record of an unlogged file to recovery.
TEST(AbandonedChange, CrashTestPointsHandTheRecordToRecovery) {
  in_engine([] {
    TempDir dir;
    struct Case {
      int point;
      int (*change)(fdesc *);
      int kind;
    } cases[] = {{81, DBsplit30, 12},  {82, DBsplit30, 12},  {83, DBsplit30, 12},
                 {91, DBmerget30, 13}, {93, DBmerget30, 13}, {94, DBmerget30, 13}};
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.point);
      SmallFile f(dir.str() + "/P" + std::to_string(n++), 3);
      f.fd.fd_modulus = 1;
      for (unsigned i = 0; i < 50; ++i)
        ASSERT_EQ(write_record(f.fd, "R" + std::to_string(i), record_for(i)), 0);
      auto &replays = velmora::locking::warm_replays();
      replays.clear();
      DBtest = c.point;
      EXPECT_EQ(under_header_latch(f.fd, c.change), 1);
      EXPECT_EQ(DBtest, 0);
      ASSERT_EQ(replays.size(), 1u);
      EXPECT_EQ(static_cast<unsigned char>(replays[0][0]), c.kind);
      EXPECT_EQ(DBlatchcnt, 0);
    }
  });
}

// The overflow space of one split or merge: a buffer given up is handed out
// again first (and not counted as taken), new buffers are numbered past the
// end and written only by the extension, given-up buffers go on the free
// chain last first, and an operation that took and gave up nothing writes
// nothing.
TEST(SplitSpace, HandOutExtendAndGiveBack) {
  in_engine([] {
    TempDir dir;
    SmallFile f(dir.str() + "/O", 1);
    const std::int64_t G = f.spec.group_size();
    const std::string over = f.path + "/OVER.30";
    const auto f5 = velmora::storage::header_field(f.spec.effective_layout(), 5);
    auto head = [&] { return load_le32(read_file_range(over, f5->offset, 4).data()); };
    const auto E = static_cast<std::int64_t>(std::filesystem::file_size(over));
    const auto before = read_file_range(over, 0, static_cast<std::size_t>(E));
    DBsminit();
    DBsmputfree(&f.fd);
    EXPECT_EQ(read_file_range(over, 0, static_cast<std::size_t>(E)), before)
        << "nothing taken, nothing written";

    // Past the end: E, E + G, E + 2G, written only by the extension.
    DBsminit();
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E));
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E + G));
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E + 2 * G));
    EXPECT_EQ(std::filesystem::file_size(over), static_cast<std::uintmax_t>(E));
    EXPECT_EQ(velmora::storage::split_space().taken.size(), 3u);
    // One given up is handed out again first, not counted as taken.
    DBsmrelease(static_cast<std::uint64_t>(E + G));
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E + G));
    EXPECT_EQ(velmora::storage::split_space().taken.size(), 3u);
    EXPECT_EQ(DBsmextend(&f.fd), 1);
    EXPECT_EQ(std::filesystem::file_size(over), static_cast<std::uintmax_t>(E + 3 * G));
    EXPECT_EQ(read_file_range(over, E, static_cast<std::size_t>(3 * G)),
              std::vector<unsigned char>(static_cast<std::size_t>(3 * G), 0));

    // Given up in the order P, Q, R: P ends as the head, P -> Q -> R -> old head.
    const std::uint32_t old_head = head();
    DBsmrelease(static_cast<std::uint64_t>(E));
    DBsmrelease(static_cast<std::uint64_t>(E + G));
    DBsmrelease(static_cast<std::uint64_t>(E + 2 * G));
    DBsmputfree(&f.fd);
    EXPECT_EQ(head(), static_cast<std::uint32_t>(E));
    const auto l = velmora::storage::ItemLayout::of(f.spec.effective_layout());
    auto link = [&](std::int64_t at) { return load_le32(read_file_range(over, at, 4).data()); };
    EXPECT_EQ(link(E), static_cast<std::uint32_t>(E + G));
    EXPECT_EQ(link(E + G), static_cast<std::uint32_t>(E + 2 * G));
    EXPECT_EQ(link(E + 2 * G), old_head);
    const auto hdr = read_file_range(over, E, 40);
    EXPECT_TRUE(velmora::storage::item_flags(hdr.data(), l) & velmora::storage::flag_bit(DBF_FREE));
    EXPECT_EQ(load_le32(hdr.data() + 4), 0u) << "word 2 of a free buffer is 0";

    // The free chain comes before the end; an end off a group boundary gives nothing.
    DBsminit();
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E));
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E + G));
    EXPECT_EQ(DBsmgetover(&f.fd), static_cast<std::uint64_t>(E + 2 * G));
    std::filesystem::resize_file(over, static_cast<std::uintmax_t>(E + 3 * G + 100));
    EXPECT_EQ(DBsmgetover(&f.fd), 0u) << "an end off a group boundary";
  });
}
