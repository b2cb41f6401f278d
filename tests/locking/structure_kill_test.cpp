// A session killed with SIGKILL in the middle of a structure change of a
// logged file, while the change waits for the log daemon's write of its
// record (held back here): a dynamic file's group split or merge, whose new
// shape every process sees at once, and a B-tree leaf split whose parent
// splits too, killed after the leaf's halves are written. The process that
// releases what the dead one held takes the change back before its latches
// go to anyone: a session that had the file open reads every record, writes
// one, reads them all again and after it closes and opens the file, and
// every group chain (every node) walks soundly with no block lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../../storage/group_chain.h"
#include "../../storage/record_change.h"
#include "../../storage/storage_internal.h"
#include "../storage/btree_walk.h"
#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "log_tap.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"

using namespace velmora::test;
using velmora::storage::Node;
using velmora::storage::NodeFormat;

namespace {

constexpr std::int32_t kLogId = 31;

// What the victim changes, and how many structure-change records it logs
// before the one whose write is held back.
struct Case {
  const char *name;
  int type;
  int completed_records;
};

// Waits until the process has slept in the kernel for a stretch of 300 ms.
bool settled(pid_t pid) {
  for (int tries = 0; tries < 100; ++tries) {
    bool still = true;
    for (int i = 0; i < 6 && still; ++i) {
      still = asleep(pid, 0);
      usleep(50 * 1000);
    }
    if (still) return true;
  }
  return false;
}

// Waits at most 30 seconds for a child: its exit code, -1 when it did not
// end (it is killed then).
int bounded_wait(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  wait_exit(pid);
  return -1;
}

int open_or_fail(fdesc &fd, const std::string &path) {
  int status = 0;
  return open_path(fd, path, &status);
}

// A surviving session: opens the file before the change (so it works on
// with the file as it had it), waits for the victim's death, reads every
// expected record, writes one of its own, reads them all again, then closes
// and opens the file and reads them all once more: the reads that differ
// (100 when the file cannot be opened).
int survivor(const std::string &path, std::map<std::string, std::string> expected, const Pipe &ready,
             const Pipe &go) {
  return as_process([&] {
    fdesc fd{};
    if (!open_or_fail(fd, path)) return 100;
    ready.send(1);
    if (go.recv() != 1) return 101;
    int wrong = 0;
    auto read_all = [&] {
      for (const auto &[k, v] : expected) {
        int status = 0;
        if (read_record(fd, k, &status) != v) ++wrong;
      }
    };
    read_all();
    if (write_record(fd, "SURVIVOR", "written after the kill") != 0) ++wrong;
    expected["SURVIVOR"] = "written after the kill";
    read_all();
    DBclose(&fd);
    fd = fdesc{};
    if (!open_or_fail(fd, path)) return 100;
    read_all();
    DBclose(&fd);
    return wrong > 99 ? 99 : wrong;
  });
}

// Writes small records R0, R1, ... (their lengths varying modulo spread)
// and large records BIG0, BIG1, ... into a made file, adding them to
// *expected.
void fill_records(const std::string &path, int small, int spread, int large,
                  std::map<std::string, std::string> *expected) {
  fdesc fd{};
  ASSERT_TRUE(open_or_fail(fd, path));
  for (int i = 0; i < small; ++i)
    (*expected)["R" + std::to_string(i)] = "value " + std::to_string(i) + std::string(i % spread, 'v');
  for (int i = 0; i < large; ++i)
    (*expected)["BIG" + std::to_string(i)] = std::string(5000 + 700 * i, static_cast<char>('a' + i));
  for (const auto &[k, v] : *expected)
    ASSERT_EQ(write_record(fd, k, v), 0);
  DBclose(&fd);
}

// Makes an empty file of type 18 (modulus 7) or 30 (modulus 3, never split
// or merged) at path, and returns its shape.
HashedFileSpec make_small_file(const std::string &path, int type) {
  HashedFileSpec spec;
  spec.type = type;
  spec.modulus = type == 30 ? 3 : 7;
  if (type == 30) {
    spec.split_load = 100000;
    spec.merge_load = 0;
  }
  RecordFileWriter(path, spec).write();
  return spec;
}

// Fills a made file with 60 small and 5 large records, then deletes the
// fifth large one so that its buffers (pages) are free for the next large
// record to take: *expected holds the records the file keeps.
void fill_leaving_free_buffers(const std::string &path, std::map<std::string, std::string> *expected) {
  ASSERT_NO_FATAL_FAILURE(fill_records(path, 60, 37, 5, expected));
  fdesc fd{};
  ASSERT_TRUE(open_or_fail(fd, path));
  ASSERT_EQ(DBdelete(&fd, key("BIG4"), 0), 0);
  expected->erase("BIG4");
  DBclose(&fd);
}

// A session opens the file as a logged one and makes its change, killed
// (SIGKILL) when the change reaches the crash-test point.
void killed_at_point(const std::string &path, int point, const std::function<void(fdesc &)> &change) {
  const pid_t victim = start_child([&] {
    return as_process([&] {
      fdesc f{};
      if (!open_or_fail(f, path)) return 1;
      f.fd_logid = kLogId;
      velmora::storage::crash_point_seam() = [](int) { raise(SIGKILL); };
      DBtest = point;
      change(f);
      return 2; // never gets here
    });
  });
  ASSERT_EQ(wait_exit(victim), 128 + SIGKILL);
}

// A dynamic file of three groups that neither splits nor merges by
// itself, filled with 200 small and 4 large records (*expected).
void fill_dynamic(const std::string &path, HashedFileSpec *spec, std::map<std::string, std::string> *expected) {
  spec->type = 30;
  spec->modulus = 3;
  spec->split_load = 100000;
  spec->merge_load = 0;
  RecordFileWriter(path, *spec).write();
  ASSERT_NO_FATAL_FAILURE(fill_records(path, 200, 53, 4, expected));
}

// A split or merge of the file, under the header latch as the writer makes it.
int split_or_merge(fdesc &f, bool merge) {
  f.fd_modulus = 1; // a merge may go below the created modulus
  return under_header_latch(f, merge ? DBmerget30 : DBsplit30);
}

// The large records another session writes after the kill.
constexpr int kLargeAfterKill = 4;
std::string large_after_kill_key(int i) {
  return "S" + std::to_string(i);
}

// Another session writes the large records S0 to S3, then reads them and
// every expected record: the writes and reads that failed (100 when the
// file cannot be opened, -1 when the session never ended).
int large_writer_after_kill(const std::string &path, const std::map<std::string, std::string> &expected) {
  const pid_t other = start_child([&] {
    return as_process([&] {
      fdesc fd{};
      if (!open_or_fail(fd, path)) return 100;
      int wrong = 0;
      std::map<std::string, std::string> mine = expected;
      for (int i = 0; i < kLargeAfterKill; ++i) {
        const std::string k = large_after_kill_key(i);
        mine[k] = std::string(4000 + 900 * i, static_cast<char>('p' + i));
        if (write_record(fd, k, mine[k]) != 0) ++wrong;
      }
      for (const auto &[k, v] : mine) {
        int status = 0;
        if (read_record(fd, k, &status) != v) ++wrong;
      }
      DBclose(&fd);
      return wrong > 99 ? 99 : wrong;
    });
  });
  return bounded_wait(other);
}

// The keys found in the file are exactly the expected ones and those the
// other session wrote.
void expect_kept_and_written(const std::set<std::string> &found, std::map<std::string, std::string> expected) {
  for (int i = 0; i < kLargeAfterKill; ++i)
    expected[large_after_kill_key(i)] = "";
  EXPECT_EQ(found.size(), expected.size());
  for (const auto &kv : expected)
    EXPECT_EQ(found.count(kv.first), 1u) << kv.first;
}

} // namespace

TEST(StructureKill, OthersReadEveryRecordOfAChangeCutOffByTheKill) {
  const Case cases[] = {
      {"dynamic group split", 30, 0}, {"dynamic group merge", 30, 0}, {"B-tree cascade", 25, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/F";
      const bool merge = std::string(c.name).find("merge") != std::string::npos;
      std::map<std::string, std::string> expected;
      HashedFileSpec spec;
      std::function<int(fdesc &)> change;
      if (c.type == 30) {
        ASSERT_NO_FATAL_FAILURE(fill_dynamic(path, &spec, &expected));
        change = [merge](fdesc &f) { return split_or_merge(f, merge); };
      } else {
        ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
        // The insert that splits a leaf and the root over it, found on a
        // scratch copy.
        int n = 0;
        {
          const std::string scratch = dir.str() + "/S";
          ASSERT_EQ(do_mkdb(scratch.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
          fdesc s{};
          ASSERT_TRUE(open_or_fail(s, scratch));
          for (; tree_levels(&s) < 3; ++n) {
            ASSERT_LT(n, 5000);
            ASSERT_EQ(write_record(s, cascade_key(n), cascade_value(n)), 0);
          }
          DBclose(&s);
        }
        fdesc fd{};
        ASSERT_TRUE(open_or_fail(fd, path));
        for (int i = 0; i + 1 < n; ++i) {
          ASSERT_EQ(write_record(fd, cascade_key(i), cascade_value(i)), 0);
          expected[cascade_key(i)] = cascade_value(i);
        }
        DBclose(&fd);
        change = [n](fdesc &f) { return write_record(f, cascade_key(n - 1), cascade_value(n - 1)); };
      }

      Pipe ready, go;
      const pid_t other = start_child([&] { return survivor(path, expected, ready, go); });
      ASSERT_EQ(ready.recv(), 1);
      LogTap tap;
      tap.hold_completion_after(c.completed_records);
      const pid_t victim = start_child([&] {
        return as_process([&] {
          fdesc f{};
          if (!open_or_fail(f, path)) return 1;
          f.fd_logid = kLogId;
          change(f);
          return 2; // never gets here: it waits for the log
        });
      });
      // The victim waits for the write of its held-back record.
      ASSERT_TRUE(eventually([&] {
        int seen = 0;
        for (const auto &r : tap.records())
          seen += r.op == 13;
        return seen > c.completed_records;
      }));
      ASSERT_TRUE(settled(victim));
      kill(victim, SIGKILL);
      EXPECT_EQ(wait_exit(victim), 128 + SIGKILL);

      go.send(1);
      EXPECT_EQ(bounded_wait(other), 0) << "reads that failed in another session (-1: it never ended)";

      // Every chain (every node) walks soundly, no block lost.
      std::map<std::string, std::string> keys{{"SURVIVOR", ""}};
      for (const auto &kv : expected)
        keys.emplace(kv.first, "");
      if (c.type == 30) {
        EXPECT_EQ(walk_file(path, spec).size(), keys.size());
      } else {
        fdesc fd{};
        ASSERT_TRUE(open_or_fail(fd, path));
        EXPECT_EQ(walk_tree(&fd).keys.size(), keys.size());
        DBclose(&fd);
      }
    });
  }
}

// A session killed with SIGKILL in the middle of taking overflow buffers
// for a large record (the free chain's head already moved past them, the
// record's item not yet written) or for a group's new overflow block, or of
// giving a large record's buffers back (the buffers already marked free and
// linked to the free chain, the record's item not yet freed), in a hashed
// and in a dynamic file. Another session that then writes large records
// never gets a buffer that the cut-off record or group still uses, reads
// every other record, and every chain walks soundly with no buffer lost or
// used twice; the cut-off record is gone.
TEST(StructureKill, AWriterKilledInItsOverflowChangeLeavesNoBufferTwiceOrLost) {
  enum class Victim {
    NewLarge,     // writes the large record V
    RewriteShort, // rewrites BIG0 short
    SmallRecords  // writes small records V0, V1, ... until a group needs a new block
  };
  struct OverflowCase {
    const char *name;
    int type;
    int point; // the crash-test point where the writer dies
    Victim victim;
  };
  const OverflowCase cases[] = {
      {"dynamic file, buffers taken", 30, 22, Victim::NewLarge},
      {"dynamic file, buffers given back", 30, 62, Victim::RewriteShort},
      {"dynamic file, a group's new block taken", 30, 22, Victim::SmallRecords},
      {"hashed file, buffers taken", 18, 22, Victim::NewLarge},
      {"hashed file, buffers given back", 18, 62, Victim::RewriteShort},
      {"hashed file, a group's new block taken", 18, 22, Victim::SmallRecords},
  };
  for (const OverflowCase &c : cases) {
    SCOPED_TRACE(c.name);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/F";
      const HashedFileSpec spec = make_small_file(path, c.type);
      std::map<std::string, std::string> expected;
      ASSERT_NO_FATAL_FAILURE(fill_leaving_free_buffers(path, &expected));
      const std::string victim_key = c.victim == Victim::RewriteShort ? "BIG0" : "V";
      LogTap tap;
      ASSERT_NO_FATAL_FAILURE(killed_at_point(path, c.point, [&](fdesc &f) {
        if (c.victim == Victim::SmallRecords) {
          for (int i = 0; i < 5000; ++i)
            write_record(f, "V" + std::to_string(i), std::string(150, 'n'));
        } else {
          write_record(f, victim_key, c.victim == Victim::NewLarge ? std::string(6000, 'n') : "short");
        }
      }));
      expected.erase(victim_key);

      EXPECT_EQ(large_writer_after_kill(path, expected), 0)
          << "reads that failed in another session (-1: it never ended)";

      // The cut-off record and the small records written before it are gone
      // or kept; every other record is there.
      std::set<std::string> found;
      for (const auto &kv : walk_file(path, spec))
        if (kv.first != victim_key && kv.first[0] != 'V') found.insert(kv.first);
      expect_kept_and_written(found, expected);
    });
  }
}

// A writer stopped as its record change commits, every block of it
// written: killed there (SIGKILL), or failing there (a fatal error) in a
// live process. A change whose one write was its group's block leaves the
// key old or new, each whole; a change of more than one place (a large
// record's buffers taken or given back, a rewrite that frees its item and
// takes room again) is taken back whole, the key keeping its old value; a
// failure is taken back in either case. Another session then writes large
// records (never getting a buffer twice) and reads every other record, and
// every chain walks soundly.
TEST(StructureKill, AWriterStoppedAtItsCommitLeavesTheKeyOldOrNewAndTheGroupWhole) {
  constexpr int kCommitFault = 12001;
  struct CommitCase {
    const char *name;
    int type;
    const char *key;
    std::size_t length; // of the new value
    bool one_block;     // the change's only write is that of its group's block
  };
  const CommitCase cases[] = {
      {"hashed file, a record rewritten in place", 18, "R5", 8, true},
      {"dynamic file, a record rewritten in place", 30, "R5", 8, true},
      {"hashed file, a new record", 18, "V", 20, true},
      {"hashed file, a record rewritten longer", 18, "R5", 300, false},
      {"hashed file, a new large record", 18, "V", 6000, false},
      {"dynamic file, a new large record", 30, "V", 6000, false},
      {"hashed file, a large record rewritten short", 18, "BIG0", 5, false},
  };
  for (const bool killed : {true, false}) {
    for (const CommitCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (killed ? ", killed" : ", failing"));
      in_engine([&] {
        TempDir dir;
        const std::string path = dir.str() + "/F";
        const HashedFileSpec spec = make_small_file(path, c.type);
        std::map<std::string, std::string> expected;
        ASSERT_NO_FATAL_FAILURE(fill_leaving_free_buffers(path, &expected));
        const std::optional<std::string> old_value =
            expected.count(c.key) != 0 ? std::optional<std::string>(expected[c.key]) : std::nullopt;
        const std::string new_value(c.length, 'n');
        // The groups' bytes, which a change taken back leaves as they were.
        const auto groups = [&] {
          std::vector<unsigned char> all;
          for (const bool over : {false, true}) {
            const std::string at = path_of_blocks(path, spec, over);
            const auto bytes = read_file_range(at, spec.data_start(), std::filesystem::file_size(at));
            all.insert(all.end(), bytes.begin(), bytes.end());
            if (spec.type != 30) break;
          }
          return all;
        };
        const std::vector<unsigned char> groups_before = groups();
        const pid_t victim = start_child([&] {
          return as_process([&] {
            fdesc f{};
            if (!open_or_fail(f, path)) return 1;
            if (killed) {
              velmora::storage::commit_seam() = [] { raise(SIGKILL); };
              write_record(f, c.key, new_value);
              return 2; // never gets here
            }
            velmora::storage::commit_seam() = [] { fatal_error(kCommitFault); };
            const int got = velmora::catch_fatal(LAYER_VERB, [&] { (void)write_record(f, c.key, new_value); });
            velmora::storage::commit_seam() = nullptr;
            DBclose(&f);
            return got == kCommitFault ? 0 : 3;
          });
        });
        ASSERT_EQ(wait_exit(victim), killed ? 128 + SIGKILL : 0);
        if (!killed && c.one_block) {
          EXPECT_EQ(groups(), groups_before) << "the group's block was not taken back whole";
        }
        // The lock daemon's sweep of dead processes.
        if (killed) LK_release_dead();
        expected.erase(c.key);
        EXPECT_EQ(large_writer_after_kill(path, expected), 0)
            << "reads that failed in another session (-1: it never ended)";

        std::optional<std::string> now;
        {
          fdesc f{};
          ASSERT_TRUE(open_or_fail(f, path));
          int status = 0;
          const std::string got = read_record(f, c.key, &status);
          if (status == 0) now = got;
          EXPECT_TRUE(status == 0 || (status & 1) != 0) << "the read failed: " << status;
          DBclose(&f);
        }
        if (killed && c.one_block)
          EXPECT_TRUE(now == old_value || now == new_value) << "the key holds neither its old nor its new value";
        else
          EXPECT_TRUE(now == old_value) << "the change was not taken back";
        const std::map<std::string, std::string> walked = walk_file(path, spec);
        std::set<std::string> found;
        for (const auto &kv : walked)
          if (kv.first != c.key) found.insert(kv.first);
        expect_kept_and_written(found, expected);
      });
    }
  }
}

// The same for a B-tree file, whose large records keep their tails in
// overflow pages taken from and given back to the free-node chain: a
// session killed with the free chain's head already moved past the pages
// of a new large record, or with a large record's pages already marked free
// but its slot still naming them (a rewrite to a short record, a delete).
// Another session that then writes large records never gets a page that
// the cut-off record still names, reads every other record, and the tree
// walks soundly with every node of the file in the tree, a page of one
// record or on the free chain.
TEST(StructureKill, ABtreeWriterKilledInItsOverflowChangeLeavesNoPageTwiceOrLost) {
  enum class Victim {
    NewLarge,    // writes the large record V from free pages
    LargerThanFree, // writes V larger than the free pages: some pages new at the file's end
    RewriteShort, // rewrites BIG0 short
    Delete        // deletes BIG0
  };
  struct PageCase {
    const char *name;
    int point; // the crash-test point where the writer dies
    Victim victim;
  };
  const PageCase cases[] = {
      {"pages taken", 22, Victim::NewLarge},
      {"pages taken, some new at the file's end", 28, Victim::LargerThanFree},
      {"pages given back, not yet chained", 61, Victim::Delete},
      {"pages given back, chained before the head moved", 62, Victim::RewriteShort},
  };
  for (const PageCase &c : cases) {
    SCOPED_TRACE(c.name);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/B";
      ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 5), 0);
      std::map<std::string, std::string> expected;
      ASSERT_NO_FATAL_FAILURE(fill_leaving_free_buffers(path, &expected));
      const bool new_record = c.victim == Victim::NewLarge || c.victim == Victim::LargerThanFree;
      const std::string victim_key = new_record ? "V" : "BIG0";
      LogTap tap;
      ASSERT_NO_FATAL_FAILURE(killed_at_point(path, c.point, [&](fdesc &f) {
        if (c.victim == Victim::Delete)
          DBdelete(&f, key(victim_key), 0);
        else
          write_record(f, victim_key,
                       !new_record ? std::string("short")
                                   : std::string(c.victim == Victim::NewLarge ? 6000 : 16000, 'n'));
      }));
      expected.erase(victim_key);

      EXPECT_EQ(large_writer_after_kill(path, expected), 0)
          << "reads that failed in another session (-1: it never ended)";

      fdesc fd{};
      ASSERT_TRUE(open_or_fail(fd, path));
      const TreeWalk w = walk_tree(&fd);
      DBclose(&fd);
      std::set<std::string> found(w.keys.begin(), w.keys.end());
      found.erase(victim_key);
      expect_kept_and_written(found, expected);
    });
  }
}

namespace {

// The chain write of "DATA.30" whose number (from 1) the seam fails.
int g_failing_data_write = 0;
int g_data_writes = 0;
bool fail_numbered_data_write(bool over, std::int64_t) {
  return !over && ++g_data_writes == g_failing_data_write;
}

} // namespace

// A dynamic file's split or merge that stands (its record built and
// logged) but cannot write a group's chain takes its change back in its own
// process; one that a crash-test point stops leaves its change published,
// so that when its process is killed there the releaser takes it back, as
// after a death in the change. Either way a session that had the file open
// reads every record, writes one, reads them all again and after it closes
// and opens the file, and every group chain walks soundly with no block
// lost.
TEST(StructureKill, ASplitOrMergeThatFailsOrStopsLeavesOthersEveryRecord) {
  struct GiveUpCase {
    const char *name;
    bool merge;
    int failing_write; // the chain write of "DATA.30" that fails (0: none)
    int point;         // the crash-test point that stops the change (0: none)
  };
  const GiveUpCase cases[] = {
      {"split, the old group's write fails", false, 2, 0},
      {"split, the new group's write fails", false, 3, 0},
      {"merge, the target group's write fails", true, 1, 0},
      {"split stopped after the old group, then killed", false, 0, 82},
      {"merge stopped after the target group, then killed", true, 0, 93},
  };
  for (const GiveUpCase &c : cases) {
    SCOPED_TRACE(c.name);
    in_engine([&] {
      TempDir dir;
      const std::string path = dir.str() + "/F";
      HashedFileSpec spec;
      std::map<std::string, std::string> expected;
      ASSERT_NO_FATAL_FAILURE(fill_dynamic(path, &spec, &expected));
      Pipe ready, go, stopped;
      const pid_t other = start_child([&] { return survivor(path, expected, ready, go); });
      ASSERT_EQ(ready.recv(), 1);
      LogTap tap;
      const pid_t victim = start_child([&] {
        return as_process([&] {
          fdesc f{};
          if (!open_or_fail(f, path)) return 1;
          f.fd_logid = kLogId;
          g_failing_data_write = c.failing_write;
          velmora::storage::chain_write_seam() = c.failing_write != 0 ? &fail_numbered_data_write : nullptr;
          DBtest = c.point;
          const int r = split_or_merge(f, c.merge);
          velmora::storage::chain_write_seam() = nullptr;
          if (c.point == 0) {
            DBclose(&f);
            return r == 1 ? 0 : 3;
          }
          // Stopped: the process dies here.
          stopped.send(r);
          pause();
          return 2;
        });
      });
      if (c.point != 0) {
        EXPECT_EQ(stopped.recv(), 1);
        kill(victim, SIGKILL);
        EXPECT_EQ(wait_exit(victim), 128 + SIGKILL);
        // The lock daemon's sweep of dead processes.
        LK_release_dead();
      } else {
        EXPECT_EQ(wait_exit(victim), 0) << "the change did not give up";
      }
      go.send(1);
      EXPECT_EQ(bounded_wait(other), 0) << "reads that failed in another session (-1: it never ended)";
      std::map<std::string, std::string> keys{{"SURVIVOR", ""}};
      for (const auto &kv : expected)
        keys.emplace(kv.first, "");
      EXPECT_EQ(walk_file(path, spec).size(), keys.size());
    });
  }
}
