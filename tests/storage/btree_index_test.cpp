// Secondary-index entries: id lists that grow from a slot into a chain of
// overflow pages and shrink back, the position finder over chunks, and the
// leaf freed when its last value goes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "../../storage/btree_internal.h"
#include "../../storage/group_cache.h"
#include "btree_walk.h"
#include "forked_process.h"
#include "open_read_support.h"
#include "velmora/btree.h"
#include "velmora/dbclose.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"

using velmora::storage::Node;
using velmora::storage::NodeFormat;
using velmora::test::in_engine;
using velmora::test::node_at;
using velmora::test::open_path;
using velmora::test::TempDir;
using velmora::test::text;
using velmora::test::walk_tree;

namespace {

struct IndexFile {
  IndexFile(const std::string &path, int layout) {
    EXPECT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, layout), 0);
    int status = 0;
    ok = open_path(ix.ix_fd, path, &status) != 0;
    EXPECT_TRUE(ok) << status;
  }
  ~IndexFile() {
    if (ok) DBclose(&ix.ix_fd);
  }
  idxdesc ix{};
  bool ok = false;
};

int add(idxdesc *ix, const std::string &value, const std::string &id) {
  STR v{static_cast<int>(value.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(value.data()))};
  return idxadd(ix, &v, static_cast<int>(id.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
}
int del(idxdesc *ix, const std::string &value, const std::string &id) {
  STR v{static_cast<int>(value.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(value.data()))};
  return idxdel(ix, &v, static_cast<int>(id.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
}

// A value's stored list: its slot length, the list part in the slot, the
// data of each page, and the whole list.
struct Chunks {
  bool found = false;
  int slotlen = 0;
  unsigned hdr = 0;
  std::string primary;
  std::vector<std::string> pages;
  std::string whole() const {
    std::string s = primary;
    for (const std::string &p : pages)
      s += p;
    return s;
  }
};

Chunks chunks_of(fdesc *fd, const std::string &value) {
  Chunks c;
  const NodeFormat f = NodeFormat::of(fd);
  const std::int64_t leaf =
      DBt25leaf(fd, static_cast<int>(value.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(value.data())), LK_READ, 1);
  std::vector<unsigned char> b = node_at(fd, leaf);
  Node n(f, b.data());
  for (int i = 0; i < n.count(); ++i) {
    if (text(n.key(i)) != value) continue;
    const unsigned char *s = n.slot(i);
    c.found = true;
    c.slotlen = n.len(i);
    c.hdr = velmora::load_le16(s);
    int at = 2;
    std::int64_t page = 0;
    if (c.hdr & T25_SLOT_OVERFLOW) {
      page = velmora::load_le_word(s + 2, f.w);
      at += f.w;
    }
    at += static_cast<int>(value.size()) + 1;
    int end = c.slotlen;
    if (c.hdr & T25_SLOT_PADDED) end -= s[c.slotlen - 1];
    c.primary.assign(reinterpret_cast<const char *>(s + at), static_cast<std::size_t>(end - at));
    while (page != 0) {
      std::vector<unsigned char> pg = node_at(fd, page);
      const auto len = static_cast<std::size_t>(get_t25info(fd, pg.data(), T25_DATALEN, 0, nullptr));
      c.pages.emplace_back(reinterpret_cast<const char *>(pg.data() + f.o_data), len);
      page = get_t25info(fd, pg.data(), T25_NEXT, 0, nullptr);
    }
  }
  return c;
}

std::string joined(const std::vector<std::string> &ids) {
  std::string s;
  for (const std::string &id : ids) {
    if (!s.empty()) s += '\xFE';
    s += id;
  }
  return s;
}

// Every chunk but the last is full: the slot's list part fills the slot to
// its end and every page but the last holds a page's capacity.
void expect_full_chunks(fdesc *fd, const Chunks &c, const std::string &value) {
  const NodeFormat f = NodeFormat::of(fd);
  if (c.pages.empty()) return;
  EXPECT_EQ(static_cast<int>(c.primary.size()), c.slotlen - 2 - f.w - static_cast<int>(value.size()) - 1);
  EXPECT_FALSE(c.hdr & T25_SLOT_PADDED);
  for (std::size_t i = 0; i + 1 < c.pages.size(); ++i)
    EXPECT_EQ(static_cast<int>(c.pages[i].size()), f.o_cap) << "page " << i;
  EXPECT_GT(c.pages.back().size(), 0u);
}

class IndexEntries : public ::testing::TestWithParam<int> {};

// Ids added to one value until its list spans three pages, then one that
// sorts first; then every id removed: the slot goes and so does the leaf
// that held only this value.
TEST_P(IndexEntries, ListGrowsIntoThreePagesAndShrinksAway) {
  const int layout = GetParam();
  in_engine([layout] {
    TempDir dir;
    IndexFile file(dir.str() + "/I", layout);
    ASSERT_TRUE(file.ok);
    idxdesc *ix = &file.ix;
    fdesc *fd = &ix->ix_fd;
    const NodeFormat f = NodeFormat::of(fd);
    // Three hundred values over several leaves.
    for (int v = 0; v < 300; ++v)
      ASSERT_EQ(add(ix, "V" + std::to_string(1000 + v), "r1"), 0) << v;
    velmora::test::TreeWalk w = walk_tree(fd);
    ASSERT_GE(w.leaves.size(), 3u);
    // The target value alone in its leaf.
    const std::string value = "V1150";
    const std::int64_t leaf =
        DBt25leaf(fd, 5, reinterpret_cast<unsigned char *>(const_cast<char *>(value.data())), LK_READ, 1);
    ASSERT_NE(leaf, fd->fd_datastart);
    std::vector<unsigned char> lb = node_at(fd, leaf);
    Node ln(f, lb.data());
    std::vector<std::string> others;
    for (int i = 0; i < ln.count(); ++i)
      if (text(ln.key(i)) != value) others.push_back(text(ln.key(i)));
    ASSERT_EQ(add(ix, value, "ID000001"), 0);
    for (const std::string &o : others)
      ASSERT_EQ(del(ix, o, "r1"), 0);
    ASSERT_EQ(del(ix, value, "r1"), 0);
    Chunks c = chunks_of(fd, value);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.slotlen, (2 + 5 + 1 + 8 + 3) / 4 * 4) << "the first id makes a slot of its own size";
    EXPECT_EQ(c.primary, "ID000001");

    // Ascending ids: the slot grows in steps of 4 to 1024 bytes, then the
    // chain starts and pages fill before a new one is chained.
    std::vector<std::string> ids{"ID000001"};
    int last_len = c.slotlen;
    for (int n = 2; c.pages.size() < 3; ++n) {
      char b[16];
      std::snprintf(b, sizeof b, "ID%06d", n);
      ids.push_back(b);
      ASSERT_EQ(add(ix, value, b), 0) << n;
      c = chunks_of(fd, value);
      if (c.pages.empty()) {
        EXPECT_EQ(c.slotlen % 4, 0);
        EXPECT_LE(c.slotlen, 1024);
        EXPECT_LE(c.slotlen - last_len, 12);
      } else {
        EXPECT_LE(c.slotlen, 1024 + f.w);
        expect_full_chunks(fd, c, value);
      }
      last_len = c.slotlen;
      ASSERT_LT(n, 5000);
    }
    ASSERT_EQ(c.whole(), joined(ids));
    // An id that sorts first moves the last bytes of every chunk on.
    const int slotlen = c.slotlen;
    ASSERT_EQ(add(ix, value, "ID000000"), 0);
    ids.insert(ids.begin(), "ID000000");
    c = chunks_of(fd, value);
    EXPECT_EQ(c.slotlen, slotlen) << "a chained slot keeps its length";
    EXPECT_EQ(c.pages.size(), 3u);
    expect_full_chunks(fd, c, value);
    EXPECT_EQ(c.whole(), joined(ids));
    walk_tree(fd);

    // Removing them all, in random order: the chunks stay full on the way.
    std::vector<std::string> order = ids;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(del(ix, value, order[i]), 0) << i;
      ids.erase(std::find(ids.begin(), ids.end(), order[i]));
      if (i % 97 == 0 || ids.size() < 3) {
        c = chunks_of(fd, value);
        if (ids.empty()) {
          EXPECT_FALSE(c.found);
        } else {
          ASSERT_EQ(c.whole(), joined(ids)) << i;
          expect_full_chunks(fd, c, value);
        }
      }
    }
    EXPECT_EQ(del(ix, value, "ID000005"), 0) << "a value no longer there";
    w = walk_tree(fd);
    EXPECT_EQ(w.owner.count(leaf) == 0 || w.owner[leaf] == 3, true) << "the emptied leaf was freed";
    EXPECT_EQ(std::find(w.leaves.begin(), w.leaves.end(), leaf), w.leaves.end());
    EXPECT_EQ(w.keys.size(), 300u - others.size() - 1);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, IndexEntries, ::testing::Values(3, 5));

// With right-justified (natural) values, an add under a value that
// compares equal to a stored one of other bytes keeps the stored value and
// hands it back to the caller.
TEST(IndexEntries, AnEqualValueOfOtherBytesUsesTheStoredForm) {
  in_engine([] {
    TempDir dir;
    IndexFile file(dir.str() + "/I", 3);
    ASSERT_TRUE(file.ok);
    idxdesc *ix = &file.ix;
    ix->ix_fd.fd_idxflags = 0x4;
    ASSERT_EQ(add(ix, "7", "r1"), 0);
    std::string given = "07";
    STR v{2, reinterpret_cast<unsigned char *>(given.data())};
    const std::string id = "r2";
    ASSERT_EQ(idxadd(ix, &v, 2, reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), static_cast<std::size_t>(v.length)), "7");
    EXPECT_EQ(given, "07") << "the caller's bytes are left alone";
    const Chunks c = chunks_of(&ix->ix_fd, "7");
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.whole(), "r1\xFEr2");
    EXPECT_EQ(walk_tree(&ix->ix_fd).keys, std::vector<std::string>{"7"});
  });
}

TEST(IndexEntries, PositionsInAChunk) {
  fdesc fd{};
  fd.fd_layout = 3;
  struct Case {
    std::string chunk, id;
    int mode, carry_in, continued;
    std::string next; // the next page's data, "" for none
    int pos, carry_out;
  } cases[] = {
      {"A\xFE"
       "C\xFE"
       "E",
       "D", 0, 0, 0, "", 4, 0}, // before E
      {"A\xFE"
       "C\xFE"
       "E",
       "F", 0, 0, 0, "", -1, 0}, // after the last
      {"A\xFE"
       "C\xFE"
       "E",
       "C", 1, 0, 0, "", 2, 0}, // found
      {"A\xFE"
       "C\xFE"
       "E",
       "D", 1, 0, 0, "", -2, 0}, // not there
      {"A\xFE"
       "C\xFE"
       "E",
       "F", 1, 0, 0, "", -2, 0}, // after the last, no next page
      {"A\xFE"
       "CD",
       "C", 1, 0, 0, "", -2, 0}, // only a prefix of a stored id
      {"A\xFE"
       "C",
       "", 0, 0, 0, "", 0, 0}, // empty id
      {"xy\xFE"
       "B\xFE"
       "D",
       "C", 0, 2, 1, "", 5, 0}, // a straddling head skipped
      {"A\xFE"
       "B",
       "BB", 0, 0, 0,
       "C\xFE"
       "D",
       2, 0}, // before the straddling "BC"
      {"A\xFE"
       "B",
       "BD", 0, 0, 0,
       "C\xFE"
       "D",
       -1, 1},
      {"A\xFE"
       "B",
       "BC", 1, 0, 0,
       "C\xFE"
       "D",
       2, 1}, // the straddling id itself
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> chunk(c.chunk.begin(), c.chunk.end());
    std::vector<unsigned char> page(T25_NODESIZE, 0);
    unsigned char *next = nullptr;
    if (!c.next.empty()) {
      page[0] = T25_OVERFLOW;
      set_t25info(&fd, page.data(), T25_DATALEN, 0, static_cast<uint32_t>(c.next.size()), 0);
      std::memcpy(get_t25bdata(&fd, page.data()), c.next.data(), c.next.size());
      next = page.data();
    }
    int carry = c.carry_in;
    const int r =
        DBt25idpos(&fd, static_cast<int>(c.id.size()), reinterpret_cast<const unsigned char *>(c.id.data()),
                   chunk.data(), static_cast<int>(chunk.size()), next, c.mode, &carry, c.continued);
    EXPECT_EQ(r, c.pos) << c.id << " in " << c.chunk;
    EXPECT_EQ(carry, c.carry_out) << c.id << " in " << c.chunk;
  }
}

// Another process's update lock on a value makes an add wait, but only up
// to the limit: the add then answers 2 and changes nothing. Once the lock
// is gone the add goes through.
TEST(IndexEntries, AWaitForAnotherProcessLockIsBounded) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/I";
    IndexFile file(path, 3);
    ASSERT_TRUE(file.ok);
    idxdesc *ix = &file.ix;
    fdesc *fd = &ix->ix_fd;
    ASSERT_EQ(add(ix, "VAL", "r1"), 0);
    velmora::test::Pipe locked, done;
    const pid_t kid = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        idxdesc other{};
        int st = 0;
        if (!open_path(other.ix_fd, path, &st)) return 1;
        const std::string v = "VAL";
        auto *k = reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()));
        const std::int64_t leaf = DBt25leaf(&other.ix_fd, 3, k, LK_READ, 1);
        // The update lock without the leaf's latch, as a locked read keeps it.
        int r = DBrsemp(&other.ix_fd, leaf, STR{3, k}, LK_READU | LK_READ, 0);
        if (r == 0) r = DBrsemv(&other.ix_fd, leaf, STR{3, k}, LK_READ);
        locked.send(r);
        done.recv();
        DBrsemv(&other.ix_fd, leaf, STR{3, k}, LK_READU);
        DBclose(&other.ix_fd);
        return r == 0 ? 0 : 2;
      });
    });
    ASSERT_EQ(locked.recv(), 0);
    velmora::storage::t25_index_wait_limit_ms() = 300;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(add(ix, "VAL", "r2"), 2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(chunks_of(fd, "VAL").whole(), "r1");
    EXPECT_EQ(DBlatchcnt, 0);
    done.send(1);
    EXPECT_EQ(velmora::test::wait_exit(kid), 0);
    EXPECT_EQ(add(ix, "VAL", "r2"), 0);
    EXPECT_EQ(chunks_of(fd, "VAL").whole(), "r1\xFEr2");
  });
}

// An add that follows a look-up of its value under the value's update lock
// (the unique check ahead of a write) takes the looked-up leaf again,
// without a descent, only while no write has touched that leaf since: after
// another process's add of an id to a value of that leaf, or of a value
// beside the looked-up one, or of enough of them to split the leaf, or an
// add of this process's own, and when the entry does not fit in the leaf,
// it descends from the root. Every entry is there afterwards and the tree
// is whole.
TEST(IndexEntries, AnAddTakesTheLookedUpLeafAgainOnlyWhileNoWriteTouchedIt) {
  struct Case {
    const char *what;
    bool other_process; // the adds between come from another process
    bool to_list;       // an id added to the list of the value before it
    int beside;         // values added between that value and the looked-up one
    bool no_room;       // the entry added does not fit in the leaf
    bool taken_again;
  };
  const Case cases[] = {
      {"no write between", false, false, 0, false, true},
      {"no write between, no room for the entry", false, false, 0, true, false},
      {"another process adds an id to the value before it", true, true, 0, false, false},
      {"another process adds a value beside it", true, false, 1, false, false},
      {"another process splits its leaf", true, false, 200, false, false},
      {"this process adds a value beside it", false, false, 1, false, false},
  };
  in_engine([&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempDir dir;
      const std::string path = dir.str() + "/I";
      IndexFile file(path, 3);
      ASSERT_TRUE(file.ok);
      idxdesc *ix = &file.ix;
      fdesc *fd = &ix->ix_fd;
      ASSERT_TRUE(velmora::storage::stamps_kept());
      const std::string id(40, 'r');
      std::vector<std::string> keys;
      for (int v = 0; v < 600; v += 2) {
        keys.push_back("V" + std::to_string(1000 + v));
        ASSERT_EQ(add(ix, keys.back(), id), 0) << v;
      }
      ASSERT_GE(walk_tree(fd).max_depth, 1);
      // The adds between the look-up of V1301 and its add: (value, id).
      std::vector<std::pair<std::string, std::string>> between;
      if (c.to_list) between.emplace_back("V1300", "r2");
      for (int i = 0; i < c.beside; ++i)
        between.emplace_back("V1300" + std::to_string(1000 + i), id);
      const std::string value = "V1301";
      const STR key{static_cast<int>(value.size()),
                    reinterpret_cast<unsigned char *>(const_cast<char *>(value.data()))};
      // An id as long as the leaf's free bytes leaves no room for the entry.
      std::string added_id = "r9";
      if (c.no_room) {
        std::vector<unsigned char> b = node_at(fd, DBt25leaf(fd, key.length, key.data, LK_READ, 1));
        const Node n(NodeFormat::of(fd), b.data());
        added_id.assign(static_cast<std::size_t>(n.capacity() - n.free_head()), 'z');
      }
      int status = -1;
      const STR rec = DBReadLock_t25(fd, key, &status, LK_READ | LK_READU, LK_WAIT);
      KQfree(rec.data);
      ASSERT_EQ(status & ~8, T25_NOTFOUND) << "8 only tells the lock was granted while watchlock was set";
      if (c.other_process) {
        const pid_t kid = velmora::test::start_child([&] {
          return velmora::test::as_process([&] {
            idxdesc other{};
            int st = 0;
            if (!open_path(other.ix_fd, path, &st)) return 1;
            int failed = 0;
            for (const auto &[v, i] : between)
              if (add(&other, v, i) != 0) ++failed;
            DBclose(&other.ix_fd);
            return failed == 0 ? 0 : 2;
          });
        });
        ASSERT_EQ(velmora::test::wait_exit(kid), 0);
      } else {
        for (const auto &[v, i] : between)
          ASSERT_EQ(add(ix, v, i), 0) << v;
      }
      ASSERT_EQ(add(ix, value, added_id), 0);
      EXPECT_EQ(velmora::storage::t25path().depth == 0, c.taken_again);
      EXPECT_EQ(DBrelease(fd, key), 0);
      EXPECT_EQ(chunks_of(fd, value).whole(), added_id);
      for (const auto &[v, i] : between) {
        EXPECT_NE(chunks_of(fd, v).whole().find(i), std::string::npos) << v;
        if (v != "V1300") keys.push_back(v);
      }
      keys.push_back(value);
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(walk_tree(fd).keys, keys);
      EXPECT_EQ(DBlatchcnt, 0);
    }
  });
}
} // namespace
