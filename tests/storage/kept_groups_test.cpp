// Group blocks a descriptor keeps between reads: a keyed read and a group
// scan see every write made since the block was kept, by this process or
// another, through splits and merges of a dynamic file and inside a
// transaction; a write that moves no change count is the only one a kept
// block hides.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../../storage/group_cache.h"
#include "chain_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "velmora/dbhash.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/change_counts.h"
#include "velmora/dbclose.h"
#include "velmora/kqlock.h"
#include "velmora/locked_read_status.h"
#include "velmora/tx.h"

using namespace velmora::test;

namespace {

std::string str(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

std::string value(const std::string &k, int round) {
  return "value " + std::to_string(round) + " of " + k + std::string(static_cast<std::size_t>(round * 7 % 50), 'x');
}

// Writes records K0 .. K(n-1), round r, through the descriptor.
void write_round(fdesc &fd, int n, int round) {
  for (int i = 0; i < n; ++i) {
    const std::string k = "K" + std::to_string(i);
    ASSERT_EQ(write_record(fd, k, value(k, round)), 0) << k;
  }
}

// Every record K0 .. K(n-1) reads back with round r's value.
void expect_round(fdesc &fd, int n, int round) {
  int status = 0;
  for (int i = 0; i < n; ++i) {
    const std::string k = "K" + std::to_string(i);
    ASSERT_EQ(read_record(fd, k, &status), value(k, round)) << k << " round " << round;
  }
}

struct Kind {
  const char *name;
  int type;
};
const Kind kKinds[] = {{"hashed", 2}, {"hashed layout 5", 18}, {"dynamic", 30}};

HashedFileSpec spec_of(const Kind &kind) {
  HashedFileSpec spec;
  spec.type = kind.type;
  if (kind.type == 18) spec.revision = 0x20C;
  spec.modulus = 7;
  spec.separation = 2;
  return spec;
}

// A hashed file of one 1 KB group holding the record A "apple".
HashedFileSpec apple_file(const std::string &path) {
  HashedFileSpec spec;
  spec.type = 2;
  spec.modulus = 1;
  spec.separation = 2;
  RecordFileWriter w(path, spec);
  w.add("A", "apple");
  w.write();
  return spec;
}

} // namespace

// Writes and reads `mine` records here (the second read served from kept
// blocks), lets another process rewrite `theirs` records and then delete the
// even ones, and checks this process reads every change.
void expect_other_process_changes_seen(fdesc &fd, const std::string &path, int mine, int theirs) {
  int status = 0;
  write_round(fd, mine, 1);
  expect_round(fd, mine, 1);
  expect_round(fd, mine, 1); // served from the kept blocks
  ASSERT_TRUE(velmora::storage::keeps_groups(&fd));
  ASSERT_EQ(in_other_process(path,
                             [theirs](fdesc &f) {
                               write_round(f, theirs, 2);
                               return 0;
                             }),
            0);
  expect_round(fd, theirs, 2);
  ASSERT_EQ(in_other_process(path,
                             [theirs](fdesc &f) {
                               for (int i = 0; i < theirs; i += 2)
                                 if (DBdelete(&f, key("K" + std::to_string(i)), 0) != 0) return 3;
                               return 0;
                             }),
            0);
  for (int i = 0; i < theirs; ++i) {
    const std::string k = "K" + std::to_string(i);
    const std::string got = read_record(fd, k, &status);
    if (i % 2 == 0) {
      EXPECT_NE(status, 0) << k << " was deleted";
    } else {
      EXPECT_EQ(got, value(k, 2)) << k;
    }
  }
}

// Records read (and so kept) in one process, rewritten and added to by
// another, read back with the other's values; then deleted by the other
// and found gone.
TEST(KeptGroups, AReadSeesWhatAnotherProcessWroteToTheSameGroup) {
  in_engine([] {
    ASSERT_NE(DBchangecounts, nullptr);
    TempDir dir;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/" + std::to_string(kind.type);
      { RecordFileWriter(path, spec_of(kind)).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      expect_other_process_changes_seen(fd, path, 40, 60);
      close_fd(fd);
    }
  });
}

// Records of one group that runs on into overflow blocks, with IDs of
// every length from 1 to 20 bytes that are alike but for one middle byte,
// read twice (the second time through the kept first block): each reads
// back as written, the first block's records also after the overflow
// blocks' were read, and an ID alike but for its middle byte finds none.
TEST(KeptGroups, AGroupRunningIntoOverflowBlocksReadsEveryRecordTwice) {
  in_engine([] {
    TempDir dir;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/O" + std::to_string(kind.type);
      HashedFileSpec spec = spec_of(kind);
      spec.modulus = 1;
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      auto id_of = [](int n, char middle) {
        std::string id(static_cast<std::size_t>(n), 'm');
        id.front() = 'A';
        id.back() = 'Z';
        if (n >= 3) id[static_cast<std::size_t>(n / 2)] = middle;
        return id;
      };
      std::map<std::string, std::string> records;
      for (int n = 1; n <= 20; ++n)
        for (const char middle : {'m', 'n'})
          records[id_of(n, middle)] = "record " + id_of(n, middle) + std::string(80, 'v');
      for (const auto &[id, rec] : records)
        ASSERT_EQ(write_record(fd, id, rec), 0) << id;
      for (int pass = 0; pass < 2; ++pass)
        for (const auto &[id, rec] : records)
          EXPECT_EQ(read_record(fd, id, &status), rec) << id << " pass " << pass;
      for (int n = 3; n <= 20; ++n) {
        read_record(fd, id_of(n, 'o'), &status);
        EXPECT_NE(status, 0) << id_of(n, 'o');
      }
      close_fd(fd);
    }
  });
}

// A group whose chain of blocks is longer than a descriptor's kept slots,
// so that its later blocks share a slot with its first: every round of
// rewrites reads back through the descriptor that wrote it and through a
// fresh one.
TEST(KeptGroups, AGroupLongerThanTheKeptSlotsReadsBackAfterEveryRewrite) {
  in_engine([] {
    TempDir dir;
    constexpr int kRecords = 200;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/L" + std::to_string(kind.type);
      HashedFileSpec spec = spec_of(kind);
      spec.modulus = 1;
      spec.separation = 1;
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      for (int round = 1; round <= 3; ++round) {
        write_round(fd, kRecords, round);
        expect_round(fd, kRecords, round);
        fdesc fresh{};
        ASSERT_EQ(open_path(fresh, path, &status), 1);
        expect_round(fresh, kRecords, round);
        close_fd(fresh);
      }
      close_fd(fd);
    }
  });
}

// Writes to groups this process keeps, made after another process rewrote
// and added to those groups, start from the groups on the file: every
// record of the other process stays beside the ones written here, as this
// process and a third one read them.
TEST(KeptGroups, AWriteToAGroupAnotherProcessChangedKeepsTheOthersRecords) {
  in_engine([] {
    TempDir dir;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/" + std::to_string(kind.type);
      { RecordFileWriter(path, spec_of(kind)).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      write_round(fd, 20, 1);
      expect_round(fd, 20, 1); // every group kept
      ASSERT_EQ(in_other_process(path,
                                 [](fdesc &f) {
                                   write_round(f, 40, 2);
                                   return 0;
                                 }),
                0);
      auto rewritten = [](int i) { return i % 3 == 0; };
      for (int i = 0; i < 40; ++i)
        if (rewritten(i)) {
          const std::string k = "K" + std::to_string(i);
          ASSERT_EQ(write_record(fd, k, value(k, 3)), 0) << k;
        }
      auto expect_all = [&](fdesc &f) {
        int st = 0;
        for (int i = 0; i < 40; ++i) {
          const std::string k = "K" + std::to_string(i);
          EXPECT_EQ(read_record(f, k, &st), value(k, rewritten(i) ? 3 : 2)) << k;
        }
        return 0;
      };
      expect_all(fd);
      ASSERT_EQ(in_other_process(path, expect_all), 0);
      close_fd(fd);
    }
  });
}

// A dynamic file whose groups were read (and kept) before another process
// split them, rewriting every record, and then merged them back, deleting
// most records: each survivor reads back with its latest value, also when
// a merge moved it into a kept group, and no deleted one is found.
TEST(KeptGroups, ADynamicFileReadsRightAcrossSplitsAndMerges) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/D";
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 4;
    spec.separation = 2;
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    auto modulus = [&fd] { return get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr); };
    write_round(fd, 40, 1);
    expect_round(fd, 40, 1);
    const std::int64_t before = modulus();
    ASSERT_EQ(in_other_process(path,
                               [](fdesc &f) {
                                 write_round(f, 150, 2);
                                 return 0;
                               }),
              0);
    const std::int64_t grown = modulus();
    EXPECT_GT(grown, before) << "the file split";
    expect_round(fd, 150, 2);
    ASSERT_EQ(in_other_process(path,
                               [](fdesc &f) {
                                 for (int i = 40; i < 150; ++i)
                                   if (DBdelete(&f, key("K" + std::to_string(i)), 0) != 0) return 3;
                                 return 0;
                               }),
              0);
    EXPECT_LT(modulus(), grown) << "the file merged";
    expect_round(fd, 40, 2);
    for (int i = 40; i < 150; ++i) {
      read_record(fd, "K" + std::to_string(i), &status);
      EXPECT_NE(status, 0) << i;
    }
    close_fd(fd);
  });
}

// Inside a transaction a read sees the transaction's own writes, and after
// the commit every process reads the committed values, the committing one
// included; a write another process made during the transaction to a
// record the transaction only read is seen by the transaction's next read.
TEST(KeptGroups, ReadsInsideATransactionSeeItsWritesAndOthersCommittedOnes) {
  in_engine([] {
    TempDir dir;
    for (const Kind &kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const std::string path = dir.str() + "/T" + std::to_string(kind.type);
      { RecordFileWriter(path, spec_of(kind)).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      write_round(fd, 30, 1);
      expect_round(fd, 30, 1);
      ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
      expect_round(fd, 30, 1);
      write_round(fd, 10, 2);
      expect_round(fd, 10, 2);
      ASSERT_EQ(in_other_process(path,
                                 [](fdesc &f) {
                                   for (int i = 20; i < 30; ++i) {
                                     const std::string k = "K" + std::to_string(i);
                                     if (write_record(f, k, value(k, 4)) != 0) return 3;
                                   }
                                   return 0;
                                 }),
                0);
      for (int i = 20; i < 30; ++i) {
        const std::string k = "K" + std::to_string(i);
        EXPECT_EQ(read_record(fd, k, &status), value(k, 4)) << k;
      }
      ASSERT_EQ(TXcommit(TX_active), 0);
      expect_round(fd, 10, 2);
      ASSERT_EQ(in_other_process(path,
                                 [](fdesc &f) {
                                   expect_round(f, 10, 2);
                                   return 0;
                                 }),
                0);
      close_fd(fd);
    }
  });
}

// A group scan that reads groups ahead in one transfer returns, for every
// group it had not reached, what another process wrote there while the
// scan was paused: new values and added records.
TEST(KeptGroups, AScanSeesWritesToGroupsItReadAhead) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/S";
    HashedFileSpec spec;
    spec.type = 2;
    spec.modulus = 37; // read ahead in runs, the last one short
    spec.separation = 2;
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    write_round(fd, 300, 1);
    auto group_of = [&fd](const std::string &k) {
      return DBhash(&fd, velmora::storage::hash_routine(2)(static_cast<int>(k.size()),
                                                           reinterpret_cast<const unsigned char *>(k.data())));
    };
    DBscanhandle h{};
    STR id, rec;
    ASSERT_EQ(DBgrpscan(&fd, &id, &rec, 0, 0, nullptr, &h), 0);
    const std::int64_t first = group_of(str(id));
    std::map<std::string, std::string> seen{{str(id), str(rec)}};
    ASSERT_EQ(in_other_process(path,
                               [&](fdesc &f) {
                                 for (int i = 0; i < 340; ++i) {
                                   const std::string k = "K" + std::to_string(i);
                                   if (group_of(k) != first && write_record(f, k, value(k, 2)) != 0) return 3;
                                 }
                                 return 0;
                               }),
              0);
    int r = 0;
    while ((r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h)) == 0)
      EXPECT_TRUE(seen.emplace(str(id), str(rec)).second) << str(id) << " came back twice";
    EXPECT_EQ(r, DBGS_EOF);
    int in_first = 0;
    for (int i = 0; i < 340; ++i) {
      const std::string k = "K" + std::to_string(i);
      const bool old = group_of(k) == first;
      in_first += old ? 1 : 0;
      if (old && i >= 300) continue;
      ASSERT_EQ(seen.count(k), 1u) << k;
      EXPECT_EQ(seen[k], value(k, old ? 1 : 2)) << k;
    }
    EXPECT_GT(in_first, 0);
    EXPECT_EQ(DBlatchcnt, 0);
    close_fd(fd);
  });
}

// The kept copy is what the change counts say: a change of the file's
// bytes that moves no count is not seen while the block is kept, and a
// count moved over the block's offsets makes the next read go to the file.
TEST(KeptGroups, AKeptBlockIsReadAgainOnlyWhenItsChangeCountMoved) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/C";
    apple_file(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(read_record(fd, "A", &status), "apple");
    // "apple" becomes "apply" behind the file layer's back.
    std::int64_t at = 0;
    change_behind(path, "apple", 'y', &at);
    EXPECT_EQ(read_record(fd, "A", &status), "apple") << "the kept block is served";
    velmora::storage::note_file_write(at, 1);
    EXPECT_EQ(read_record(fd, "A", &status), "apply") << "a moved count sends the read to the file";
    close_fd(fd);
  });
}

// A write's bumps report what its keeping compares: the stamp of its bytes
// just before the bump and just after it, and this process's own tally of
// those counts after it; a write inside the header bumps and reports
// nothing.
TEST(KeptGroups, AWritesBumpsReportTheStampsAroundThem) {
  in_engine([] {
    ASSERT_NE(DBchangecounts, nullptr);
    const auto own_of = [](std::int64_t offset, std::int64_t size) {
      std::uint32_t sum = 0;
      for (std::int64_t s = offset >> velmora::kChangeSpanShift; s <= (offset + size - 1) >> velmora::kChangeSpanShift; ++s)
        sum += velmora::own_change_counts[static_cast<std::uint64_t>(s) % MS_CHANGE_COUNTS];
      return sum;
    };
    struct Case {
      const char *name;
      std::int64_t offset, size;
      std::uint32_t spans;
    };
    for (const Case &c : {Case{"inside one span", 8192, 2048, 1}, Case{"across two spans", 4096 + 3072, 2048, 2},
                          Case{"across three spans", 4096 + 2048, 8192, 3}, Case{"inside the header", 0, 512, 0}}) {
      for (int round = 0; round < 2; ++round) { // the second sees the first's bumps
        const std::uint32_t stamp = velmora::storage::block_stamp(c.offset, c.size);
        const std::uint32_t own = own_of(c.offset, c.size);
        const velmora::CountsSeen seen = velmora::note_file_write(c.offset, c.size);
        EXPECT_EQ(velmora::storage::block_stamp(c.offset, c.size), stamp + c.spans) << c.name;
        if (c.spans == 0) {
          EXPECT_EQ(seen.after, seen.before) << c.name;
          continue;
        }
        EXPECT_EQ(seen.before, stamp) << c.name;
        EXPECT_EQ(seen.after, stamp + c.spans) << c.name;
        EXPECT_EQ(seen.own, own + c.spans) << c.name;
        EXPECT_EQ(seen.own, own_of(c.offset, c.size)) << c.name;
      }
    }
  });
}

// A keyed read of a group the file ends inside reads the bytes that are
// there, the rest of the block cleared; with the group cut off altogether
// the read fails with the block read's warning.
TEST(KeptGroups, AReadOfAGroupTheFileEndsInsideReadsWhatIsThere) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/C";
    const HashedFileSpec spec = apple_file(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::int64_t group = spec.data_start();
    struct Cut {
      const char *name;
      std::int64_t keep; // bytes of the group left in the file
      const char *record;
      int status;
    };
    for (const Cut &cut : {Cut{"the group's first 100 bytes", 100, "apple", 0}, Cut{"no byte", 0, "", 7}}) {
      ASSERT_EQ(::truncate(path.c_str(), group + cut.keep), 0);
      velmora::storage::note_file_write(group, spec.group_size());
      EXPECT_EQ(read_record(fd, "A", &status), cut.record) << cut.name;
      EXPECT_EQ(status, cut.status) << cut.name;
      if (cut.status != 0) {
        EXPECT_EQ(velmora::last_message_number(), KQMSG_BLOCK_READ) << cut.name;
      }
    }
    close_fd(fd);
  });
}

// A group block a write puts on the file is kept as written: a change of
// the file's bytes behind it that moves no count is not seen, and a moved
// count makes the next read go to the file. A second write to the group
// reads the kept block and keeps both records.
TEST(KeptGroups, AWrittenBlockIsKeptAsWritten) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/W";
    const HashedFileSpec spec = apple_file(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(read_record(fd, "A", &status), "apple");
    ASSERT_EQ(write_record(fd, "A", "grape"), 0);
    ASSERT_EQ(write_record(fd, "B", "berry"), 0);
    std::string bytes(static_cast<std::size_t>(spec.group_size()), '\0');
    const int h = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(h, 0);
    ASSERT_EQ(::pread(h, bytes.data(), bytes.size(), spec.data_start()), static_cast<ssize_t>(bytes.size()));
    const std::size_t at = bytes.find("grape");
    ASSERT_NE(at, std::string::npos) << "the write reached the file";
    ASSERT_NE(bytes.find("berry"), std::string::npos) << "the second write kept the first one's record";
    ASSERT_EQ(::pwrite(h, "o", 1, spec.data_start() + static_cast<off_t>(at) + 4), 1);
    ::close(h);
    EXPECT_EQ(read_record(fd, "A", &status), "grape") << "the written block is served";
    velmora::storage::note_file_write(spec.data_start() + static_cast<std::int64_t>(at) + 4, 1);
    EXPECT_EQ(read_record(fd, "A", &status), "grapo") << "a moved count sends the read to the file";
    EXPECT_EQ(read_record(fd, "B", &status), "berry");
    close_fd(fd);
  });
}

// A B-tree file's nodes read (and so kept) in one process, then split,
// rewritten and emptied in part by another: every record reads back with
// the other's value, and no deleted one is found.
TEST(KeptGroups, ABtreeReadSeesWhatAnotherProcessWroteToItsNodes) {
  in_engine([] {
    ASSERT_NE(DBchangecounts, nullptr);
    TempDir dir;
    const std::string path = dir.str() + "/B";
    ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    expect_other_process_changes_seen(fd, path, 40, 400);
    close_fd(fd);
  });
}

// A locked read, and the status-only one, search the group where it is
// kept: each answers as the plain read does, for records of a group kept
// here, of one running into overflow blocks, after another process rewrote
// them and after it deleted some, and for an ID never written.
TEST(KeptGroups, ALockedReadAnswersAsThePlainReadOfTheSameGroup) {
  in_engine([] {
    TempDir dir;
    for (const Kind &kind : kKinds)
      for (const int modulus : {7, 1}) {
        SCOPED_TRACE(std::string(kind.name) + " modulus " + std::to_string(modulus));
        const std::string path = dir.str() + "/L" + std::to_string(kind.type) + "_" + std::to_string(modulus);
        HashedFileSpec spec = spec_of(kind);
        spec.modulus = modulus;
        { RecordFileWriter(path, spec).write(); }
        fdesc fd{};
        int status = 0;
        ASSERT_EQ(open_path(fd, path, &status), 1);
        constexpr int kRecords = 60;
        auto expect_same = [&](const char *when) {
          for (int i = 0; i <= kRecords; ++i) {
            const std::string k = i < kRecords ? "K" + std::to_string(i) : "NEVER";
            int plain_status = -1, locked_status = -1;
            const std::string plain = read_record(fd, k, &plain_status);
            STR r = DBReadLock(&fd, key(k), &locked_status, LK_READU | LK_READ, 0);
            const std::string locked(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
            KQfree(r.data);
            EXPECT_EQ(locked_status, plain_status) << k << " " << when;
            EXPECT_EQ(locked, plain) << k << " " << when;
            EXPECT_EQ(DBrelease(&fd, key(k)), 0) << k;
            EXPECT_EQ(DBReadLock_status(&fd, key(k), LK_READL | LK_READ, 0), plain_status) << k << " " << when;
            EXPECT_EQ(DBrelease(&fd, key(k)), 0) << k;
          }
        };
        write_round(fd, kRecords, 1);
        expect_same("as written");
        expect_same("from the kept blocks");
        ASSERT_EQ(in_other_process(path,
                                   [](fdesc &f) {
                                     write_round(f, kRecords, 2);
                                     for (int i = 0; i < kRecords; i += 3)
                                       if (DBdelete(&f, key("K" + std::to_string(i)), 0) != 0) return 3;
                                     return 0;
                                   }),
                  0);
        expect_same("after the other process's changes");
        status = -1;
        EXPECT_EQ(read_record(fd, "K1", &status), value("K1", 2));
        read_record(fd, "K3", &status);
        EXPECT_EQ(status, 1) << "K3 was deleted";
        close_fd(fd);
      }
  });
}
