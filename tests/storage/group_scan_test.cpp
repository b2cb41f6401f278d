// The group scan of hashed and dynamic files: whole files of every layout
// returned record for record, splits during a scan (in process at chosen
// moments, and from another process writing while the scan runs), stops
// at group boundaries, a busy group with the no-wait flag, mark mode, a
// damaged group, and the close of a descriptor that is being scanned.
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "chain_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/dbsearch.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/overflow.h"

extern "C" int Icritical;

using namespace velmora::test;

namespace {

std::string str(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// A scan's yield: how often each ID came back, with its data.
struct Yield {
  std::map<std::string, int> times;
  std::map<std::string, std::string> data;
  void add(const STR &id, const STR &rec) {
    ++times[str(id)];
    data[str(id)] = str(rec);
  }
};

// Runs a whole scan on the handle: the starting call, then next until the
// end. Returns the result that ended it.
int scan_all(fdesc &fd, DBscanhandle *h, Yield &y, int flags = 0) {
  STR id, rec;
  int r = DBgrpscan(&fd, &id, &rec, flags, 0, nullptr, h);
  while (r == 0) {
    y.add(id, rec);
    r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, flags, 0, nullptr, h);
  }
  return r;
}

std::int64_t scans_in_progress(fdesc &fd) {
  return get_t30info(&fd, fd.fd_t30info, T30_SCANS, nullptr);
}

std::int64_t modulus_of(fdesc &fd) {
  return get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr);
}

// Record data of n bytes for record i, some ending in 0xFF bytes.
std::string data_for(unsigned i, std::size_t n) {
  std::string s(n, static_cast<char>('a' + i % 26));
  if (i % 5 == 0 && n >= 2) s[n - 1] = s[n - 2] = '\xFF';
  return s;
}

void expect_idle(fdesc &fd, const DBscanhandle &h) {
  EXPECT_EQ(h.sh_fd, nullptr);
  EXPECT_EQ(h.sh_blockbuf, nullptr);
  EXPECT_EQ(fd.fd_replflags & FDR_GROUPSCAN, 0u);
  EXPECT_EQ(DBlatchcnt, 0);
  EXPECT_EQ(Icritical, 0);
  if (fd.fd_type == 30) {
    EXPECT_EQ(scans_in_progress(fd), 0);
  }
}

} // namespace

// Every record of hashed and dynamic files of each layout comes back once
// with its data (large records through their overflow buffers, trailing
// 0xFF bytes kept as written); an empty file answers -3 at once; a scan
// counts itself in the dynamic file's scan count while it runs and leaves
// nothing held when it ends.
TEST(GroupScan, WholeFilesOfEveryKindAndLayout) {
  in_engine([] {
    allow_marks_in_ids(); // the random ids hold marks
    TempDir dir;
    struct Case {
      int type, layout;
      std::int64_t modulus;
      int separation;
    } cases[] = {{2, 1, 7, 2}, {18, 3, 3, 4}, {3, 5, 5, 1}, {30, 1, 1, 2}, {30, 3, 1, 4}, {30, 5, 1, 1}};
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " layout " + std::to_string(c.layout));
      HashedFileSpec spec;
      spec.type = c.type;
      spec.layout = c.layout;
      spec.modulus = c.modulus;
      spec.separation = c.separation;
      const std::string path = dir.str() + "/F" + std::to_string(n++);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      DBscanhandle h{};
      Yield empty;
      EXPECT_EQ(scan_all(fd, &h, empty), DBGS_EMPTY);
      EXPECT_TRUE(empty.times.empty());
      expect_idle(fd, h);

      std::map<std::string, std::string> model;
      std::mt19937 gen(7);
      for (unsigned i = 0; i < 600; ++i) {
        // Mostly small records, every 23rd larger than a group.
        const std::size_t len = i % 23 == 0 ? 3000 + gen() % 5000 : gen() % 120;
        const std::string k = key_with_marks(i);
        model[k] = data_for(i, len);
        ASSERT_EQ(write_record(fd, k, model[k]), 0) << i;
      }
      STR id, rec;
      ASSERT_EQ(DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h), 0);
      Yield y;
      y.add(id, rec);
      EXPECT_NE(fd.fd_replflags & FDR_GROUPSCAN, 0u);
      if (c.type == 30) {
        EXPECT_EQ(scans_in_progress(fd), 1);
      }
      int r;
      while ((r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h)) == 0)
        y.add(id, rec);
      EXPECT_EQ(r, DBGS_EOF);
      EXPECT_EQ(y.data, model);
      for (const auto &[k, t] : y.times)
        EXPECT_EQ(t, 1) << k;
      expect_idle(fd, h);
      close_fd(fd);
    }
  });
}

// Splits made while a dynamic file is scanned: after group 0 has been
// returned it splits into group 4, and then the file grows by a whole
// round (base 4 to 8) and beyond, group 1 splitting into 5 and then 9
// before the scan reaches group 1. Every record comes back exactly once:
// the new groups that hold records already returned give nothing, those
// holding records not yet returned give them.
TEST(GroupScan, SplitsDuringTheScanReturnEachRecordOnce) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 4; // base 4, nothing split yet
    spec.split_load = 100000;
    spec.merge_load = 0;
    const std::string path = dir.str() + "/D";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    std::set<std::string> model;
    for (unsigned i = 0; i < 800; ++i) {
      model.insert("R" + std::to_string(i));
      ASSERT_EQ(write_record(fd, "R" + std::to_string(i), "value " + std::to_string(i)), 0);
    }
    ASSERT_EQ(modulus_of(fd), 4);
    // Group boundaries are reported, so the splits can run between groups.
    fd.fd_replflags |= FDR_GROUPSTOP;
    DBscanhandle h{};
    STR id, rec;
    Yield y;
    int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h);
    int boundaries = 0;
    std::size_t from_group0 = 0;
    for (;;) {
      if (r == 0) {
        EXPECT_EQ(str(rec), "value " + str(id).substr(1));
        y.add(id, rec);
      } else if (r == DBGS_GROUPEND) {
        EXPECT_EQ(DBlatchcnt, 0) << "no latch is held at a group boundary";
        if (++boundaries == 1) {
          from_group0 = y.times.size();
          ASSERT_EQ(under_header_latch(fd, DBsplit30), 0); // 0 -> 4
          ASSERT_EQ(modulus_of(fd), 5);
        } else if (boundaries == 2) {
          // Group 4, all of whose records came from group 0, gave none.
          EXPECT_EQ(y.times.size(), from_group0);
          EXPECT_GT(from_group0, 0u);
          for (int i = 0; i < 5; ++i)
            ASSERT_EQ(under_header_latch(fd, DBsplit30), 0); // 1..3 -> 5..7, then 0 -> 8, 1 -> 9
          ASSERT_EQ(modulus_of(fd), 10);
        }
      } else {
        break;
      }
      r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h);
    }
    EXPECT_EQ(r, DBGS_EOF);
    std::set<std::string> got;
    for (const auto &[k, t] : y.times) {
      EXPECT_EQ(t, 1) << k << " returned more than once";
      got.insert(k);
    }
    EXPECT_EQ(got, model);
    fd.fd_replflags &= ~FDR_GROUPSTOP;
    expect_idle(fd, h);
    close_fd(fd);
  });
}

// Another process writes into a dynamic file while it is scanned, forcing
// split after split: every record that existed before the scan comes back
// exactly once, and no record twice.
TEST(GroupScan, ConcurrentSplitsFromAnotherProcess) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/C";
    HashedFileSpec spec = write_one_group_dynamic(path);
    (void)spec;
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    constexpr unsigned kBefore = 3000;
    for (unsigned i = 0; i < kBefore; ++i)
      ASSERT_EQ(write_record(fd, "OLD" + std::to_string(i), data_for(i, 40 + i % 60)), 0);
    const std::int64_t modulus_before = modulus_of(fd);

    Pipe go, done;
    const pid_t child = start_child([&] {
      return as_process([&] {
        fdesc c{};
        int st = 0;
        if (!open_path(c, path, &st)) return 1;
        if (go.recv() != 1) return 2;
        for (unsigned i = 0; i < 6000; ++i)
          if (write_record(c, "NEW" + std::to_string(i), std::string(60, 'n')) != 0) return 3;
        done.send(1);
        close_fd(c);
        return 0;
      });
    });
    DBscanhandle h{};
    STR id, rec;
    Yield y;
    int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h);
    go.send(1);
    unsigned n = 0;
    while (r == 0) {
      y.add(id, rec);
      if (++n % 2 == 0) usleep(200); // a slow reader: the writer gets ahead
      r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h);
    }
    EXPECT_EQ(r, DBGS_EOF);
    EXPECT_GT(modulus_of(fd), modulus_before) << "the writer split groups during the scan";
    EXPECT_EQ(done.recv(), 1);
    EXPECT_EQ(wait_exit(child), 0);
    for (unsigned i = 0; i < kBefore; ++i) {
      const std::string k = "OLD" + std::to_string(i);
      ASSERT_EQ(y.times[k], 1) << k;
      EXPECT_EQ(y.data[k], data_for(i, 40 + i % 60));
    }
    for (const auto &[k, t] : y.times)
      EXPECT_EQ(t, 1) << k;
    expect_idle(fd, h);
    close_fd(fd);
  });
}

// -4 returns the records of the group it is in and stops at the next
// group's boundary with -2 (the next group's offset in fd_lastblk, no latch
// held); -3 resumes there. Every record comes back once, with one stop per
// group after the first, empty groups included; the end on -3 is -3.
TEST(GroupScan, StopsAtGroupBoundaries) {
  in_engine([] {
    TempDir dir;
    for (const int type : {2, 30}) {
      SCOPED_TRACE(type);
      HashedFileSpec spec;
      spec.type = type;
      spec.modulus = type == 30 ? 6 : 11;
      spec.split_load = 100000;
      spec.merge_load = 0;
      const std::string path = dir.str() + "/B" + std::to_string(type);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      for (unsigned i = 0; i < 7; ++i) // fewer records than groups: some are empty
        ASSERT_EQ(write_record(fd, "K" + std::to_string(i), "v" + std::to_string(i)), 0);
      DBscanhandle h{};
      STR id, rec;
      Yield y;
      int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h);
      const std::int64_t first_group = h.sh_counter; // earlier empty groups pass without a stop
      int stops = 0, last = 0;
      std::set<std::int64_t> offsets;
      while (r == 0 || r == DBGS_BOUNDARY) {
        if (r == 0) {
          y.add(id, rec);
          r = DBgrpscan(DBGS_OP(DBGS_STOPNEXT), &id, &rec, 0, 0, nullptr, &h);
          last = DBGS_STOPNEXT;
        } else {
          ++stops;
          EXPECT_EQ(DBlatchcnt, 0);
          EXPECT_EQ((fd.fd_lastblk - fd.fd_datastart) % fd.fd_grpsize, 0);
          EXPECT_TRUE(offsets.insert(fd.fd_lastblk).second) << "each boundary once";
          r = DBgrpscan(DBGS_OP(DBGS_RESUME), &id, &rec, 0, 0, nullptr, &h);
          last = DBGS_RESUME;
        }
      }
      EXPECT_EQ(r, last == DBGS_RESUME ? DBGS_EMPTY : DBGS_EOF);
      EXPECT_EQ(y.times.size(), 7u);
      for (const auto &[k, t] : y.times)
        EXPECT_EQ(t, 1) << k;
      EXPECT_EQ(stops, spec.modulus - 1 - first_group);
      expect_idle(fd, h);
      close_fd(fd);
    }
  });
}

// With the no-wait flag a group whose latch another process holds gives -7
// (warning 950260 unless the quiet flag is set), and the next call tries
// the same group again; once it is free the scan goes on and misses
// nothing.
TEST(GroupScan, BusyGroupWithoutWaiting) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 3;
    const std::string path = dir.str() + "/H";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (unsigned i = 0; i < 60; ++i)
      ASSERT_EQ(write_record(fd, "K" + std::to_string(i), "v"), 0);
    const std::int64_t group1 = fd.fd_datastart + fd.fd_grpsize;
    Pipe held, release;
    const pid_t child = start_child([&] {
      return as_process([&] {
        fdesc c{};
        int st = 0;
        if (!open_path(c, path, &st)) return 1;
        if (DBrsemp(&c, group1, nulstr, LK_EXCL, LK_WAIT) != 0) return 2;
        held.send(1);
        release.recv();
        DBrsemv(&c, group1, nulstr, LK_EXCL);
        close_fd(c);
        return 0;
      });
    });
    ASSERT_EQ(held.recv(), 1);
    fd.fd_scanlatch = LK_EXCL;
    fd.fd_replflags |= FDR_NOLATCHWAIT;
    DBscanhandle h{};
    STR id, rec;
    Yield y;
    int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h);
    while (r == 0) {
      y.add(id, rec);
      r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h);
    }
    EXPECT_EQ(r, DBGS_BUSY);
    EXPECT_EQ(last_msgno(), 950260);
    const std::size_t from_group0 = y.times.size();
    fd.fd_replflags |= FDR_QUIETLATCH;
    warning(KQMSG_HANDLE_NOT_READY); // any other message, to see that none follows
    EXPECT_EQ(DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h), DBGS_BUSY);
    EXPECT_EQ(last_msgno(), KQMSG_HANDLE_NOT_READY);
    EXPECT_EQ(y.times.size(), from_group0);
    release.send(1);
    EXPECT_EQ(wait_exit(child), 0);
    while ((r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h)) == 0)
      y.add(id, rec);
    EXPECT_EQ(r, DBGS_EOF);
    EXPECT_EQ(y.times.size(), 60u);
    for (const auto &[k, t] : y.times)
      EXPECT_EQ(t, 1) << k;
    fd.fd_replflags &= ~(FDR_NOLATCHWAIT | FDR_QUIETLATCH);
    expect_idle(fd, h);
    close_fd(fd);
  });
}

// Mark mode counts every record it meets, clears deletion marks (noting
// 0x8000 unless asked not to), and keeps the two-bit marks: with 0x04 only
// records marked 3 are returned and each is marked 2, with 0x02 those
// marked 2 or 3 and each is marked 1, so a second such walk returns none,
// while the count still covers them all. The marks are written back to the
// file, where the next walk finds them.
TEST(GroupScan, MarkModeCountsClearsAndMarks) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 2;
    const std::string path = dir.str() + "/M";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (unsigned i = 0; i < 41; ++i)
      ASSERT_EQ(write_record(fd, "K" + std::to_string(i), "v" + std::to_string(i)), 0);
    ASSERT_EQ(DBdelete(&fd, key("K40"), 0), 0); // marks its group as having had a delete
    struct Walk {
      int flags;
      std::size_t returned;
    } walks[] = {
        {DBGS_MARK | DBGS_MARK_TWO | DBGS_MARK_KEEPDEL, 40}, // written records carry mark 3; now 2
        {DBGS_MARK | DBGS_MARK_TWO, 0},                      // none is marked 3 any more
        {DBGS_MARK | DBGS_MARK_ONE, 40},                     // marks 2 pass; now 1
        {DBGS_MARK | DBGS_MARK_ONE, 0},
        {DBGS_MARK | DBGS_MARK_NOSET, 40}, // no choice: all, marks kept
        {DBGS_MARK | DBGS_MARK_ONE | DBGS_MARK_NOSET, 0},
    };
    for (const Walk &w : walks) {
      SCOPED_TRACE(w.flags);
      DBscanhandle h{};
      STR id, rec;
      int counter = 0, notes = 0;
      std::size_t returned = 0;
      int r = DBgrpscan(&fd, &id, &rec, w.flags, 0, &counter, &h);
      while (r >= 0) {
        notes |= r;
        ++returned;
        EXPECT_EQ(str(rec), "v" + str(id).substr(1));
        r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, w.flags, 0, &counter, &h);
      }
      EXPECT_EQ(returned, w.returned);
      EXPECT_EQ(r, w.returned == 0 ? DBGS_EMPTY : DBGS_EOF);
      EXPECT_EQ(counter, 40);
      EXPECT_EQ(notes & DBGS_M_CLEARED, 0) << "the first walk clears the deletion mark without a note";
      expect_idle(fd, h);
    }
    // A deletion mark cleared without 0x01 is noted.
    ASSERT_EQ(DBdelete(&fd, key("K39"), 0), 0);
    DBscanhandle h{};
    STR id, rec;
    int counter = 0, notes = 0;
    for (int r = DBgrpscan(&fd, &id, &rec, DBGS_MARK, 0, &counter, &h); r >= 0;
         r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, DBGS_MARK, 0, &counter, &h))
      notes |= r;
    EXPECT_NE(notes & DBGS_M_CLEARED, 0);
    EXPECT_EQ(counter, 39);
    expect_idle(fd, h);

    // A walk ended early keeps the mark it set on the record in hand.
    ASSERT_EQ(write_record(fd, "NEW", "vEW"), 0); // the only record marked 3
    ASSERT_EQ(DBgrpscan(&fd, &id, &rec, DBGS_MARK | DBGS_MARK_TWO, 0, &counter, &h), 0);
    EXPECT_EQ(str(id), "NEW");
    EXPECT_EQ(DBgrpscan(DBGS_OP(DBGS_END), &id, &rec, 0, 0, nullptr, &h), 1);
    EXPECT_EQ(DBgrpscan(&fd, &id, &rec, DBGS_MARK | DBGS_MARK_TWO | DBGS_MARK_NOSET, 0, &counter, &h),
              DBGS_EMPTY);
    expect_idle(fd, h);
    close_fd(fd);
  });
}

// A broken backward link: outside mark mode the scan is ended (latch and
// buffers released) before fatal error 40015; in mark mode it is noted
// (0x800) and every record is still returned.
TEST(GroupScan, BrokenBackwardLink) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 1;
    spec.layout = 3;
    const std::string path = dir.str() + "/X";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (const char *k : {"A", "B", "C"})
      ASSERT_EQ(write_record(fd, k, std::string("data of ") + k), 0);
    // The second item's backward-link word, one bit flipped.
    const auto group = read_file_range(path, fd.fd_datastart, 8);
    const std::int64_t second = velmora::storage::load_le32(group.data());
    auto word = read_file_range(path, second + 4, 4);
    word[0] ^= 0x10;
    patch_file(path, second + 4, word);

    Warnmode = 1;
    DBscanhandle h{};
    STR id, rec;
    const int fatal_no = velmora::catch_fatal(LAYER_VERB, [&] {
      for (int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h); r == 0;
           r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h)) {
      }
    });
    EXPECT_EQ(fatal_no, KQMSG_BAD_STRUCTURE);
    expect_idle(fd, h);

    int counter = 0, notes = 0, returned = 0;
    for (int r = DBgrpscan(&fd, &id, &rec, DBGS_MARK | DBGS_MARK_NOSET, 0, &counter, &h); r >= 0;
         r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, DBGS_MARK | DBGS_MARK_NOSET, 0, &counter, &h)) {
      notes |= r;
      ++returned;
    }
    EXPECT_NE(notes & DBGS_M_BADLINK, 0);
    EXPECT_EQ(returned, 3);
    expect_idle(fd, h);
    close_fd(fd);
  });
}

// Closing a descriptor that the default handle is scanning ends that scan:
// its latch and the dynamic file's scan count are given back.
TEST(GroupScan, CloseEndsTheDefaultScan) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/Z";
    write_one_group_dynamic(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (unsigned i = 0; i < 50; ++i)
      ASSERT_EQ(write_record(fd, "K" + std::to_string(i), "v"), 0);
    fdesc other{};
    ASSERT_EQ(open_path(other, path, &status), 1);
    STR id, rec;
    ASSERT_EQ(DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(SHd_global.sh_fd, &fd);
    EXPECT_EQ(scans_in_progress(other), 1);
    EXPECT_GT(DBlatchcnt, 0);
    DBclose(&fd);
    EXPECT_EQ(SHd_global.sh_fd, nullptr);
    EXPECT_EQ(scans_in_progress(other), 0);
    EXPECT_EQ(DBlatchcnt, 0);
    close_fd(other);
  });
}

// Going back within a group: -2 re-reads the current group and returns
// only the records not yet returned from it (all of them again when a
// hashed file keeps no ID list); -6 drops the latch, and -5 with the
// restart flag set starts the group again from its first record (and
// clears the flag).
TEST(GroupScan, RereadDropAndRestart) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 1;
    const std::string path = dir.str() + "/R";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (unsigned i = 0; i < 10; ++i)
      ASSERT_EQ(write_record(fd, "K" + std::to_string(i), "v"), 0);
    struct Case {
      const char *name;
      int flags;
      bool drop_and_restart; // else -2
      std::size_t total;     // records returned in all
    } cases[] = {
        {"re-read skips what was returned", 0, false, 10},
        {"re-read without an ID list returns all again", DBGS_NOIDLIST, false, 13},
        {"a restart after a drop begins the group again", 0, true, 13},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DBscanhandle h{};
      STR id, rec;
      std::size_t total = 0;
      std::set<std::string> distinct;
      int r = DBgrpscan(&fd, &id, &rec, c.flags, 0, nullptr, &h);
      for (int n = 1; r == 0; ++n) {
        ++total;
        distinct.insert(str(id));
        if (n == 3) {
          if (c.drop_and_restart) {
            EXPECT_EQ(DBgrpscan(DBGS_OP(DBGS_DROP), &id, &rec, c.flags, 0, nullptr, &h), 0);
            EXPECT_EQ(DBlatchcnt, 0);
            fd.fd_replflags |= FDR_SCANRESTART;
            r = DBgrpscan(DBGS_OP(DBGS_CONTINUE), &id, &rec, c.flags, 0, nullptr, &h);
            EXPECT_EQ(fd.fd_replflags & FDR_SCANRESTART, 0u);
            continue;
          }
          EXPECT_EQ(DBgrpscan(DBGS_OP(DBGS_REREAD), &id, &rec, c.flags, 0, nullptr, &h), 0);
          EXPECT_EQ(id.length, 0);
        }
        r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, c.flags, 0, nullptr, &h);
      }
      EXPECT_EQ(r, DBGS_EOF);
      EXPECT_EQ(total, c.total);
      EXPECT_EQ(distinct.size(), 10u);
      expect_idle(fd, h);
    }
    close_fd(fd);
  });
}

// Records in every stored form come back from a scan as the read gives
// them: trailing 0xFF bytes dropped or kept (flag 4), pad counts of each
// form removed, large records through their overflow buffers (none of the
// data in the item, a pad recorded in the last buffer), in hashed and
// dynamic files of each layout.
TEST(GroupScan, StoredFormsComeBackAsTheReadGivesThem) {
  in_engine([&] {
    TempDir dir;
    std::mt19937 gen(5);
    auto bytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char &ch : s)
        ch = static_cast<char>(gen() & 0xFF);
      return s;
    };
    int n = 0;
    for (const StoredLayout &lay : kStoredLayouts) {
      SCOPED_TRACE(lay.name);
      const HashedFileSpec spec = small_groups_spec(lay);
      const int per = spec.group_size() - velmora::storage::item_header_size(spec.effective_layout());
      const std::string path = dir.str() + "/S" + std::to_string(n++);
      RecordFileWriter w(path, spec);
      std::map<std::string, std::string> expect;
      const std::uint32_t f4 = 1u << 20, f5 = 1u << 21;
      struct Plain {
        const char *key;
        std::string stored, read;
        std::uint32_t flags;
      } plains[] = {
          {"slack", std::string("delta\xFF\xFF", 7), "delta", 0},
          {"counted", std::string("eps\xFF", 4), std::string("eps\xFF", 4), f4},
          {"pad1", "one" + pad_bytes(5, 1), "one", f4 | f5},
          {"pad2big", "two" + pad_bytes(300, 2), "two", f4 | f5},
          {"pad4", "four" + pad_bytes(12, 4), "four", f4 | f5},
          {"empty", "", "", 0},
      };
      for (const Plain &p : plains) {
        w.add(p.key, p.stored, p.flags);
        expect[p.key] = p.read;
      }
      for (int k = 0; k < 40; ++k) {
        const std::string v = bytes(60 + static_cast<std::size_t>(k)) + "x";
        w.add("many" + std::to_string(k), v);
        expect["many" + std::to_string(k)] = v;
      }
      const std::string big = bytes(static_cast<std::size_t>(per) * 4 + 123);
      w.add_large("large", big);
      expect["large"] = big;
      const std::string whole = bytes(static_cast<std::size_t>(per) * 3); // nothing in the item
      w.add_large("whole", whole);
      expect["whole"] = whole;
      const std::string padded = bytes(static_cast<std::size_t>(per) * 2 + 5) + "\xFF\xFF";
      w.add_large("largepad", padded, 4);
      expect["largepad"] = padded;
      w.write();

      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status;
      DBscanhandle h{};
      Yield y;
      EXPECT_EQ(scan_all(fd, &h, y), DBGS_EOF);
      for (const auto &[k, v] : expect) {
        EXPECT_EQ(y.times[k], 1) << k;
        EXPECT_TRUE(y.data[k] == v) << k << ": the bytes differ";
        EXPECT_TRUE(read_record(fd, k, &status) == y.data[k]) << k;
      }
      EXPECT_EQ(y.times.size(), expect.size());
      expect_idle(fd, h);
      close_fd(fd);
    }
  });
}

// A dynamic file's "DATA.30" and "OVER.30" offsets repeat each other's
// numbers, so an overflow block whose last link leads back to itself
// passes every backward-link check. The scan finds the circle within a few
// rounds and ends with fatal error 40015 instead of walking it for ever.
TEST(GroupScan, CircularBlockChainEnds) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    spec.layout = 3;
    spec.modulus = 1;
    spec.separation = 2;
    const std::string path = dir.str() + "/L";
    RecordFileWriter w(path, spec);
    for (int k = 0; k < 12; ++k) // the primary block and one overflow block
      w.add("K" + std::to_string(k), std::string(90, 'r'));
    w.write();
    // The overflow block lies at the same offset in "OVER.30" as the group
    // in "DATA.30"; its last item's link is turned back to that offset.
    const std::int64_t X = spec.data_start();
    ASSERT_EQ(overflow_offset(spec, 0), X);
    const std::int64_t G = spec.group_size();
    auto block = read_file_range(path + "/OVER.30", X, static_cast<std::size_t>(G));
    std::int64_t at = 0;
    for (;;) {
      const std::int64_t link = velmora::storage::load_le32(block.data() + at);
      const std::uint32_t flags = velmora::storage::load_le32(block.data() + at + 8);
      const bool leaves = (flags & (1u << 29)) || !(link > X + at && link < X + G);
      if (link == 0 || leaves) break;
      at = link - X;
    }
    velmora::storage::store_le32(block.data() + at, static_cast<std::uint32_t>(X));
    velmora::storage::store_le32(block.data() + at + 8,
                                 velmora::storage::load_le32(block.data() + at + 8) | (1u << 29));
    patch_file(path + "/OVER.30", X, block);

    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    DBscanhandle h{};
    int returned = 0;
    const int fatal_no = velmora::catch_fatal(LAYER_VERB, [&] {
      STR id, rec;
      for (int r = DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h); r == 0 && returned < 1000;
           r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h))
        ++returned;
    });
    EXPECT_EQ(fatal_no, KQMSG_BAD_STRUCTURE);
    EXPECT_LT(returned, 3 * 12) << "found within a few rounds of the circle";
    expect_idle(fd, h);
    close_fd(fd);
  });
}
