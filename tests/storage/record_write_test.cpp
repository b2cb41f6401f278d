// Writing and deleting records in hashed and dynamic files: random writes,
// rewrites and deletes checked against a model after reopening, with a
// walker that checks every group, every data-buffer chain and the free
// chain; overflow buffers given back and taken again; the pad trailers;
// two processes writing one file at once.
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "chain_walk.h"
#include "open_read_support.h"
#include "velmora/atvar.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/log_capture.h"
#include "log_tap.h"
#include "../../sqlcatalog/row_check_entries.h"
#include "velmora/overflow.h"
#include "velmora/sqlinfo.h"

extern "C" int Icritical;

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

struct Layout {
  const char *name;
  int type;
  std::uint32_t revision;
  bool smallest_table = false; // two managed handles: every use may reopen one
};

} // namespace

TEST(RecordWrite, RandomWritesRewritesAndDeletesMatchTheModelAfterReopening) {
  const Layout layouts[] = {{"hashed layout 1", 2, 0x10B},
                            {"hashed layout 3", 18, 0x10C},
                            {"hashed layout 5", 2, 0x20C},
                            {"hashed, revision below 0x107 (pads of 0xFF)", 2, 0x106},
                            {"hashed, revision 0x107 (counted pads), smallest handle table", 2, 0x107, true},
                            {"dynamic layout 1, smallest handle table", 30, 0x10B, true},
                            {"dynamic layout 3, smallest handle table", 30, 0x10C, true},
                            {"dynamic layout 5", 30, 0x20C}};
  in_engine([&] {
    allow_marks_in_ids(); // the random ids hold marks
    TempDir dir;
    int nfile = 0;
    for (const Layout &lay : layouts) {
      SCOPED_TRACE(lay.name);
      HashedFileSpec spec;
      spec.type = lay.type;
      spec.revision = lay.revision;
      spec.modulus = 5;
      spec.separation = 2;
      spec.large_record = 700;
      const std::string path = dir.str() + "/W" + std::to_string(nfile++);
      { RecordFileWriter(path, spec).write(); }
      // With the smallest table the handles stay in it (open flag 1), so
      // that opening one closes the other behind the descriptor's back.
      velmora::storage::mf_table_init(lay.smallest_table ? 2 : 64);
      const int open_flags = lay.smallest_table ? 1 : 0;
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status, open_flags), 1) << status;
      std::mt19937 gen(1234 + static_cast<unsigned>(nfile));
      std::map<std::string, std::string> model;
      const std::size_t G = static_cast<std::size_t>(spec.group_size());
      // A file older than revision 0x107 fills pads with 0xFF, and a read
      // takes trailing 0xFF bytes for pad: its records do not end in one.
      const bool pads_of_ff = lay.revision < 0x107;
      for (int op = 0; op < 10000; ++op) {
        const std::string k = key_with_marks(gen() % 400);
        if (gen() % 10 < 3) {
          ASSERT_EQ(DBdelete(&fd, key(k), 0), 0) << "op " << op;
          model.erase(k);
        } else {
          // Mostly small records, some up to three groups.
          const std::size_t n = gen() % 4 == 0 ? 1 + gen() % (3 * G) : 1 + gen() % 200;
          std::string v = random_record(gen, n);
          if (pads_of_ff && v.back() == '\xFF') v.back() = 'x';
          ASSERT_EQ(write_record(fd, k, v), 0) << "op " << op;
          model[k] = v;
        }
        if (op % 2500 == 0) {
          const std::string probe = model.empty() ? "" : model.begin()->first;
          if (!probe.empty()) {
            status = -1;
            EXPECT_TRUE(read_record(fd, probe, &status) == model[probe]);
          }
        }
      }
      EXPECT_EQ(Icritical, 0);
      EXPECT_EQ(DBcurop, 0);
      close_fd(fd);

      fdesc again{};
      ASSERT_EQ(open_path(again, path, &status, open_flags), 1) << status;
      for (const auto &[k, v] : model) {
        status = -1;
        const std::string got = read_record(again, k, &status);
        ASSERT_EQ(status, 0) << k;
        ASSERT_TRUE(got == v) << k << " differs (" << got.size() << " vs " << v.size() << ")";
      }
      for (int i = 0; i < 400; ++i) {
        const std::string k = key_with_marks(static_cast<unsigned>(i));
        if (model.count(k) == 0) {
          read_record(again, k, &status);
          EXPECT_EQ(status, 1) << k << " deleted but found";
        }
      }
      close_fd(again);
      const auto on_disk = walk_file(path, spec);
      EXPECT_EQ(on_disk.size(), model.size());
      for (const auto &entry : model)
        EXPECT_EQ(on_disk.count(entry.first), 1u) << "key stored in another form";
    }
    velmora::storage::mf_table_init(64);
  });
}

TEST(RecordWrite, ReleasedBuffersAreTakenBackInOrderAndLogged) {
  in_engine([&] {
    TempDir dir;
    for (const int revision : {0x10C, 0x20C}) {
      HashedFileSpec spec;
      spec.revision = static_cast<std::uint32_t>(revision);
      spec.modulus = 2;
      const std::string path = dir.str() + "/R" + std::to_string(revision);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      const int w = spec.effective_layout() == 5 ? 8 : 4;
      velmora::test::LogTap tap; // logging active, the records kept
      std::vector<velmora::test::LoggedRecord> log;
      DBtest = 999; // records are made; no stop point has this number
      // Three buffers from an empty free chain come from the file's end.
      const std::int64_t end = static_cast<std::int64_t>(std::filesystem::file_size(path));
      const std::int64_t first = DBgetover(&fd, 3, key("K"), 0);
      ASSERT_NE(first, 0);
      ASSERT_EQ(Post_DBgetover(&fd), 0);
      std::vector<std::int64_t> taken;
      for (std::int64_t cur = first; taken.size() < 3;) {
        taken.push_back(cur);
        cur = static_cast<std::int64_t>(word_at(read_file_range(path, cur, 8), 0, w));
      }
      const std::int64_t G = spec.group_size();
      EXPECT_EQ(taken, (std::vector<std::int64_t>{end + 2 * G, end + G, end}));
      // Kind 9: head after 0, three offsets.
      log = tap.records();
      ASSERT_EQ(log.size(), 1u);
      const std::string &r9 = log[0].data;
      EXPECT_EQ(log[0].op, 13);
      EXPECT_EQ(r9.size(), 24u + 3 * 8);
      EXPECT_EQ(r9[0], 9);
      EXPECT_EQ(r9[20], 3);

      // Give the chain back with a link: kind 11.
      unsigned char word[8] = {};
      velmora::storage::store_le64(word, static_cast<std::uint64_t>(first));
      ASSERT_EQ(DBrelover(&fd, word, nulstr, 4242), 0);
      ASSERT_EQ(Post_DBrelover(&fd), 0);
      log = tap.records();
      ASSERT_EQ(log.size(), 2u);
      const std::string &r11 = log[1].data;
      EXPECT_EQ(r11[0], 11);
      EXPECT_EQ(r11.size(), 24u + 4 * 8);
      EXPECT_EQ(word_at(std::vector<unsigned char>(r11.begin(), r11.end()), 24, 8), 4242u);
      EXPECT_EQ(word_at(std::vector<unsigned char>(r11.begin(), r11.end()), 32, 8),
                static_cast<std::uint64_t>(first));
      const auto f5 = velmora::storage::header_field(spec.effective_layout(), 5);
      EXPECT_EQ(static_cast<std::int64_t>(word_at(read_file_range(path, f5->offset, 8), 0, w)), first);

      // Taking three again gives the same offsets, in the same order, and
      // leaves the free chain empty; the file did not grow.
      const std::int64_t again = DBgetover(&fd, 3, key("K"), 77);
      ASSERT_EQ(Post_DBgetover(&fd), 0);
      EXPECT_EQ(again, first);
      std::vector<std::int64_t> retaken;
      for (std::int64_t cur = again; retaken.size() < 3;) {
        retaken.push_back(cur);
        cur = static_cast<std::int64_t>(word_at(read_file_range(path, cur, 8), 0, w));
      }
      EXPECT_EQ(retaken, taken);
      EXPECT_EQ(word_at(read_file_range(path, f5->offset, 8), 0, w), 0u);
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), end + 3 * G);
      log = tap.records();
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].data[0], 10);
      EXPECT_EQ(log[2].data.size(), 24u + 4 * 8);
      DBtest = 0;
      // Nothing pending: the finishes do nothing.
      EXPECT_EQ(Post_DBgetover(&fd), 0);
      EXPECT_EQ(Post_DBrelover(&fd), 0);
      EXPECT_EQ(DBlatchcnt, 0);
      release_opened(&fd);
    }
  });
}

TEST(RecordWrite, PadTrailers) {
  struct Case {
    int n, revision;
    std::vector<unsigned char> tail;
  } cases[] = {{127, 0x108, {0x7F}},
               {300, 0x107, {0x2C, 0x81}},
               {300, 0x108, {0x2C, 0x01, 0, 0, 0, 0, 0, 0}},
               {1, 0x10C, {0x01}}};
  for (const Case &c : cases) {
    std::vector<unsigned char> area(static_cast<std::size_t>(c.n), 0xAA);
    EXPECT_EQ(DBwrite_pads(area.data(), c.n, c.revision), 0);
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), area.end() - static_cast<long>(c.tail.size())))
        << c.n << " " << c.revision;
  }
}

TEST(RecordWrite, OversizedRecordTakesTwoBuffersAndAHeadItem) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec; // layout 3
    spec.modulus = 1;
    spec.separation = 2; // G = 1024
    const std::string path = dir.str() + "/O";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::string v(3000, 'x');
    ASSERT_EQ(write_record(fd, "0123456789", v), 0);
    // The head item: data size 996 (need 3012, n = 2), flag 7, word 4 = 2.
    const auto b = read_file_range(path, spec.data_start(), 1024);
    const velmora::storage::ItemLayout l = velmora::storage::ItemLayout::of(3);
    EXPECT_EQ((word_at(b, 4, 4) ^ 0) - 12, 996u);
    EXPECT_EQ(word_at(b, static_cast<std::size_t>(l.word4), 4), 2u);
    EXPECT_EQ(read_record(fd, "0123456789", &status), v);
    // Rewriting it shorter frees both buffers onto the free chain.
    ASSERT_EQ(write_record(fd, "0123456789", "short"), 0);
    EXPECT_EQ(read_record(fd, "0123456789", &status), "short");
    release_opened(&fd);
    EXPECT_EQ(walk_file(path, spec).size(), 1u);
  });
}

TEST(RecordWrite, DeleteOfAnAbsentKeyAndKeptLocks) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/D";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const auto before = read_file_range(path, spec.data_start(), 2048);
    EXPECT_EQ(DBdelete(&fd, key("nothing"), 0), 0);
    EXPECT_EQ(DBdeleted, 0);
    EXPECT_TRUE(read_file_range(path, spec.data_start(), 2048) == before) << "group untouched";
    ASSERT_EQ(write_record(fd, "A", "one"), 0);
    EXPECT_EQ(DBdelete(&fd, key("A"), 0), 0);
    EXPECT_EQ(DBdeleted, 1);
    // The group's delete mark: flag 9 on the first item.
    const auto b = read_file_range(path, spec.data_start(), 12);
    EXPECT_NE(word_at(b, 8, 4) & velmora::storage::flag_bit(DBF_DELETED), 0u);
    read_record(fd, "A", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Icritical, 0);
    release_opened(&fd);
  });
}

TEST(RecordWrite, DynamicFileRecordsSplitsAsDue) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/T";
    write_one_group_dynamic(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const long due = velmora::storage::splits_due();
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(write_record(fd, "R" + std::to_string(i), std::string(100, 'r')), 0);
    EXPECT_GT(velmora::storage::splits_due(), due);
    const std::int64_t load = get_t30info(&fd, fd.fd_t30info, 7, nullptr);
    EXPECT_GT(load, 40 * 100);
    const long merges = velmora::storage::merges_due();
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(DBdelete(&fd, key("R" + std::to_string(i)), 0), 0);
    EXPECT_EQ(get_t30info(&fd, fd.fd_t30info, 7, nullptr), 0);
    EXPECT_GT(velmora::storage::merges_due(), merges);
    close_fd(fd);
  });
}

TEST(RecordWrite, TwoProcessesWritingOneFileLoseNothing) {
  in_engine([&] {
    TempDir dir;
    for (const int type : {2, 30}) {
      HashedFileSpec spec;
      spec.type = type;
      spec.modulus = 2; // few groups: the processes meet in every group
      const std::string path = dir.str() + "/P" + std::to_string(type);
      { RecordFileWriter(path, spec).write(); }
      Pipe go;
      std::vector<pid_t> kids;
      for (int p = 0; p < 2; ++p) {
        kids.push_back(start_child([&, p] {
          return as_process([&] {
            fdesc f{};
            int st = 0;
            if (!open_path(f, path, &st)) return 1;
            go.recv();
            for (int i = 0; i < 300; ++i) {
              const std::string v = std::string(static_cast<std::size_t>(20 + (i * 37) % 900), 'a' + p);
              if (write_record(f, "P" + std::to_string(p) + "_" + std::to_string(i), v) != 0) return 2;
            }
            close_fd(f);
            return 0;
          });
        }));
      }
      go.send(1);
      go.send(1);
      for (pid_t k : kids)
        EXPECT_EQ(wait_exit(k), 0);
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 300; ++i) {
          const std::string v = std::string(static_cast<std::size_t>(20 + (i * 37) % 900), 'a' + p);
          ASSERT_EQ(read_record(fd, "P" + std::to_string(p) + "_" + std::to_string(i), &status), v);
        }
      close_fd(fd);
      EXPECT_EQ(walk_file(path, spec).size(), 600u);
    }
  });
}

namespace {
STR fake_eval(void *, int, const unsigned char *, int, const unsigned char *, int, int *) {
  return STR{0, nullptr};
}
} // namespace

TEST(RecordWrite, ADeleteWhoseCurrentRecordCannotBeReadIsRefused) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/S";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(write_record(fd, "A", "alpha"), 0);
    ASSERT_EQ(write_record(fd, "B", "beta"), 0);
    AKeval = fake_eval;
    fd.fd_trigflags = 0x4; // a delete trigger
    // An absent record: nothing to check, deleted (nothing) with 0.
    EXPECT_EQ(DBdelete(&fd, key("none"), 0), 0);
    // A readable record is checked and deleted.
    EXPECT_EQ(DBdelete(&fd, key("A"), 0), 0);
    read_record(fd, "A", &status);
    EXPECT_EQ(status, 1);
    // Break the group's second item's backward link: B cannot be read.
    auto b = read_file_range(path, spec.data_start(), 2048);
    std::vector<unsigned char> whole = b;
    const std::int64_t first_len = static_cast<std::int64_t>(word_at(b, 0, 4)) - spec.data_start();
    ASSERT_GT(first_len, 0);
    b[static_cast<std::size_t>(first_len) + 4] ^= 0x40;
    patch_file(path, spec.data_start(), b);
    const int r = DBdelete(&fd, key("B"), 0);
    EXPECT_EQ(r, 7) << "refused with the read's code, not deleted";
    EXPECT_EQ(MFulchn, nullptr) << "the reading's lock is given up";
    patch_file(path, spec.data_start(), whole);
    EXPECT_EQ(read_record(fd, "B", &status), "beta");
    AKeval = nullptr;
    release_opened(&fd);
  });
}

TEST(RecordWrite, AnotherProcesssUpdateLockRefusesOrDelaysTheWrite) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 1;
    const std::string path = dir.str() + "/L";
    std::int64_t group = 0;
    {
      RecordFileWriter w(path, spec);
      group = w.group_of("L");
      w.write();
    }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    Pipe locked, go;
    pid_t child = start_child([&] {
      return as_process([&] {
        fdesc f{};
        int st = 0;
        if (!open_path(f, path, &st)) return 1;
        if (DBwsemp(&f, group, key("L"), 0) != 0 || DBwsemu(&f, group, 1, key("L")) != 0) return 2;
        locked.send(1);
        go.recv();
        sleep(1);
        if (DBwsemp(&f, group, key("L"), 0) != 0) return 3;
        DBwsemu(&f, group, 0, key("L"));
        release_opened(&f);
        return 0;
      });
    });
    ASSERT_EQ(locked.recv(), 1);
    const std::uint32_t writes = velmora::ms_entry(DBshmseg, MS_FILE_STATS, 2);
    std::string v = "value";
    STR rec{5, reinterpret_cast<unsigned char *>(v.data())};
    status = -1;
    EXPECT_EQ(DBwrite(&fd, key("L"), rec, DBU_NOWAIT, &status), 2);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_FILE_STATS, 2), writes) << "a refused write is not counted";
    EXPECT_EQ(write_record(fd, "M", "other record"), 0) << "other records of the group stay writable";
    // Without the no-wait flag the write waits for the lock to go.
    go.send(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DBwrite(&fd, key("L"), rec, 0, &status), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(read_record(fd, "L", &status), "value");
    EXPECT_EQ(Icritical, 0);
    release_opened(&fd);
  });
}

TEST(RecordWrite, TakingBuffersWalksTheFreeChainThenTheFileEnd) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/C";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::int64_t G = spec.group_size();
    const auto f5 = velmora::storage::header_field(3, 5);
    auto head = [&] { return link_at(path, f5->offset); };
    auto link = [&](std::int64_t off) { return link_at(path, off); };
    // Two buffers on the free chain (taken, then given back).
    const std::int64_t two = DBgetover(&fd, 2, key("x"), 0);
    Post_DBgetover(&fd);
    const std::int64_t second = link(two);
    unsigned char w[8] = {};
    velmora::storage::store_le32(w, static_cast<std::uint32_t>(two));
    ASSERT_EQ(DBrelover(&fd, w, key("x"), 0), 0);
    Post_DBrelover(&fd);
    EXPECT_EQ(head(), two);
    const std::int64_t end = static_cast<std::int64_t>(std::filesystem::file_size(path));
    // Three wanted: both free ones in chain order, the third from the end
    // in front of them; the head becomes 0.
    const std::int64_t first = DBgetover(&fd, 3, key("x"), 0);
    Post_DBgetover(&fd);
    EXPECT_EQ(first, end);
    EXPECT_EQ(link(first), two);
    EXPECT_EQ(link(two), second);
    EXPECT_EQ(head(), 0);

    // A free chain that loops back on itself is cut there (warning 19989).
    velmora::storage::store_le32(w, static_cast<std::uint32_t>(first));
    ASSERT_EQ(DBrelover(&fd, w, key("x"), 0), 0);
    Post_DBrelover(&fd);
    patch_file(path, second,
               {static_cast<unsigned char>(first & 0xFF), static_cast<unsigned char>((first >> 8) & 0xFF),
                static_cast<unsigned char>((first >> 16) & 0xFF), static_cast<unsigned char>(first >> 24)});
    const std::int64_t end2 = static_cast<std::int64_t>(std::filesystem::file_size(path));
    const std::int64_t four = DBgetover(&fd, 4, key("x"), 0);
    Post_DBgetover(&fd);
    EXPECT_EQ(last_msgno(), 19989);
    EXPECT_NE(four, 0);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), end2 + G);
    EXPECT_EQ(head(), 0);

    // A head off a 512-byte boundary refuses the allocation (10079).
    patch_file(path, f5->offset, {0x10, 0x02, 0, 0});
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), 0);
    EXPECT_EQ(last_msgno(), 10079);
    EXPECT_EQ(DBlatchcnt, 0);
    patch_file(path, f5->offset, {0, 0, 0, 0});

    // A layout-1 or layout-3 file may not pass 2^31 - 1 bytes (19991).
    ASSERT_EQ(kqftrunc(&fd, 2147483000), 0);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), 2147483000);
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), 0);
    EXPECT_EQ(last_msgno(), 19991);
    EXPECT_EQ(DBlatchcnt, 0);
    ASSERT_EQ(kqftrunc(&fd, end2 + G), 0);
    release_opened(&fd);

    // Truncation works in the 64-bit layout too.
    HashedFileSpec s5;
    s5.revision = 0x20C;
    const std::string p5 = dir.str() + "/C5";
    { RecordFileWriter(p5, s5).write(); }
    fdesc f{};
    ASSERT_EQ(open_path(f, p5, &status), 1);
    ASSERT_EQ(kqftrunc(&f, 5000000000LL), 0);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(p5)), 5000000000LL);
    release_opened(&f);
  });
}

TEST(RecordWrite, ACrashPointStopsTheAllocationAndHandsTheRecordToRecovery) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/X";
    write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    velmora::test::LogTap tap; // the stop point's record goes to an active log
    auto &replays = velmora::locking::warm_replays();
    replays.clear();
    const auto size = std::filesystem::file_size(path);
    DBtest = 21; // before the head is written
    EXPECT_EQ(DBgetover(&fd, 2, key("x"), 0), 0);
    EXPECT_EQ(DBtest, 0);
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_EQ(replays[0][0], 9);
    EXPECT_EQ(std::filesystem::file_size(path), size) << "nothing written";
    EXPECT_EQ(DBlatchcnt, 0);
    release_opened(&fd);
  });
}

// Free items of need and need + 8 bytes are taken whole; one of need + 12
// (a whole item header more) is split, leaving a free item of 12 bytes.
TEST(RecordWrite, AFreeItemIsTakenWholeUnlessTheRestHoldsAnItem) {
  in_engine([&] {
    TempDir dir;
    struct Case {
      int extra;
      bool whole;
    } cases[] = {{0, true}, {8, true}, {12, false}};
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.extra);
      HashedFileSpec spec; // layout 3: item header 12, 4-byte units
      spec.modulus = 1;
      const std::string path = dir.str() + "/A" + std::to_string(n++);
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      // "A" + 0xFF + 99 bytes: need 104, item 116 (+ extra).
      ASSERT_EQ(write_record(fd, "A", std::string(static_cast<std::size_t>(99 + c.extra), 'a')), 0);
      ASSERT_EQ(write_record(fd, "B", "b"), 0);
      ASSERT_EQ(DBdelete(&fd, key("A"), 0), 0);
      ASSERT_EQ(write_record(fd, "C", std::string(99, 'c')), 0);
      const auto b = read_file_range(path, spec.data_start(), 256);
      const std::int64_t len = static_cast<std::int64_t>(word_at(b, 4, 4)); // backward link 0
      EXPECT_EQ(len, c.whole ? 116 + c.extra : 116);
      if (!c.whole) {
        EXPECT_NE(word_at(b, 116 + 8, 4) & velmora::storage::flag_bit(DBF_FREE), 0u);
        EXPECT_EQ(static_cast<std::int64_t>(word_at(b, 116 + 4, 4)) ^ (spec.data_start()), 12);
      }
      EXPECT_EQ(read_record(fd, "C", &status), std::string(99, 'c'));
      release_opened(&fd);
      EXPECT_EQ(walk_file(path, spec).size(), 2u);
    }
  });
}

TEST(RecordWrite, WritesWaitWhileUpdatesAreSuspended) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/U";
    write_one_group_hashed(path);
    velmora::ms_set_word(DBshmseg, MS_UPDATES_SUSPENDED, 1);
    Pipe done;
    pid_t child = start_child([&] {
      return as_process([&] {
        fdesc f{};
        int st = 0;
        if (!open_path(f, path, &st)) return 1;
        const int r = write_record(f, "S", "suspended");
        done.send(r);
        release_opened(&f);
        return 0;
      });
    });
    sleep(2);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    read_record(fd, "S", &status);
    EXPECT_EQ(status, 1) << "the write waits while updates are suspended";
    velmora::ms_set_word(DBshmseg, MS_UPDATES_SUSPENDED, 0);
    EXPECT_EQ(done.recv(), 0);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(read_record(fd, "S", &status), "suspended");
    release_opened(&fd);
  });
}

TEST(RecordWrite, WritesAndDeletesFollowAResizedFile) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec old_spec;
    old_spec.modulus = 2;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, old_spec);
    w.add("K", "old");
    w.add("D", "gone soon");
    w.write();
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    // Moved: the old header names the new path and the old groups carry
    // the resize flag.
    const std::string moved = dir.str() + "/G";
    HashedFileSpec new_spec = old_spec;
    new_spec.modulus = 5;
    RecordFileWriter mw(moved, new_spec);
    mw.add("K", "old");
    mw.add("D", "gone soon");
    mw.write();
    for (std::int64_t g = 0; g < old_spec.modulus; ++g) {
      const std::int64_t off = old_spec.data_start() + g * old_spec.group_size();
      auto f = read_file_range(path, off + 8, 4);
      f[3] |= 0x08; // flag 11
      patch_file(path, off + 8, f);
    }
    const auto f94 = velmora::storage::header_field(3, FH_RESIZE_PATH);
    patch_file(path, f94->offset, std::vector<unsigned char>(moved.begin(), moved.end()));
    EXPECT_EQ(write_record(fd, "K", "written after the resize"), 0);
    EXPECT_EQ(DBdelete(&fd, key("D"), 0), 0);
    EXPECT_EQ(DBlatchcnt, 0) << "the old file's header latch was let go";
    EXPECT_EQ(Icritical, 0);
    ASSERT_NE(fd.fd_resized, nullptr);
    release_opened(fd.fd_resized);
    KQfree(fd.fd_resized);
    fd.fd_resized = nullptr;
    release_opened(&fd);
    fdesc nf{};
    ASSERT_EQ(open_path(nf, moved, &status), 1);
    EXPECT_EQ(read_record(nf, "K", &status), "written after the resize");
    read_record(nf, "D", &status);
    EXPECT_EQ(status, 1);
    release_opened(&nf);
    EXPECT_EQ(walk_file(moved, new_spec).size(), 1u);
  });
}

// Two processes rewrite one record, each under its update lock: every
// rewrite sees a whole earlier value and the file keeps the last writer's.
TEST(RecordWrite, TwoProcessesRewritingOneRecordUnderUpdateLocksKeepTheLastWriters) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 1;
    const std::string path = dir.str() + "/Q";
    std::int64_t group = 0;
    {
      RecordFileWriter w(path, spec);
      group = w.group_of("R");
      w.write();
    }
    auto value = [](int p, int i) {
      return std::string(static_cast<std::size_t>(50 + 300 * p + i), 'a' + p);
    };
    Pipe order, go;
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
      kids.push_back(start_child([&, p] {
        return as_process([&] {
          fdesc f{};
          int st = 0;
          if (!open_path(f, path, &st)) return 1;
          go.recv();
          for (int i = 0; i < 40; ++i) {
            for (int tries = 0;; ++tries) {
              if (tries > 20000) return 5;
              if (DBwsemp(&f, group, key("R"), 0) != 0) return 2;
              if (watchlock == 0 || watchlock == NET_signature) {
                DBwsemu(&f, group, 1, key("R"));
                break;
              }
              usleep(500);
            }
            const std::string cur = read_record(f, "R", &st);
            if (!cur.empty() && cur != std::string(cur.size(), cur[0])) return 3; // torn
            order.send(p * 1000 + i);
            const int wr = write_record(f, "R", value(p, i));
            if (wr != 0) return 10 + wr;
          }
          release_opened(&f);
          return 0;
        });
      }));
    }
    go.send(1);
    go.send(1);
    for (pid_t k : kids)
      EXPECT_EQ(wait_exit(k), 0);
    order.send(-1);
    int last = -1;
    for (int v = order.recv(); v != -1; v = order.recv())
      last = v;
    ASSERT_GE(last, 0);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    EXPECT_EQ(read_record(fd, "R", &status), value(last / 1000, last % 1000));
    release_opened(&fd);
    EXPECT_EQ(walk_file(path, spec).size(), 1u);
  });
}

// The process's chain of update-locked records follows writes and deletes:
// the keep-lock form leaves the record locked and on the chain, the plain
// form gives the lock up and takes the record off the chain, after which
// another process gets the lock at once.
TEST(RecordWrite, WritesAndDeletesKeepTheLockChainInStep) {
  for (const bool deleting : {false, true}) {
    for (const int type : {2, 30}) {
      SCOPED_TRACE(std::string(deleting ? "delete" : "write") + " type " + std::to_string(type));
      in_engine([&] {
        TempDir dir;
        HashedFileSpec spec;
        spec.type = type;
        spec.modulus = 1;
        const std::string path = dir.str() + "/U";
        {
          RecordFileWriter w(path, spec);
          w.add("R", "before");
          w.write();
        }
        fdesc fd{};
        int status = 0;
        ASSERT_EQ(open_path(fd, path, &status), 1);
        auto chain = [] {
          int n = 0;
          for (MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
            ++n;
          return n;
        };
        // What another process's no-wait update-locked read of R reports.
        auto other_lock = [&] {
          Pipe result;
          const pid_t child = start_child([&] {
            return as_process([&] {
              fdesc f{};
              int st = 0;
              if (!open_path(f, path, &st)) return 1;
              STR r = DBReadLock(&f, key("R"), &st, LK_READU | LK_READ, 0);
              KQfree(r.data);
              result.send(st & ~8);
              DBclose(&f);
              return 0;
            });
          });
          const int st = result.recv();
          EXPECT_EQ(wait_exit(child), 0);
          return st;
        };
        auto update = [&](const char *value, int flags) {
          if (deleting) return DBdelete(&fd, key("R"), flags);
          return write_record(fd, "R", value, flags);
        };

        STR cur = DBReadLock(&fd, key("R"), &status, LK_READU | LK_READ, 0);
        KQfree(cur.data);
        ASSERT_EQ(status & ~8, 0);
        ASSERT_EQ(chain(), 1);
        EXPECT_EQ(update("kept", DBU_KEEPLOCK), 0);
        EXPECT_EQ(chain(), 1) << "the keep-lock form stays on the chain";
        EXPECT_EQ(other_lock(), 3) << "and still holds the lock";
        EXPECT_EQ(update("released", 0), 0);
        EXPECT_EQ(chain(), 0);
        EXPECT_EQ(other_lock(), deleting ? 1 : 0) << "the lock went with the update";
        EXPECT_EQ(read_record(fd, "R", &status), deleting ? "" : "released");
        EXPECT_EQ(Icritical, 0);
        DBclose(&fd);
      });
    }
  }
}

namespace {
STR no_eval(void *, int, const unsigned char *, int, const unsigned char *, int, int *) {
  return STR{0, nullptr};
}

std::string cascade_text() {
  const vdesc &v = ATvar[AT_CASCADE];
  if (v.type != VD_STRING) return "<not a string>";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len));
}
} // namespace

// A delete marks @CASCADE around its check of referencing rows only when
// the SQL evaluator is installed, and leaves a blank first character and
// the rest of the value behind.
TEST(RecordWrite, ADeleteLeavesTheCascadeMarkerBlank) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/C";
    {
      RecordFileWriter w(path, HashedFileSpec{});
      w.add("A", "a");
      w.add("B", "b");
      w.write();
    }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::string start = "XYZ";
    str_store(STR{3, reinterpret_cast<unsigned char *>(const_cast<char *>(start.data()))}, &ATvar[AT_CASCADE],
              0);
    EXPECT_EQ(DBdelete(&fd, key("A"), 0), 0);
    EXPECT_EQ(cascade_text(), "XYZ") << "without the evaluator the marker is left alone";
    const AKeval_fn saved = AKeval;
    AKeval = &no_eval;
    EXPECT_EQ(DBdelete(&fd, key("B"), 0), 0);
    AKeval = saved;
    EXPECT_EQ(cascade_text(), " YZ");
    EXPECT_EQ(read_record(fd, "B", &status), "");
    rel_var(&ATvar[AT_CASCADE]);
    release_opened(&fd);
  });
}

// A write whose latch request met this process's own lock counts it: the
// lock manager names the process in watchlock when it turns the process's
// sole shared lock into the update lock, and not when the process already
// holds the update lock.
TEST(RecordWrite, AWriteThatMeetsItsOwnSharedLockCountsIt) {
  struct Case {
    int kind;
    std::uint32_t counted;
  };
  for (const Case c : {Case{LK_READL, 1}, Case{LK_READU, 0}}) {
    SCOPED_TRACE(c.kind);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/O";
      {
        RecordFileWriter w(path, HashedFileSpec{});
        w.add("R", "r");
        w.write();
      }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      STR cur = DBReadLock(&fd, key("R"), &status, c.kind | LK_READ, 0);
      KQfree(cur.data);
      ASSERT_EQ(status & ~8, 0);
      const std::uint32_t own = velmora::ms_entry(DBshmseg, MS_FILE_STATS, 8);
      EXPECT_EQ(write_record(fd, "R", "new"), 0);
      EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_FILE_STATS, 8), own + c.counted);
      EXPECT_EQ(MFulchn, nullptr);
      DBclose(&fd);
    });
  }
}

// While a resize tool drives the library: with inpflg clear buffers come
// from the free chain or the file's end without a log record; with inpflg
// set new blocks go after the new groups (oldflg clear, counted by the
// descriptor) or at the file's end (oldflg set), the sector map growing to
// cover them; a record too big for its group then gets its overflow block
// by the same rules.
TEST(RecordWrite, ResizeModePlacesNewBlocksByTheResizeRules) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/Z";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const std::int64_t G = spec.group_size();
    const std::int64_t start = spec.data_start();
    auto link = [&](std::int64_t off) { return link_at(path, off); };
    auto size = [&] { return static_cast<std::int64_t>(std::filesystem::file_size(path)); };
    // Every sector of the file holds its own contents.
    const std::int64_t sectors = size() / 512;
    dmap = static_cast<int32_t *>(KQmalloc(static_cast<std::size_t>(sectors) * sizeof(int32_t)));
    std::fill(dmap, dmap + sectors, 0);
    Rmaxmap = sectors;
    oldfile = &fd;
    doing_resize = 1;
    velmora::test::LogTap tap; // logging active, the records kept
    DBtest = 999;

    // inpflg clear: the file's end, no log record, the latch released.
    const std::int64_t end = size();
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), end);
    EXPECT_EQ(Post_DBgetover(&fd), 0);
    EXPECT_TRUE(tap.records().empty());
    EXPECT_EQ(DBlatchcnt, 0);

    // inpflg set, oldflg clear: after the new groups, placed one by one.
    inpflg = 1;
    const std::int64_t two = DBgetover(&fd, 2, key("x"), 0);
    EXPECT_EQ(two, start + 2 * G);
    EXPECT_EQ(link(two), start + G);
    EXPECT_EQ(link(start + G), 0);
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), start + 3 * G);
    EXPECT_EQ(fd.fd_resizeplaced, 3);
    EXPECT_GE(Rmaxmap, (start + 4 * G) / 512);
    EXPECT_EQ(dmap[(start + 2 * G) / 512], -2) << "a placed block reads back as written";
    EXPECT_TRUE(tap.records().empty());

    // inpflg and oldflg set: at the file's end, on a group boundary.
    oldflg = 1;
    const std::int64_t tail = size();
    const std::int64_t at = start + (tail - start + G - 1) / G * G;
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), at);
    EXPECT_EQ(size(), at + G);
    EXPECT_GE(Rmaxmap, (at + G) / 512);
    EXPECT_EQ(dmap[at / 512], 0) << "written in place";

    // A group that overflows gets its new block at the file's end too.
    const std::int64_t before = size();
    ASSERT_EQ(write_record(fd, "A", std::string(1500, 'a')), 0);
    ASSERT_EQ(write_record(fd, "B", std::string(1500, 'b')), 0);
    EXPECT_EQ(size(), before + G);
    EXPECT_EQ(read_record(fd, "A", &status), std::string(1500, 'a'));
    EXPECT_EQ(read_record(fd, "B", &status), std::string(1500, 'b'));
    EXPECT_TRUE(tap.records().empty());
    EXPECT_EQ(DBlatchcnt, 0);

    DBtest = 0;
    doing_resize = 0;
    inpflg = 0;
    oldflg = 0;
    KQfree(dmap);
    dmap = nullptr;
    Rmaxmap = 0;
    oldfile = nullptr;
    release_opened(&fd);
  });
}

// B-tree nodes as buffers: a free node carries tag 4 and links through its
// next-free field; the header latch is taken once per B-tree operation
// (its flag set) and left held for the B-tree code to release.
TEST(RecordWrite, BTreeNodesAreTakenAndGivenBackAsFreeNodes) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec; // layout 3; 8 KB groups as B-tree nodes
    spec.separation = 16;
    spec.modulus = 1;
    const std::string path = dir.str() + "/T";
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    fd.fd_type = 25;
    const std::int64_t G = spec.group_size();
    const auto f5 = velmora::storage::header_field(3, 5);
    auto word = [&](std::int64_t off) {
      return static_cast<std::int64_t>(word_at(read_file_range(path, off, 4), 0, 4));
    };
    auto end_operation = [&] {
      EXPECT_EQ(t25hdrlatch, 1);
      EXPECT_EQ(DBlatchcnt, 1) << "left held for the B-tree code";
      EXPECT_EQ(Post_DBgetover(&fd), 0);
      EXPECT_EQ(Post_DBrelover(&fd), 0);
      EXPECT_EQ(DBlatchcnt, 1) << "no finish releases it";
      DBwsemv(&fd, 0);
      t25hdrlatch = 0;
    };

    // Three nodes from the file's end, each a free node linking to the next.
    const std::int64_t end = static_cast<std::int64_t>(std::filesystem::file_size(path));
    const std::int64_t first = DBgetover(&fd, 3, key("x"), 0);
    end_operation();
    EXPECT_EQ(first, end + 2 * G);
    for (std::int64_t n = first, want = end + G; n != end; n = want, want -= G) {
      EXPECT_EQ(word(n), 4) << "tag of " << n;
      EXPECT_EQ(word(n + 4), want);
    }
    EXPECT_EQ(word(end + 4), 0);

    // In use, the nodes carry other tags; given back (the node passes
    // itself, its link field naming the chain) each becomes a free node.
    for (std::int64_t n : {first, first - G, end})
      patch_file(path, n, {2, 0, 0x55, 0x55});
    unsigned char node[16] = {};
    velmora::storage::store_le32(node + 4, static_cast<std::uint32_t>(first));
    ASSERT_EQ(DBrelover(&fd, node, key("x"), 0), 0);
    end_operation();
    EXPECT_EQ(word(f5->offset), first);
    for (std::int64_t n : {first, first - G, end})
      EXPECT_EQ(word(n), 4) << "tag of " << n;
    EXPECT_EQ(word(end + 4), 0) << "the last links to the old head";

    // Taken again in chain order; a caller already holding the latch for
    // the operation is not made to take it again.
    t25hdrlatch = 1;
    EXPECT_EQ(DBgetover(&fd, 2, key("x"), 0), first);
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(word(f5->offset), end);
    t25hdrlatch = 0;

    // A node on the free chain that is not a free node refuses the taking.
    patch_file(path, end, {2, 0, 0, 0});
    EXPECT_EQ(DBgetover(&fd, 1, key("x"), 0), 0);
    EXPECT_EQ(word(f5->offset), end) << "nothing taken";
    DBwsemv(&fd, 0);
    t25hdrlatch = 0;
    EXPECT_EQ(DBlatchcnt, 0);
    fd.fd_type = 2;
    release_opened(&fd);
  });
}

// Writes into an SQL table with row triggers read the current record first:
// a record that cannot be read refuses the write with the read's code; a
// readable or absent one is written, the update lock taken for the reading
// given up before the write. Without a decoded table definition, or
// without triggers or kept indexes, no reading is done.
TEST(RecordWrite, AWriteIntoAnSqlTableReadsTheCurrentRecordFirst) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/Q";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(write_record(fd, "A", "alpha"), 0);
    ASSERT_EQ(write_record(fd, "B", "beta"), 0);
    // SQL information: a decoded definition and all rights.
    std::uint32_t definition[64] = {};
    // As large as the whole information record, which the row checks read.
    alignas(alignof(sqlfinfo)) unsigned char info[sizeof(sqlfinfo)] = {};
    const void *def = definition;
    std::memcpy(info, &def, sizeof def);
    velmora::storage::store_le32(info + 16, 7);
    fd.fd_sqlinfo = reinterpret_cast<sqlfinfo *>(info);
    AKeval = fake_eval;
    fd.fd_trigflags = 0x10; // an update trigger

    // An existing row goes to the SQL layer's trigger unit, which refuses it
    // here: the file stores no table definition to fire the UPDATE trigger
    // from.
    EXPECT_GT(write_record(fd, "A", "ALPHA"), 0);
    EXPECT_EQ(write_record(fd, "C", "gamma"), 0) << "absent: written";
    EXPECT_EQ(MFulchn, nullptr) << "the reading's lock is given up";
    EXPECT_EQ(read_record(fd, "A", &status), "alpha");
    EXPECT_EQ(read_record(fd, "C", &status), "gamma");

    // Break B's backward link: its current record cannot be read.
    auto b = read_file_range(path, spec.data_start(), 2048);
    const std::vector<unsigned char> whole = b;
    const std::int64_t first_len = static_cast<std::int64_t>(word_at(b, 0, 4)) - spec.data_start();
    ASSERT_GT(first_len, 0);
    b[static_cast<std::size_t>(first_len) + 4] ^= 0x40;
    patch_file(path, spec.data_start(), b);
    EXPECT_EQ(write_record(fd, "B", "BETA"), 7) << "refused with the read's code";
    EXPECT_EQ(read_file_range(path, spec.data_start(), 2048), b) << "nothing written";
    EXPECT_EQ(MFulchn, nullptr);

    // No stage without row triggers, or without a decoded definition: the
    // writer itself meets the damage, not the reading.
    struct Case {
      std::uint32_t trig;
      bool decoded;
    } cases[] = {{0x04, true}, {0x10, false}};
    for (const Case &c : cases) {
      fd.fd_trigflags = c.trig;
      const void *d = c.decoded ? def : nullptr;
      std::memcpy(info, &d, sizeof d);
      EXPECT_NE(write_record(fd, "B", "BETA"), 7) << c.trig;
    }
    patch_file(path, spec.data_start(), whole);
    // The row checks keep the entries they parsed with the information.
    velmora::sqlcatalog::free_check_entries(fd.fd_sqlinfo->si_checkcache);
    fd.fd_sqlinfo = nullptr;
    AKeval = nullptr;
    fd.fd_trigflags = 0;
    release_opened(&fd);
  });
}

// The checks before a record operation, one refusal each: the result, the
// message and that nothing changed in the file.
TEST(RecordWrite, OperationsRefusedBeforeTheyStart) {
  enum class Op { Write, Delete, Read };
  enum class Setup { None, Closed, ReadOnly, TableWithout };
  struct Case {
    const char *what;
    Op op;
    std::string id;
    int result; // the write's or delete's result, the read's status
    int msgno;
    Setup setup;
    std::uint32_t withheld = 0; // the table right taken away
  };
  const std::string too_long(300, 'L');
  const Case cases[] = {
      {"write, descriptor closed", Op::Write, "K", 7, 20000, Setup::Closed},
      {"write, no write right", Op::Write, "K", 1, 1423, Setup::TableWithout, DBP_WRITE},
      {"write, file read-only", Op::Write, "K", -1, 30004, Setup::ReadOnly},
      {"write, ID too long", Op::Write, too_long, -1, 30006, Setup::None},
      {"write, SQL null ID", Op::Write, "\x80", -1, 30007, Setup::None},
      {"delete, no delete right", Op::Delete, "K", 1, 1424, Setup::TableWithout, DBP_DELETE},
      {"delete, file read-only", Op::Delete, "K", -1, 30001, Setup::ReadOnly},
      {"delete, ID too long", Op::Delete, too_long, -1, 30006, Setup::None},
      {"read, no read right", Op::Read, "K", 1, 1422, Setup::TableWithout, DBP_READ},
      {"read, ID too long", Op::Read, too_long, 1, 30009, Setup::None},
  };
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/P";
    const HashedFileSpec spec = write_one_group_hashed(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_LT(fd.fd_maxkey, static_cast<int>(too_long.size()));
    ASSERT_EQ(write_record(fd, "K", "kept"), 0);
    const auto before = read_file_range(path, spec.data_start(), 2048);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const fdesc saved = fd;
      sqlfinfo info{};
      if (c.setup == Setup::Closed) fd.fd_isopen = 0;
      if (c.setup == Setup::ReadOnly) fd.fd_mf.mf_mode &= ~MF_WRITE;
      if (c.setup == Setup::TableWithout) {
        info.si_access = ~c.withheld;
        fd.fd_sqlinfo = &info;
      }
      int result = 0;
      if (c.op == Op::Write) {
        result = write_record(fd, c.id, "changed");
      } else if (c.op == Op::Delete) {
        result = DBdelete(&fd, key(c.id), 0);
      } else {
        STR got = DBread(&fd, key(c.id), &result);
        EXPECT_EQ(got.length, 0);
        KQfree(got.data);
      }
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(last_msgno(), c.msgno);
      fd = saved;
      EXPECT_TRUE(read_file_range(path, spec.data_start(), 2048) == before) << "the group is untouched";
    }
    EXPECT_EQ(read_record(fd, "K", &status), "kept");
    EXPECT_EQ(Icritical, 0);
    release_opened(&fd);
  });
}
