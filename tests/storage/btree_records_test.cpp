// Records of B-tree files through the file layer (DBwrite, DBread,
// DBdelete, DBprobe): slot placement with overflow pages, random writes,
// rewrites and deletes against a model with the structure walker, deletes
// down to an empty root, and the rebalancing of a full leaf into a sibling.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../storage/btree_internal.h"
#include "btree_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"
#include "velmora/log_capture.h"
#include "velmora/overflow.h"

using velmora::storage::Node;
using velmora::storage::NodeFormat;
using velmora::test::in_engine;
using velmora::test::key;
using velmora::test::node_at;
using velmora::test::open_path;
using velmora::test::read_record;
using velmora::test::TempDir;
using velmora::test::walk_tree;

namespace {

struct BtreeFile {
  BtreeFile(const std::string &p, int layout) : path(p) {
    EXPECT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, layout), 0);
    int status = 0;
    ok = open_path(fd, path, &status) != 0;
    EXPECT_TRUE(ok) << status;
  }
  ~BtreeFile() {
    if (ok) DBclose(&fd);
  }
  void reopen() {
    DBclose(&fd);
    fd = fdesc{};
    int status = 0;
    ok = open_path(fd, path, &status) != 0;
    EXPECT_TRUE(ok) << status;
  }
  std::string path;
  fdesc fd{};
  bool ok = false;
};

int write(fdesc *fd, const std::string &id, const std::string &rec) {
  int status = 0;
  return DBwrite(fd, key(id), key(rec), 0, &status);
}

std::string id_of(int n) {
  char b[24];
  std::snprintf(b, sizeof b, "R%07d", n);
  return std::string(b) + std::string(static_cast<std::size_t>(n % 13), 'x');
}

// Records of every size class: tiny, middling, just under and over a slot,
// several pages.
std::string record_of(int n, int version) {
  static const int sizes[] = {0, 1, 7, 90, 400, 1015, 1020, 3000, 8180, 20000};
  const int size = sizes[(n * 7 + version) % 10];
  std::string r(static_cast<std::size_t>(size), '.');
  for (int i = 0; i < size; ++i)
    r[static_cast<std::size_t>(i)] = static_cast<char>("abcdefghij\xFE\xFDXYZ"[(i + n + version) % 15]);
  return r;
}

// The slot of a record as the leaf holds it.
std::vector<unsigned char> slot_of(fdesc *fd, const std::string &id, int *pages) {
  const std::int64_t leaf =
      DBt25leaf(fd, static_cast<int>(id.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())), LK_READ, 1);
  std::vector<unsigned char> b = node_at(fd, leaf);
  Node n(NodeFormat::of(fd), b.data());
  for (int i = 0; i < n.count(); ++i) {
    if (velmora::test::text(n.key(i)) != id) continue;
    std::vector<unsigned char> s(n.slot(i), n.slot(i) + n.len(i));
    *pages = 0;
    if (velmora::load_le16(s.data()) & T25_SLOT_OVERFLOW) {
      std::int64_t at = velmora::load_le_word(s.data() + 2, fd->fd_layout == 5 ? 8 : 4);
      while (at != 0) {
        ++*pages;
        std::vector<unsigned char> pg = node_at(fd, at);
        at = get_t25info(fd, pg.data(), T25_NEXT, 0, nullptr);
      }
    }
    return s;
  }
  return {};
}

TEST(BtreeRecords, SlotPlacementAndOverflowPages) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    struct Case {
      std::string id;
      int length;
      int slot;
      int pages;
    } cases[] = {
        {"ab", 1018, 1024, 0}, // need 1024: one slot
        {"cd", 1020, 12, 1},   // need 1026: one page's worth moves out
        {"ef", 0, 8, 0},       // header, id, end mark, padding
        {"gh", 9190, 1020, 1}, // 9200 less one page: 1020
        {"ij", 20000, 12, 3},  // three pages, the slot raised to id + 7
    };
    for (const Case &c : cases) {
      std::string rec(static_cast<std::size_t>(c.length), 'r');
      for (std::size_t i = 0; i < rec.size(); ++i)
        rec[i] = static_cast<char>('A' + i % 26);
      ASSERT_EQ(write(fd, c.id, rec), 0) << c.id;
      int pages = -1;
      const std::vector<unsigned char> s = slot_of(fd, c.id, &pages);
      ASSERT_FALSE(s.empty()) << c.id;
      EXPECT_EQ(static_cast<int>(s.size()), c.slot) << c.id;
      EXPECT_EQ(pages, c.pages) << c.id;
      EXPECT_TRUE(velmora::load_le16(s.data()) & T25_SLOT_COUNTED);
      int status = -1;
      EXPECT_EQ(read_record(*fd, c.id, &status), rec) << c.id;
      EXPECT_EQ(status, 0);
    }
    // The head of the 1020-byte record is its first 3 bytes.
    int pages = 0;
    const std::vector<unsigned char> s = slot_of(fd, "cd", &pages);
    EXPECT_EQ(std::string(s.begin() + 9, s.end()), "ABC");
    // A rewrite keeps the index and gives the old pages back once the new
    // ones are named: the file grows by the new pages once, and the next
    // rewrite takes the old ones again.
    const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
    ASSERT_EQ(write(fd, "ij", std::string(19000, 'y')), 0);
    EXPECT_EQ(lseek(fd->fd_mf.mf_fd, 0, SEEK_END), end + 3 * velmora::storage::kNodeSize);
    ASSERT_EQ(write(fd, "ij", std::string(19000, 'z')), 0);
    EXPECT_EQ(lseek(fd->fd_mf.mf_fd, 0, SEEK_END), end + 3 * velmora::storage::kNodeSize);
    int status = 0;
    EXPECT_EQ(read_record(*fd, "ij", &status), std::string(19000, 'z'));
    walk_tree(fd);
    // Probe and delete, absent ones included.
    EXPECT_EQ(DBdelete(fd, key("nothing"), 0), 0);
    EXPECT_EQ(DBdeleted, 0);
    DBprobe(fd, key("gh"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(DBdelete(fd, key("gh"), 0), 0);
    EXPECT_EQ(DBdeleted, 1);
    DBprobe(fd, key("gh"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_record(*fd, "gh", &status), "");
    EXPECT_EQ(status, 1);
    const velmora::test::TreeWalk w = walk_tree(fd);
    EXPECT_GE(w.free_count, 1) << "the deleted record's page is on the free chain";
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// The record of a slot: counted data less its padding (any byte allowed),
// or, on older files, the data up to the first 0xFF.
TEST(BtreeRecords, RecordOfASlot) {
  fdesc fd{};
  fd.fd_layout = 3;
  struct Case {
    unsigned hdr;
    std::string bytes; // after the header
    std::string record;
  } cases[] = {
      {T25_SLOT_COUNTED | T25_SLOT_PADDED,
       std::string("id\xFF"
                   "abcdef\xFF\xFF\xFF\xFF\x05",
                   14),
       "abcdef"},
      {T25_SLOT_COUNTED, std::string("id\xFFx\xFFy", 6), std::string("x\xFFy", 3)},
      {0,
       std::string("id\xFF"
                   "abc\xFF\xFF",
                   8),
       "abc"},
      {T25_SLOT_COUNTED, std::string("id", 2), ""},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> slot(2);
    velmora::store_le16(slot.data(), static_cast<std::uint16_t>(c.hdr));
    slot.insert(slot.end(), c.bytes.begin(), c.bytes.end());
    STR out{0, nullptr};
    ASSERT_EQ(DBt25getrec(&fd, slot.data(), static_cast<int>(slot.size()), &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), static_cast<std::size_t>(out.length)),
              c.record);
    KQfree(out.data);
  }
}

class BtreeRandom : public ::testing::TestWithParam<int> {};

// Random writes, rewrites and deletes of records of every size, the walker
// every 250 operations, then a reopen and a comparison with the model.
TEST_P(BtreeRandom, UpdatesMatchTheModelAndKeepTheStructure) {
  const int layout = GetParam();
  in_engine([layout] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", layout);
    ASSERT_TRUE(file.ok);
    std::map<std::string, std::string> model;
    std::mt19937 rng(static_cast<unsigned>(layout) * 77u);
    for (int op = 0; op < 4000; ++op) {
      const int n = static_cast<int>(rng() % 700);
      const std::string id = id_of(n);
      if (rng() % 3 == 0) {
        ASSERT_EQ(DBdelete(&file.fd, key(id), 0), 0) << op;
        EXPECT_EQ(DBdeleted, model.erase(id) ? 1 : 0) << op;
      } else {
        const std::string rec = record_of(n, op);
        ASSERT_EQ(write(&file.fd, id, rec), 0) << op;
        model[id] = rec;
      }
      if (op % 250 == 249) {
        const velmora::test::TreeWalk w = walk_tree(&file.fd);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "after operation " << op;
        ASSERT_EQ(w.keys.size(), model.size()) << op;
      }
    }
    file.reopen();
    const velmora::test::TreeWalk w = walk_tree(&file.fd);
    std::vector<std::string> want;
    for (const auto &[k, v] : model)
      want.push_back(k);
    EXPECT_EQ(w.keys, want);
    for (const auto &[k, v] : model) {
      int status = -1;
      ASSERT_EQ(read_record(file.fd, k, &status), v) << k;
      ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, BtreeRandom, ::testing::Values(3, 5));

// Processes writing, rewriting and deleting records of their own in one
// file at once: afterwards the tree is sound and holds exactly what each
// process left.
TEST(BtreeRandom, ConcurrentWritersAndDeletersShareTheFile) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/B";
    {
      BtreeFile file(path, 3);
      ASSERT_TRUE(file.ok);
    }
    constexpr int kProcs = 3, kOps = 1500, kKeys = 400;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      kids.push_back(velmora::test::start_child([&, p] {
        return velmora::test::as_process([&] {
          fdesc f{};
          int st = 0;
          if (!open_path(f, path, &st)) return 1;
          std::mt19937 rng(static_cast<unsigned>(p) + 11u);
          std::map<int, std::string> mine;
          int bad = 0;
          for (int op = 0; op < kOps; ++op) {
            const int n = static_cast<int>(rng() % kKeys) * kProcs + p;
            if (rng() % 4 == 0) {
              if (DBdelete(&f, key(id_of(n)), 0) != 0) ++bad;
              mine.erase(n);
            } else {
              const std::string rec = record_of(n, op);
              if (write(&f, id_of(n), rec) != 0) ++bad;
              mine[n] = rec;
            }
          }
          // Each process checks its own records, then reports them.
          for (const auto &[n, rec] : mine) {
            int status = -1;
            if (read_record(f, id_of(n), &status) != rec) ++bad;
          }
          if (DBlatchcnt != 0) ++bad;
          DBclose(&f);
          std::string list;
          for (const auto &[n, rec] : mine)
            list += std::to_string(n) + ",";
          FILE *out = std::fopen((path + ".p" + std::to_string(p)).c_str(), "w");
          if (out == nullptr) return 3;
          std::fputs(list.c_str(), out);
          std::fclose(out);
          return bad == 0 ? 0 : 2;
        });
      }));
    }
    for (pid_t k : kids)
      EXPECT_EQ(velmora::test::wait_exit(k), 0);
    std::vector<std::string> want;
    for (int p = 0; p < kProcs; ++p) {
      FILE *in = std::fopen((path + ".p" + std::to_string(p)).c_str(), "r");
      ASSERT_NE(in, nullptr);
      char buf[16];
      int c = 0, len = 0;
      while ((c = std::fgetc(in)) != EOF) {
        if (c == ',') {
          want.push_back(id_of(std::atoi(std::string(buf, static_cast<std::size_t>(len)).c_str())));
          len = 0;
        } else if (len < 15) {
          buf[len++] = static_cast<char>(c);
        }
      }
      std::fclose(in);
    }
    std::sort(want.begin(), want.end());
    fdesc f{};
    int st = 0;
    ASSERT_TRUE(open_path(f, path, &st));
    const velmora::test::TreeWalk w = walk_tree(&f);
    EXPECT_EQ(w.keys, want);
    DBclose(&f);
  });
}

// Ten thousand records deleted in random order, the walker every hundred
// deletes: at the end the root is an empty leaf and every other node is
// on the free chain or was cut off the file.
TEST(BtreeDelete, RandomDeletesLeaveAnEmptyRootLeaf) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    // Long ids make separators long enough for internal nodes to split.
    const auto long_id = [](int n) { return id_of(n) + std::string(60, '-'); };
    std::vector<int> ids;
    for (int n = 0; n < 10000; ++n) {
      ASSERT_EQ(write(fd, long_id(n), n % 50 == 0 ? std::string(9000, 'p') : "rec" + std::to_string(n)), 0)
          << n;
      ids.push_back(n);
    }
    const velmora::test::TreeWalk full = walk_tree(fd);
    ASSERT_GE(full.max_depth, 2);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(99));
    std::size_t left = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(DBdelete(fd, key(long_id(ids[i])), 0), 0) << i;
      ASSERT_EQ(DBdeleted, 1) << i;
      --left;
      if (i % 100 == 99) {
        const velmora::test::TreeWalk w = walk_tree(fd);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "after delete " << i;
        ASSERT_EQ(w.keys.size(), left);
      }
    }
    const velmora::test::TreeWalk w = walk_tree(fd);
    std::vector<unsigned char> root = node_at(fd, fd->fd_datastart);
    Node r(NodeFormat::of(fd), root.data());
    EXPECT_EQ(r.tag(), T25_LEAF);
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.free_head(), 0);
    EXPECT_EQ(w.owner.size(), static_cast<std::size_t>(1 + w.free_count));
    EXPECT_LT(w.end, full.end) << "the nodes at the file's end were cut off";
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// A full leaf whose sibling under the same parent is nearly empty moves
// entries into the sibling instead of splitting: no node is taken, the
// parent's separator follows, and every record stays readable.
TEST(BtreeMerge, FullLeafRebalancesIntoASparseSibling) {
  in_engine([] {
    TempDir dir;
    for (char side : {'L', 'R'}) {
      SCOPED_TRACE(side);
      BtreeFile file(dir.str() + "/B" + side, 3);
      ASSERT_TRUE(file.ok);
      fdesc *fd = &file.fd;
      // Two leaves of 500-byte records under the root.
      std::map<std::string, std::string> model;
      int n = 0;
      for (; n < 16; ++n) {
        model[id_of(n * 10)] = std::string(500, 'a' + n % 26);
        ASSERT_EQ(write(fd, id_of(n * 10), model[id_of(n * 10)]), 0);
      }
      velmora::test::TreeWalk w = walk_tree(fd);
      ASSERT_EQ(w.leaves.size(), 2u);
      // Empty one leaf down to two keys, then fill the other until full.
      const std::size_t sparse = side == 'L' ? 0 : 1;
      std::vector<unsigned char> sb = node_at(fd, w.leaves[sparse]);
      Node s(NodeFormat::of(fd), sb.data());
      std::vector<std::string> drop;
      for (int i = side == 'L' ? 0 : 2; i < s.count() - (side == 'L' ? 2 : 0); ++i)
        drop.push_back(velmora::test::text(s.key(i)));
      for (const std::string &k : drop) {
        ASSERT_EQ(DBdelete(fd, key(k), 0), 0);
        model.erase(k);
      }
      const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
      // Keys that go into the other leaf, until it is full and rebalances.
      const int base = side == 'L' ? 151 : 1;
      bool merged = false;
      for (int i = 0; i < 20 && !merged; ++i) {
        const std::string id = id_of(base + i) + "m";
        model[id] = std::string(500, 'q');
        DBt25trace = 1;
        ::testing::internal::CaptureStdout();
        const int r = write(fd, id, model[id]);
        const std::string trace = ::testing::internal::GetCapturedStdout();
        DBt25trace = 0;
        ASSERT_EQ(r, 0) << i;
        merged = trace.find(std::string("In DBmerget25 BEFORE ") + side) != std::string::npos;
        EXPECT_EQ(trace.find("BEFORE leaf split"), std::string::npos) << i;
      }
      EXPECT_TRUE(merged);
      EXPECT_EQ(lseek(fd->fd_mf.mf_fd, 0, SEEK_END), end) << "no node was added";
      w = walk_tree(fd);
      EXPECT_EQ(w.leaves.size(), 2u);
      std::vector<std::string> want;
      for (const auto &[k, v] : model)
        want.push_back(k);
      EXPECT_EQ(w.keys, want);
      for (const auto &[k, v] : model) {
        int status = -1;
        EXPECT_EQ(read_record(*fd, k, &status), v) << k;
      }
    }
  });
}

TEST(BtreeMerge, RightSiblingWithSixtyFiveKeysIsRefused) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    const NodeFormat f = NodeFormat::of(fd);
    std::vector<unsigned char> full(T25_NODESIZE, 0), sib(T25_NODESIZE, 0);
    Node N(f, full.data()), S(f, sib.data());
    N.set_tag(T25_LEAF);
    S.set_tag(T25_LEAF);
    for (int i = 0; i < 65; ++i) {
      unsigned char *p = sib.data() + f.l_data + 8 * i;
      velmora::store_le16(p, static_cast<std::uint16_t>(i));
      p[2] = static_cast<unsigned char>('A' + i / 26);
      p[3] = static_cast<unsigned char>('a' + i % 26);
      p[4] = 0xFF;
      S.set_off(i, 8 * i);
      S.set_len(i, 8);
    }
    S.set_count(65);
    S.set_free_head(8 * 65);
    velmora::storage::t25path().ensure(2);
    velmora::storage::t25path().depth = 1;
    const std::vector<unsigned char> before = full;
    const std::string k = "new";
    EXPECT_EQ(DBmerget25(fd, 0, 8, 1, key(k), 'R', 0x4000, sib.data(), 0x2000, full.data()), -2);
    EXPECT_EQ(full, before);
    velmora::storage::t25path().depth = 0;
  });
}

// With index updating switched off, a write or delete of a file with
// indexes marks them out of date in header field 4 (and in the descriptor).
TEST(BtreeRecords, UpdatesWhileIndexingIsOffMarkTheIndexesStale) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 5);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    idxdesc chain{};
    fd->fd_indexes = &chain;
    fd->fd_idxflags = 0x1;
    const auto field4 = [&] {
      int off = 0, size = 0, kind = 0;
      EXPECT_EQ(filehdr_get_offsize(fd, 4, &off, &size, &kind), 0);
      unsigned char b[4] = {};
      EXPECT_EQ(pread(fd->fd_mf.mf_fd, b, 4, off), 4);
      return velmora::load_le32(b);
    };
    EXPECT_EQ(field4() & 0x2u, 0u);
    ASSERT_EQ(write(fd, "A", "one"), 0);
    EXPECT_EQ(field4() & 0x2u, 0x2u);
    EXPECT_EQ(fd->fd_idxflags, 0x3u);
    fd->fd_indexes = nullptr;
  });
}

// The crash-test point 10 stops the freeing of an emptied leaf before the
// leaf is written as a free node: its record (operation 17) goes to
// warm-start recovery, the point is reset, and the delete reports the
// failure instead of a deleted record.
TEST(BtreeDelete, ACrashStopWhileFreeingALeafIsAFailedDelete) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    for (int n = 0; n < 400; ++n)
      ASSERT_EQ(write(fd, id_of(n), "r"), 0);
    velmora::test::TreeWalk w = walk_tree(fd);
    ASSERT_GE(w.leaves.size(), 3u);
    const std::int64_t first = w.leaves[0], second = w.leaves[1];
    ASSERT_LT(first + T25_NODESIZE, w.end) << "not the file's last node";
    std::vector<unsigned char> lb = node_at(fd, first);
    Node ln(NodeFormat::of(fd), lb.data());
    std::vector<std::string> keys;
    for (int i = 0; i < ln.count(); ++i)
      keys.push_back(velmora::test::text(ln.key(i)));
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
      ASSERT_EQ(DBdelete(fd, key(keys[i]), 0), 0);
    auto &replays = velmora::locking::warm_replays();
    replays.clear();
    DBtest = 10;
    EXPECT_EQ(DBdelete(fd, key(keys.back()), 0), 1);
    EXPECT_EQ(DBdeleted, 0);
    EXPECT_EQ(DBtest, 0);
    ASSERT_EQ(replays.size(), 1u);
    const auto *r = reinterpret_cast<const unsigned char *>(replays[0].data());
    ASSERT_EQ(replays[0].size(), 56u);
    EXPECT_EQ(velmora::load_le32(r), 17u);
    EXPECT_EQ(velmora::load_le64(r + 16), static_cast<std::uint64_t>(fd->fd_datastart)) << "the parent";
    EXPECT_EQ(velmora::load_le32(r + 24), 0u) << "the leaf's slot in the parent";
    EXPECT_EQ(velmora::load_le64(r + 32), static_cast<std::uint64_t>(first));
    EXPECT_EQ(velmora::load_le64(r + 40), 0u);
    EXPECT_EQ(velmora::load_le64(r + 48), static_cast<std::uint64_t>(second));
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// Leaves written by hand under a root of one separator: N (child 0) full
// of 35 entries of 200 bytes and 64 of 8, S (child 1) with one entry.
struct MergeFixture {
  std::int64_t root, n, s;
  std::vector<unsigned char> nimg, simg, rimg;
};

std::vector<unsigned char> leaf_entry(int index, const std::string &k, int length) {
  std::vector<unsigned char> e(static_cast<std::size_t>(length), 'd');
  velmora::store_le16(e.data(), static_cast<std::uint16_t>(index | T25_SLOT_COUNTED));
  std::memcpy(e.data() + 2, k.data(), k.size());
  e[2 + k.size()] = 0xFF;
  return e;
}

MergeFixture merge_fixture(fdesc *fd) {
  const NodeFormat f = NodeFormat::of(fd);
  MergeFixture m;
  m.root = fd->fd_datastart;
  m.n = m.root + T25_NODESIZE;
  m.s = m.n + T25_NODESIZE;
  m.nimg.assign(T25_NODESIZE, 0);
  m.simg.assign(T25_NODESIZE, 0);
  m.rimg.assign(T25_NODESIZE, 0);
  auto fill = [&](std::vector<unsigned char> &img, const std::vector<std::pair<std::string, int>> &es) {
    Node n(f, img.data());
    n.set_tag(T25_LEAF);
    int at = 0, i = 0;
    for (const auto &[k, len] : es) {
      const std::vector<unsigned char> e = leaf_entry(i, k, len);
      std::memcpy(img.data() + f.l_data + at, e.data(), e.size());
      n.set_off(i, at);
      n.set_len(i, len);
      at += len;
      n.set_count(++i);
    }
    n.set_free_head(at);
  };
  std::vector<std::pair<std::string, int>> nes;
  for (int i = 0; i < 99; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "k%03d", i);
    nes.emplace_back(b, i < 35 ? 200 : 8);
  }
  fill(m.nimg, nes);
  fill(m.simg, {{"k500", 8}});
  Node(f, m.nimg.data()).set_right(m.s);
  Node(f, m.simg.data()).set_left(m.n);
  Node r(f, m.rimg.data());
  r.set_tag(T25_INTERNAL);
  velmora::store_le16(m.rimg.data() + f.i_data, 0);
  std::memcpy(m.rimg.data() + f.i_data + 2, "k098", 4);
  r.set_off(0, 0);
  r.set_len(0, 6);
  r.set_free_head(6);
  r.set_count(1);
  r.set_child(0, m.n);
  r.set_child(1, m.s);
  EXPECT_EQ(pwrite(fd->fd_mf.mf_fd, m.rimg.data(), T25_NODESIZE, m.root), T25_NODESIZE);
  EXPECT_EQ(pwrite(fd->fd_mf.mf_fd, m.nimg.data(), T25_NODESIZE, m.n), T25_NODESIZE);
  EXPECT_EQ(pwrite(fd->fd_mf.mf_fd, m.simg.data(), T25_NODESIZE, m.s), T25_NODESIZE);
  velmora::storage::T25Path &p = velmora::storage::t25path();
  p.ensure(2);
  p.depth = 1;
  p.addr[0] = m.root;
  p.slot[0] = 0;
  p.addr[1] = m.n;
  return m;
}

// Moving entries to the right sibling stops at 64 keys there; when what
// stays in the full leaf cannot take the new entry, nothing is written and
// the caller splits. A smaller entry fits: the entries move, the parent's
// separator follows and the leaf that gets the entry has room for it.
TEST(BtreeMerge, TheLeafThatReceivesTheEntryMustHaveRoom) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    const NodeFormat f = NodeFormat::of(fd);
    unsigned char *const saved_buf = DBbuf;
    MergeFixture m = merge_fixture(fd);
    const std::string a = "a";
    const std::vector<unsigned char> before = m.nimg;
    EXPECT_EQ(DBmerget25(fd, 0, 1000, 1, key(a), 'R', m.s, m.simg.data(), m.n, m.nimg.data()), -2);
    EXPECT_EQ(m.nimg, before);
    EXPECT_EQ(node_at(fd, m.n), before) << "nothing written";
    EXPECT_EQ(node_at(fd, m.root), m.rimg);

    m = merge_fixture(fd);
    const int idx = DBmerget25(fd, 0, 100, 1, key(a), 'R', m.s, m.simg.data(), m.n, m.nimg.data());
    DBbuf = saved_buf;
    ASSERT_EQ(idx, 0);
    EXPECT_EQ(fd->fd_lastblk, m.n);
    Node got(f, m.nimg.data());
    EXPECT_EQ(got.len(0), 0) << "the new entry's slot is reserved";
    EXPECT_LE(got.free_head() + 100, got.capacity());
    std::vector<unsigned char> rb = node_at(fd, m.root), sb = node_at(fd, m.s);
    EXPECT_EQ(velmora::test::text(Node(f, rb.data()).key(0)), "k034");
    Node sn(f, sb.data());
    EXPECT_EQ(sn.count(), 65);
    EXPECT_EQ(velmora::test::text(sn.key(0)), "k035");
    EXPECT_EQ(velmora::test::text(sn.key(64)), "k500");
    velmora::storage::t25path().depth = 0;
  });
}
} // namespace
