// Warm-start redo of a dynamic file's group split and merge and of a B-tree
// node split: the change is
// stopped at each crash-test point of the file layer after its record was
// logged, the logged record is registered and replayed as the roll-forward
// program does, and the file must hold the same records as before, read
// through the engine and found by a walk of every chain on disk (every
// overflow buffer used once or on the free chain), and must split or merge
// again afterwards. A completed change stamps the file with its record's
// LSN, so the same record is not replayed over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../storage/btree_walk.h"
#include "../storage/chain_walk.h"
#include "../storage/open_read_support.h"
#include "log_tap.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

using namespace velmora::test;
using velmora::load_le32;
using velmora::storage::Node;
using velmora::storage::NodeFormat;

namespace {

struct DynamicFile {
  HashedFileSpec spec;
  std::string path;
  fdesc fd{};
  DynamicFile(const std::string &p, int revision) : path(p) {
    spec.type = 30;
    spec.modulus = 3; // base 2, next split 2
    spec.split_load = 100000;
    spec.merge_load = 0;
    spec.revision = static_cast<std::uint32_t>(revision);
    { RecordFileWriter(path, spec).write(); }
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 1);
    fd.fd_modulus = 1; // the merge may go below the created modulus
  }
  ~DynamicFile() { close_fd(fd); }
  std::vector<std::int64_t> shape() {
    return {get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr),
            get_t30info(&fd, fd.fd_t30info, T30_BASE, nullptr),
            get_t30info(&fd, fd.fd_t30info, T30_NEXTSPLIT, nullptr)};
  }
  std::pair<std::uint32_t, std::uint32_t> lsn() {
    std::uint32_t l[2] = {0, 0};
    EXPECT_EQ(DBread_lsn(&fd, l), 0);
    return {l[0], l[1]};
  }
};

// Registers the record (logged under key) for the file and replays it at
// the same LSN.
int register_and_replay(fdesc &fd, std::vector<unsigned char> &rec, std::uint32_t log, std::uint32_t off,
                        std::string key = "") {
  std::uint32_t pos[5] = {0, 0, 0, log, off};
  const int inner = static_cast<int>(load_le32(rec.data()));
  int registered = 0;
  auto *k = reinterpret_cast<unsigned char *>(key.data());
  const int klen = static_cast<int>(key.size());
  EXPECT_EQ(TXwarm(&fd, klen, k, static_cast<int>(rec.size()), rec.data(), pos, TXWARM_REGISTER, inner,
                   &registered),
            0);
  EXPECT_EQ(registered, 1);
  return TXwarm(&fd, klen, k, static_cast<int>(rec.size()), rec.data(), pos, 0, inner, &registered);
}

// The records read back through the engine, and the keys found by a walk
// of every chain on disk, are exactly the expected ones.
std::string read_file_range_text(fdesc *fd) {
  const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
  std::string b(static_cast<std::size_t>(end), '\0');
  EXPECT_EQ(pread(fd->fd_mf.mf_fd, b.data(), b.size(), 0), end);
  return b;
}

void expect_records(DynamicFile &f, const std::map<std::string, std::string> &expected, bool walk = true) {
  std::map<std::string, std::string> keys;
  for (const auto &kv : expected)
    keys.emplace(kv.first, "");
  if (walk) {
    EXPECT_EQ(walk_file(f.path, f.spec), keys);
  }
  int wrong = 0;
  for (const auto &[k, v] : expected) {
    int status = 0;
    if (read_record(f.fd, k, &status) != v && ++wrong <= 3) ADD_FAILURE() << "record " << k << " differs";
  }
  EXPECT_EQ(wrong, 0);
}

} // namespace

// Each crash-test point of the split (81 before any block is written, 82
// after the old group, 83 after the new group) and of the merge (91 before
// any block, 92 before the overflow file grew, 93 after the target group,
// 94 after the data part was cut back), in both header layouts, on groups
// with overflow buffers and records whose data lies in buffers of their
// own. Point 0 is the uninterrupted change. A thinned-out file (most
// records deleted, the chains kept) merges into the target's first blocks
// and leaves the rest of its chain as it was: the replay must keep all of
// the target's blocks.
TEST(WarmBlockRedo, SplitAndMergeStoppedAtEachPointAreTakenBack) {
  in_engine([] {
    TempDir dir;
    struct Case {
      int point;
      int (*change)(fdesc *);
      unsigned char kind;
      bool thinned = false;
    } cases[] = {{0, DBsplit30, TXW_GROUP_SPLIT},        {81, DBsplit30, TXW_GROUP_SPLIT},
                 {82, DBsplit30, TXW_GROUP_SPLIT},       {83, DBsplit30, TXW_GROUP_SPLIT},
                 {0, DBmerget30, TXW_GROUP_MERGE},       {91, DBmerget30, TXW_GROUP_MERGE},
                 {92, DBmerget30, TXW_GROUP_MERGE},      {93, DBmerget30, TXW_GROUP_MERGE},
                 {94, DBmerget30, TXW_GROUP_MERGE},      {93, DBmerget30, TXW_GROUP_MERGE, true},
                 {94, DBmerget30, TXW_GROUP_MERGE, true}};
    std::int32_t logid = 300;
    for (const int revision : {0x10C, 0x20C}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(revision) + " point " + std::to_string(c.point) + " kind " +
                     std::to_string(c.kind) + (c.thinned ? " thinned" : ""));
        DynamicFile f(dir.str() + "/D" + std::to_string(logid), revision);
        std::map<std::string, std::string> before;
        for (unsigned i = 0; i < 200; ++i)
          before["R" + std::to_string(i)] = "value " + std::to_string(i) + std::string(i % 53, 'v');
        for (unsigned i = 0; i < 4; ++i)
          before["BIG" + std::to_string(i)] = std::string(5000 + 700 * i, static_cast<char>('a' + i));
        for (const auto &[k, v] : before)
          ASSERT_EQ(write_record(f.fd, k, v), 0);
        if (c.thinned) {
          // Long chains, then most of their records gone.
          for (unsigned i = 0; i < 600; ++i)
            ASSERT_EQ(write_record(f.fd, "T" + std::to_string(i), std::string(40, 't')), 0);
          for (unsigned i = 0; i < 600; ++i)
            ASSERT_EQ(DBdelete(&f.fd, key("T" + std::to_string(i)), 0), 0);
          for (unsigned i = 10; i < 200; ++i) {
            const std::string k = "R" + std::to_string(i);
            ASSERT_EQ(DBdelete(&f.fd, key(k), 0), 0);
            before.erase(k);
          }
        }
        expect_records(f, before);
        const std::vector<std::int64_t> shape = f.shape();
        // A change that moves a record whose data lies in buffers of its own
        // points the first buffer's back link at the record's new block: the
        // walk checks it after the change as well.
        const bool walk_after_change = true;

        f.fd.fd_logid = ++logid;
        std::vector<unsigned char> rec;
        {
          LogTap tap; // logging active: the record reaches the log first
          DBtest = c.point;
          EXPECT_EQ(under_header_latch(f.fd, c.change), c.point == 0 ? 0 : 1);
          EXPECT_EQ(DBtest, 0);
          const auto logged = tap.records();
          ASSERT_EQ(logged.size(), 1u);
          ASSERT_EQ(logged[0].op, 13);
          rec.assign(logged[0].data.begin(), logged[0].data.end());
        }
        ASSERT_EQ(rec[0], c.kind);
        const std::uint32_t rec_lsn[2] = {LG_last_lsn[0], LG_last_lsn[1]};
        EXPECT_NE(f.shape(), shape) << "the change reached the shape";

        if (c.point == 0) {
          // The completed change carries its record's LSN: not replayed.
          ASSERT_EQ(f.lsn(), std::make_pair(rec_lsn[0], rec_lsn[1]));
          const std::vector<std::int64_t> changed = f.shape();
          EXPECT_EQ(register_and_replay(f.fd, rec, rec_lsn[0], rec_lsn[1]), 0);
          EXPECT_EQ(f.shape(), changed);
          expect_records(f, before, walk_after_change);
          f.fd.fd_logid = 0;
          continue;
        }
        // The file one byte older than the record: it is replayed.
        ASSERT_NE(f.lsn(), std::make_pair(rec_lsn[0], rec_lsn[1]));
        LG_last_lsn[0] = rec_lsn[0];
        LG_last_lsn[1] = rec_lsn[1] - 1;
        DBwrite_lsn(&f.fd);
        EXPECT_EQ(register_and_replay(f.fd, rec, rec_lsn[0], rec_lsn[1]), 0);
        EXPECT_EQ(f.lsn(), std::make_pair(rec_lsn[0], rec_lsn[1])) << "stamped";
        EXPECT_EQ(f.shape(), shape) << "the shape before the change";
        expect_records(f, before);

        // The file changes again as it would have (unlogged: the log is
        // gone with the tap).
        f.fd.fd_logid = 0;
        EXPECT_EQ(under_header_latch(f.fd, c.change), 0);
        EXPECT_NE(f.shape(), shape);
        expect_records(f, before, walk_after_change);
      }
    }
  });
}

namespace {

struct BtreeFile {
  fdesc fd{};
  bool ok = false;
  BtreeFile(const std::string &path, int layout) {
    EXPECT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, layout), 0);
    int status = 0;
    ok = open_path(fd, path, &status) != 0;
  }
  ~BtreeFile() {
    if (ok) DBclose(&fd);
  }
};

// Long keys keep the separators few per internal node, so that internal
// nodes split after some dozens of leaf splits.
std::string tree_key(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "K%06d", n);
  return std::string(b) + std::string(150, 'k');
}
std::string tree_value(int n) {
  return std::string(250 + n % 100, static_cast<char>('a' + n % 26));
}

// A structure-change record as the roll-forward program reads it.
struct Logged13 {
  std::vector<unsigned char> data;
  std::uint32_t lsn[2];
  std::string key;
};

// The structure-change records appended since the tap was last cleared.
std::vector<Logged13> structure_records(LogTap &tap) {
  std::vector<Logged13> out;
  for (const auto &r : tap.records())
    if (r.op == 13) out.push_back(Logged13{{r.data.begin(), r.data.end()}, {r.lsn[0], r.lsn[1]}, r.key});
  return out;
}

// Registers and replays each record at its own LSN, in log order.
void replay_in_log_order(fdesc *fd, std::vector<Logged13> &recs) {
  for (auto &r : recs) {
    SCOPED_TRACE("kind " + std::to_string(r.data[0]));
    EXPECT_EQ(register_and_replay(*fd, r.data, r.lsn[0], r.lsn[1], r.key), 0);
    std::uint32_t now[2] = {0, 0};
    ASSERT_EQ(DBread_lsn(fd, now), 0);
    EXPECT_TRUE(now[0] == r.lsn[0] && now[1] == r.lsn[1]) << "stamped";
  }
}

// The tree walks soundly (every node in the tree, an overflow page or free,
// once) and holds exactly the expected records.
void expect_tree(fdesc *fd, const std::map<std::string, std::string> &expected) {
  const TreeWalk w = walk_tree(fd);
  std::vector<std::string> keys;
  for (const auto &kv : expected)
    keys.push_back(kv.first);
  if (w.keys != keys) {
    // Said briefly: the keys can be long and many.
    std::vector<std::string> missing, extra;
    std::set_difference(keys.begin(), keys.end(), w.keys.begin(), w.keys.end(), std::back_inserter(missing));
    std::set_difference(w.keys.begin(), w.keys.end(), keys.begin(), keys.end(), std::back_inserter(extra));
    ADD_FAILURE() << "the walk found " << w.keys.size() << " keys for " << keys.size() << ": "
                  << missing.size() << " missing (first " << (missing.empty() ? "" : missing[0].substr(0, 12))
                  << "), " << extra.size() << " not expected";
  }
  int wrong = 0;
  for (const auto &[k, v] : expected) {
    int status = 0;
    if (read_record(*fd, k, &status) != v && ++wrong <= 3) ADD_FAILURE() << "record " << k << " differs";
  }
  EXPECT_EQ(wrong, 0);
}

} // namespace

// Each crash-test point of the B-tree splits: a root leaf split (126 after
// the first node is taken, 127 after the second, 128 and 129 after each half
// is written, 130 after the root is rewritten), a leaf split under a parent
// (105 after the node is taken, 106 and 107 after each half, 108 after the
// parent took the separator), a root internal split (121 to 125) and an
// internal split under a parent (101 before its node is taken, 102 to 104),
// in both header layouts. The write that was stopped failed and is not in
// the file; the records logged by it are replayed in log order with LSNs
// newer than the file's. Point 0 is an uninterrupted root split, whose
// record carries the file's own LSN and is not replayed.
TEST(WarmBlockRedo, BtreeSplitStoppedAtEachPointIsTakenBack) {
  in_engine([] {
    TempDir dir;
    const int points[] = {0,   126, 127, 128, 129, 130, 105, 106, 107, 108,
                          121, 122, 123, 124, 125, 101, 102, 103, 104};
    std::int32_t logid = 600;
    for (const int layout : {3, 5}) {
      for (const int point : points) {
        SCOPED_TRACE("layout " + std::to_string(layout) + " point " + std::to_string(point));
        BtreeFile file(dir.str() + "/B" + std::to_string(++logid), layout);
        ASSERT_TRUE(file.ok);
        fdesc *fd = &file.fd;
        fd->fd_logid = logid;
        std::map<std::string, std::string> expected;
        std::vector<Logged13> recs;
        int n = 0;
        {
          LogTap tap;
          DBtest = point;
          for (;; ++n) {
            ASSERT_LT(n, 5000) << "the point was never reached";
            tap.clear();
            const int r = write_record(*fd, tree_key(n), tree_value(n));
            if (point != 0 && DBtest == 0) {
              EXPECT_NE(r, 0) << "a stopped write fails";
              recs = structure_records(tap);
              break;
            }
            ASSERT_EQ(r, 0);
            expected[tree_key(n)] = tree_value(n);
            if (point == 0 && !(recs = structure_records(tap)).empty()) break;
          }
          DBtest = 0;
        }
        ASSERT_FALSE(recs.empty());
        if (point == 0) {
          // The completed split carries its record's LSN: not replayed.
          ASSERT_EQ(recs.size(), 1u);
          ASSERT_EQ(recs[0].data[0], TXW_ROOT_SPLIT);
          std::uint32_t lsn[2] = {0, 0};
          ASSERT_EQ(DBread_lsn(fd, lsn), 0);
          EXPECT_TRUE(lsn[0] == recs[0].lsn[0] && lsn[1] == recs[0].lsn[1]);
          const std::string whole = read_file_range_text(fd);
          EXPECT_EQ(register_and_replay(*fd, recs[0].data, lsn[0], lsn[1]), 0);
          EXPECT_EQ(read_file_range_text(fd), whole) << "nothing replayed at the file's own LSN";
          expect_tree(fd, expected);
          fd->fd_logid = 0;
          continue;
        }
        replay_in_log_order(fd, recs);
        expect_tree(fd, expected);
        // The stopped write and more go in as they would have (unlogged: the
        // log is gone with the tap).
        fd->fd_logid = 0;
        for (int more = n; more < n + 40; ++more) {
          ASSERT_EQ(write_record(*fd, tree_key(more), tree_value(more)), 0);
          expected[tree_key(more)] = tree_value(more);
        }
        expect_tree(fd, expected);
        fd->fd_logid = 0;
      }
    }
  });
}

namespace {

// The number of ascending inserts after which the next one splits a leaf,
// its parent and the root: the insert that gives the tree its fourth level,
// found on a scratch file.
int cascading_insert(const std::string &path, int layout) {
  BtreeFile file(path, layout);
  EXPECT_TRUE(file.ok);
  for (int n = 0; n < 20000; ++n) {
    EXPECT_EQ(write_record(file.fd, cascade_key(n), cascade_value(n)), 0);
    if (tree_levels(&file.fd) == 4) return n;
  }
  ADD_FAILURE() << "no insert split a leaf, its parent and the root";
  return -1;
}

} // namespace

// A leaf split whose parent and root split too, stopped at each crash-test
// point on the way: in the leaf split (105 after its node is taken, 106 and
// 107 after each half, 108 after the parent update), in the parent's split
// (101 before its node is taken, 102 after, 103 and 104 after each half)
// and in the root's (121 and 122 after each node is taken, 123 and 124
// after each half, 125 after the root). The file is stamped only once the
// whole cascade is on disk, so the stopped insert's records are all newer
// than the file: replayed in log order they give back the tree before the
// insert, every record read by its ID and every node walked; the tree then
// grows on. The nodes come from the file's end, or from a chain of free
// nodes: each record's take-back then finds the chain as the take-backs of
// the records before it left it, and no node may end on it twice or be
// lost from it.
TEST(WarmBlockRedo, BtreeCascadingSplitStoppedAtEachPointIsTakenBack) {
  TempDir dir;
  const int points[] = {105, 106, 107, 108, 101, 102, 103, 104, 121, 122, 123, 124, 125};
  std::map<int, int> cascade; // layout -> the inserts before the cascading one
  for (const int layout : {3, 5}) {
    // The tree before the cascading insert, made once and copied for each
    // point.
    const std::string base = dir.str() + "/base" + std::to_string(layout);
    const std::string count = base + ".count";
    in_engine([&] {
      const int n = cascading_insert(dir.str() + "/scratch" + std::to_string(layout), layout);
      ASSERT_GT(n, 0);
      BtreeFile file(base, layout);
      ASSERT_TRUE(file.ok);
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(write_record(file.fd, cascade_key(i), cascade_value(i)), 0);
      std::ofstream(count) << n;
    });
    std::ifstream(count) >> cascade[layout];
    ASSERT_GT(cascade[layout], 0);
  }
  std::int32_t logid = 800;
  for (const int layout : {3, 5}) {
    const int n = cascade[layout];
    for (const int free_nodes : {0, 6}) {
      for (const int point : points) {
        ++logid;
        // Each point in a process of its own: a stopped change leaves its
        // latches to the end of the process, as a crash would.
        in_engine([&] {
          SCOPED_TRACE("layout " + std::to_string(layout) + " point " + std::to_string(point) + ", " +
                       std::to_string(free_nodes) + " free nodes");
          const std::string path = dir.str() + "/C" + std::to_string(logid);
          std::filesystem::copy_file(dir.str() + "/base" + std::to_string(layout), path);
          fdesc fdv{};
          int status = 0;
          ASSERT_NE(open_path(fdv, path, &status), 0);
          struct Close {
            fdesc *fd;
            ~Close() { DBclose(fd); }
          } close{&fdv};
          fdesc *fd = &fdv;
          if (free_nodes > 0) {
            // A chain of free nodes past the tree, the first at its head.
            const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
            for (int i = 0; i < free_nodes; ++i) {
              const std::int64_t next = i + 1 < free_nodes ? end + (i + 1) * T25_NODESIZE : 0;
              ASSERT_EQ(TXwarm_free_node(fd, end + i * T25_NODESIZE, next), 0);
            }
            ASSERT_EQ(DBt25putfree(fd, end), 0);
            DBt25unlatch(fd);
          }
          std::map<std::string, std::string> expected;
          for (int i = 0; i < n; ++i)
            expected[cascade_key(i)] = cascade_value(i);
          fd->fd_logid = logid;
          std::vector<Logged13> recs;
          {
            LogTap tap;
            DBtest = point;
            EXPECT_NE(write_record(*fd, cascade_key(n), cascade_value(n)), 0) << "the insert stopped";
            EXPECT_EQ(DBtest, 0) << "the point was reached";
            DBtest = 0;
            recs = structure_records(tap);
          }
          ASSERT_FALSE(recs.empty());
          if (point >= 121) {
            // The whole cascade was logged before the stop in the root.
            std::vector<unsigned char> kinds;
            for (const Logged13 &r : recs)
              kinds.push_back(r.data[0]);
            EXPECT_EQ(kinds, (std::vector<unsigned char>{TXW_NODE_SPLIT, TXW_NODE_SPLIT, TXW_ROOT_SPLIT}));
          }
          replay_in_log_order(fd, recs);
          fd->fd_logid = 0;
          expect_tree(fd, expected);
          for (int more = n; more < n + 30; ++more) {
            ASSERT_EQ(write_record(*fd, cascade_key(more), cascade_value(more)), 0);
            expected[cascade_key(more)] = cascade_value(more);
          }
          expect_tree(fd, expected);
        });
      }
    }
  }
}

// The releases and the sharing of entries with a sibling, stopped at each
// crash-test point they reach in a tree of a root over two leaves:
// deleting from the first key empties the first leaf (17 with its
// neighbour's link at 5 to 8 and its node given back at 9 to 12), and the
// root, left with one child, is replaced by it (14 at 41 and 42); deleting
// from the last key empties the last leaf (its neighbour's link at 1 to 4).
// Over three leaves the root keeps two children and loses one separator
// (40: the leaf given back, the root not yet packed).
// Inserting after
// the first leaf was thinned out shares entries with it (15 at 71 to 74).
// A stopped delete is finished by recovery; a stopped insert is not in the
// file.
TEST(WarmBlockRedo, BtreeReleaseAndSharingStoppedAtEachPoint) {
  TempDir dir;
  enum Mode { kFromFirst, kFromLast, kShare };
  const struct Case {
    Mode mode;
    int records; // 30: a root over two leaves; 45: over three
    std::vector<int> points;
  } cases[] = {{kFromFirst, 30, {5, 6, 7, 8, 9, 10, 11, 12, 41, 42}},
               {kFromLast, 30, {1, 2, 3, 4, 41, 42}},
               {kFromFirst, 45, {5, 8, 9, 12, 40}},
               {kFromLast, 45, {1, 4, 40}},
               {kShare, 30, {71, 72, 73, 74}}};
  std::int32_t logid = 900;
  for (const int layout : {3, 5}) {
    for (const Case &c : cases) {
      for (const int point : c.points) {
        ++logid;
        // Each case in a process of its own: a stopped change leaves its
        // latches to the end of the process, as a crash would.
        in_engine([&] {
          SCOPED_TRACE("layout " + std::to_string(layout) + " mode " + std::to_string(c.mode) + " records " +
                       std::to_string(c.records) + " point " + std::to_string(point));
          BtreeFile file(dir.str() + "/R" + std::to_string(logid), layout);
          ASSERT_TRUE(file.ok);
          fdesc *fd = &file.fd;
          std::map<std::string, std::string> expected;
          int n = 0;
          for (; n < c.records; ++n) {
            ASSERT_EQ(write_record(*fd, tree_key(n), tree_value(n)), 0);
            expected[tree_key(n)] = tree_value(n);
          }
          const TreeWalk w = walk_tree(fd);
          ASSERT_EQ(w.leaves.size(), c.records == 30 ? 2u : 3u);
          if (c.mode == kShare) {
            // The first leaf keeps two entries.
            const auto leaf = node_at(fd, w.leaves[0]);
            const Node first(NodeFormat::of(fd), const_cast<unsigned char *>(leaf.data()));
            for (int i = 0; i + 2 < first.count(); ++i) {
              ASSERT_EQ(DBdelete(fd, key(w.keys[static_cast<std::size_t>(i)]), 0), 0);
              expected.erase(w.keys[static_cast<std::size_t>(i)]);
            }
          }

          fd->fd_logid = logid;
          std::vector<Logged13> recs;
          {
            LogTap tap;
            DBtest = point;
            std::vector<std::string> order;
            for (const auto &kv : expected)
              order.push_back(kv.first);
            if (c.mode == kFromLast) std::reverse(order.begin(), order.end());
            for (std::size_t i = 0;; ++i) {
              tap.clear();
              if (c.mode == kShare) {
                ASSERT_LT(n, 200) << "the point was never reached";
                const int r = write_record(*fd, tree_key(n), tree_value(n));
                if (DBtest == 0) {
                  EXPECT_NE(r, 0) << "a stopped insert fails";
                  break;
                }
                ASSERT_EQ(r, 0);
                expected[tree_key(n)] = tree_value(n);
                ++n;
              } else {
                ASSERT_LT(i, order.size()) << "the point was never reached";
                // A delete stopped after the leaf was half given back may
                // meet that node on its way out; the stop is the crash.
                int r = -1;
                try {
                  velmora::ErrorLayer layer(LAYER_VERB); // a fatal error unwinds to it
                  r = DBdelete(fd, key(order[i]), 0);
                } catch (const velmora::FatalError &) {
                  ASSERT_EQ(DBtest, 0) << "only a stopped delete fails";
                }
                expected.erase(order[i]); // a stopped delete is finished by recovery
                if (DBtest == 0) break;
                ASSERT_EQ(r, 0);
              }
            }
            recs = structure_records(tap);
            DBtest = 0;
          }
          ASSERT_FALSE(recs.empty());
          replay_in_log_order(fd, recs);
          expect_tree(fd, expected);

          // The tree goes on growing and shrinking.
          fd->fd_logid = 0;
          for (int more = n; more < n + 40; ++more) {
            ASSERT_EQ(write_record(*fd, tree_key(more), tree_value(more)), 0);
            expected[tree_key(more)] = tree_value(more);
          }
          for (int gone = 0; gone < 10 && !expected.empty(); ++gone) {
            ASSERT_EQ(DBdelete(fd, key(expected.begin()->first), 0), 0);
            expected.erase(expected.begin());
          }
          expect_tree(fd, expected);
        });
      }
    }
  }
}

// A large B-tree record's overflow pages taken and then cut off (kind 9):
// stopped before the pages were used (22 after the free chain's head moved
// with pages from the chain, 23 and 24 while the file grew by new pages, 28
// once all were taken), the replay puts every listed page back on the free
// chain and the record of the key as it stands stays, and a large write
// afterwards reuses the pages instead of growing the file; an
// uninterrupted write replayed at a newer LSN keeps its record and its
// pages. Either way the tree walks soundly. A write whose leaf splits first logs
// the split before the pages: both are taken back, the pages' over the free
// chain as the split's take-back left it.
TEST(WarmBlockRedo, BtreeOverflowPagesTakenAreGivenBack) {
  in_engine([] {
    TempDir dir;
    const struct Case {
      int point;
      bool chain_first;    // the pages come from the free chain, not the file's end
      bool splits = false; // a new key into a full root leaf, which splits first
    } cases[] = {{22, true}, {28, true}, {23, false}, {24, false}, {0, true}, {22, true, true}};
    const std::string small = "as it stands";
    const std::string big(40000, 'q');
    std::int32_t logid = 700;
    for (const int layout : {3, 5}) {
      for (const Case &c : cases) {
        SCOPED_TRACE("layout " + std::to_string(layout) + " point " + std::to_string(c.point) +
                     (c.splits ? " after a split" : ""));
        BtreeFile file(dir.str() + "/P" + std::to_string(++logid), layout);
        ASSERT_TRUE(file.ok);
        fdesc *fd = &file.fd;
        std::map<std::string, std::string> expected;
        for (int n = 0; n < 6; ++n) {
          ASSERT_EQ(write_record(*fd, tree_key(n), tree_value(n)), 0);
          expected[tree_key(n)] = tree_value(n);
        }
        if (!c.splits) {
          ASSERT_EQ(write_record(*fd, "K", small), 0);
          expected["K"] = small;
        }
        if (c.chain_first) {
          // Pages on the free chain: a large record written and deleted.
          ASSERT_EQ(write_record(*fd, "GONE", big), 0);
          ASSERT_EQ(DBdelete_t25(fd, STR{4, reinterpret_cast<unsigned char *>(const_cast<char *>("GONE"))},
                                 nulstr, 0),
                    DBR_DONE);
        }
        for (int n = 0; c.splits && expected.size() < T25_MAXLEAF; ++n) {
          // The root leaf filled to its most entries: a new key splits it.
          const std::string k = "L" + std::to_string(1000 + n);
          ASSERT_EQ(write_record(*fd, k, "v"), 0);
          expected[k] = "v";
        }
        const std::int64_t free_before = walk_tree(fd).free_count;
        fd->fd_logid = logid;
        std::vector<Logged13> recs;
        {
          LogTap tap;
          DBtest = c.point;
          const int r = write_record(*fd, "K", big);
          DBtest = 0;
          recs = structure_records(tap);
          if (c.point != 0) {
            EXPECT_NE(r, 0) << "a stopped write fails";
          } else {
            ASSERT_EQ(r, 0);
          }
        }
        ASSERT_EQ(recs.size(), c.splits ? 2u : 1u);
        if (c.splits) {
          ASSERT_EQ(recs[0].data[0], TXW_ROOT_SPLIT);
        }
        const Logged13 &taken = recs.back();
        ASSERT_EQ(taken.data[0], TXW_CHAIN_TAKEN);
        ASSERT_EQ(taken.key, "K");
        const std::uint32_t npages = load_le32(taken.data.data() + 20);
        ASSERT_GT(npages, 1u);
        // Written whole, the record is offered again at a newer LSN: its
        // pages were filled before the leaf named them, so the take stays.
        const bool whole = c.point == 0;
        if (whole) {
          expected["K"] = big;
          ++recs[0].lsn[1];
        }
        replay_in_log_order(fd, recs);
        fd->fd_logid = 0;
        expect_tree(fd, expected);
        const TreeWalk w = walk_tree(fd);
        for (std::uint32_t i = 0; i < npages; ++i) {
          const auto page = static_cast<std::int64_t>(velmora::load_le64(taken.data.data() + 24 + 8 * i));
          EXPECT_EQ(w.owner.count(page) == 1 ? w.owner.at(page) : 0, whole ? 2 : 3)
              << "page " << page << (whole ? " is not the record's" : " is not free");
        }
        if (whole) continue;
        EXPECT_GE(w.free_count, free_before);
        const auto size = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
        ASSERT_EQ(write_record(*fd, "K", big), 0);
        expected["K"] = big;
        expect_tree(fd, expected);
        EXPECT_EQ(lseek(fd->fd_mf.mf_fd, 0, SEEK_END), size) << "the pages were reused";
      }
    }
  });
}
