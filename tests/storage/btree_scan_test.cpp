// Key-order scans of B-tree files: the plain scan forward and backward,
// from a key and moved to a key; BSCAN over a file and over an index with
// its argument results, direction switches and a leaf changed between
// calls; and a scan of an index while another process writes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../storage/btree_internal.h"
#include "btree_walk.h"
#include "forked_process.h"
#include "index_fixture.h"
#include "open_read_support.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"

namespace velmora::msg {
// The error log the session start-up opens in the home.
void errlog_open(const std::string &path, const std::string &ident, const std::string &user);
void errlog_close();
} // namespace velmora::msg

using velmora::test::in_engine;
using velmora::test::key;
using velmora::test::open_path;
using velmora::test::TempDir;
using namespace velmora::test::indexes;

namespace {

std::string id_of(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "K%05d", n);
  return b;
}

std::string rec_of(int n) {
  // every 50th record runs into overflow pages
  return n % 50 == 7 ? std::string(20000, static_cast<char>('a' + n % 26))
                     : "r" + std::to_string(n) + "\xFEx";
}

// A B-tree file holding the even ids 0, 2, ..., 2 (n - 1).
void fill(fdesc *fd, int n) {
  for (int i = 0; i < n; ++i) {
    int status = 0;
    ASSERT_EQ(DBwrite(fd, key(id_of(2 * i)), key(rec_of(2 * i)), 0, &status), 0);
  }
}

fdesc *req(int n) {
  return reinterpret_cast<fdesc *>(static_cast<std::intptr_t>(n));
}

// Plain scan from the call given to its end: keys (and records checked).
std::vector<std::string> plain_rest(fdesc *fd, int first_rc, STR k, STR r, int mode, int *calls) {
  std::vector<std::string> keys;
  int rc = first_rc;
  while (rc == 0) {
    keys.push_back(str_of(k));
    const int n = std::stoi(str_of(k).substr(1));
    EXPECT_EQ(str_of(r), rec_of(n));
    rc = DBscant25(req(0), &k, &r, mode, 0, fd, nullptr);
    ++*calls;
  }
  EXPECT_EQ(rc, -1) << "the end after the starting call";
  return keys;
}

TEST(BtreeScan, PlainScansInBothDirectionsFromTheEndsAndFromKeys) {
  in_engine([] {
    TempDir dir;
    DataFile file(dir.str() + "/B", 25);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    STR k{0, nullptr}, r{0, nullptr};
    EXPECT_EQ(DBscant25(fd, &k, &r, 0, 0, fd, nullptr), -3) << "an empty file";
    fill(fd, 700);
    std::vector<std::string> all;
    for (int i = 0; i < 700; ++i)
      all.push_back(id_of(2 * i));
    std::vector<std::string> down(all.rbegin(), all.rend());
    int calls = 0;
    EXPECT_EQ(plain_rest(fd, DBscant25(fd, &k, &r, 0, 0, fd, nullptr), k, r, 0, &calls), all);
    EXPECT_EQ(DBlatchcnt, 0) << "the end gives the leaf latch back";
    EXPECT_EQ(plain_rest(fd, DBscant25(fd, &k, &r, 1, 0, fd, nullptr), k, r, 1, &calls), down);
    const struct {
      const char *start;
      int mode;
      int first; // index into all of the first key returned; -1 none
    } from[] = {
        {"K00200", 2, 100}, // present, forward
        {"K00201", 2, 101}, // missing: the next key above
        {"K00200", 3, 100}, // present, backward
        {"K00201", 3, 100}, // missing, backward: the greatest key below
        {"K99999", 2, -1},  // above every key
        {"K", 3, -1},       // below every key, backward
        {"K01398", 2, 699}, // the last key
    };
    for (const auto &c : from) {
      std::string s = c.start;
      k = key(s);
      const int rc = DBscant25(fd, &k, &r, c.mode, 0, fd, nullptr);
      if (c.first < 0) {
        EXPECT_EQ(rc, -3) << c.start;
        continue;
      }
      const std::vector<std::string> got = plain_rest(fd, rc, k, r, c.mode, &calls);
      const std::vector<std::string> want =
          (c.mode & 1) ? std::vector<std::string>(down.begin() + (699 - c.first), down.end())
                       : std::vector<std::string>(all.begin() + c.first, all.end());
      EXPECT_EQ(got, want) << c.start << " mode " << c.mode;
    }
    // Moving the active scan to a key returns the key after it (before it,
    // backward); keys only returns empty records.
    ASSERT_EQ(DBscant25(fd, &k, &r, 0, 1, fd, nullptr), 0);
    EXPECT_EQ(str_of(k), "K00000");
    EXPECT_EQ(r.length, 0);
    std::string to = "K00500";
    k = key(to);
    ASSERT_EQ(DBscant25(req(-2), &k, &r, 0, 0, fd, nullptr), 0);
    EXPECT_EQ(str_of(k), "K00502");
    to = "K00501";
    k = key(to);
    ASSERT_EQ(DBscant25(req(-2), &k, &r, 0, 0, fd, nullptr), 0);
    EXPECT_EQ(str_of(k), "K00502");
    EXPECT_EQ(str_of(r), rec_of(502));
    to = "K99999";
    k = key(to);
    EXPECT_EQ(DBscant25(req(-2), &k, &r, 0, 0, fd, nullptr), -1) << "past the end, on a move";
    EXPECT_EQ(DBscant25(req(-1), &k, &r, 0, 0, fd, nullptr), 0);
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(DBscant25(req(0), &k, &r, 0, 0, fd, nullptr), -1) << "no active scan";
    EXPECT_EQ(DBscant25(req(-2), &k, &r, 0, 0, fd, nullptr), -1) << "no active scan to move";
  });
}

// A plain scan parked while another runs, then resumed where it was; a
// record with overflow pages comes whole, keys only reads none of it.
TEST(BtreeScan, AParkedScanResumesAndKeysOnlyReadsNoRecord) {
  in_engine([] {
    TempDir dir;
    DataFile a(dir.str() + "/A", 25), b(dir.str() + "/B", 25);
    ASSERT_TRUE(a.ok && b.ok);
    fill(&a.fd, 60);
    fill(&b.fd, 5);
    STR k{0, nullptr}, r{0, nullptr};
    ASSERT_EQ(DBscant25(&a.fd, &k, &r, 0, 0, &a.fd, nullptr), 0);
    ASSERT_EQ(DBscant25(req(0), &k, &r, 0, 0, &a.fd, nullptr), 0);
    EXPECT_EQ(str_of(k), "K00002");
    t25scanstate parked{};
    DBscant25_getstate(&parked);
    EXPECT_EQ(DBscant25(req(0), &k, &r, 0, 0, &a.fd, nullptr), -1) << "no active scan once parked";
    int calls = 0;
    EXPECT_EQ(plain_rest(&b.fd, DBscant25(&b.fd, &k, &r, 1, 0, &b.fd, nullptr), k, r, 1, &calls),
              (std::vector<std::string>{"K00008", "K00006", "K00004", "K00002", "K00000"}));
    DBscant25_setstate(&parked);
    std::vector<std::string> rest;
    for (int i = 2; i < 60; ++i)
      rest.push_back(id_of(2 * i));
    EXPECT_EQ(plain_rest(&a.fd, DBscant25(req(0), &k, &r, 0, 0, &a.fd, nullptr), k, r, 0, &calls), rest)
        << "records with overflow pages included (K00014, K00114)";
    std::string at = "K00014";
    k = key(at);
    ASSERT_EQ(DBscant25(&a.fd, &k, &r, 2, 1, &a.fd, nullptr), 0);
    EXPECT_EQ(str_of(k), "K00014");
    EXPECT_EQ(r.length, 0) << "keys only";
    EXPECT_EQ(DBscant25(req(-1), &k, &r, 0, 0, &a.fd, nullptr), 0);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// A leaf slot too short to hold a key and its end mark is logged with the
// file, the slot and its length, and skipped in either direction.
TEST(BtreeScan, ADamagedSlotIsLoggedAndSkipped) {
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    eng.home().write_home_file("errlog", "");
    velmora::msg::errlog_open(eng.home().home() + "/errlog", "test", "user");
    TempDir dir;
    const std::string path = dir.str() + "/B";
    {
      DataFile file(path, 25);
      EXPECT_TRUE(file.ok);
      for (const char *id : {"A", "B", "C"}) {
        int status = 0;
        EXPECT_EQ(DBwrite(&file.fd, key(id), key("rec"), 0, &status), 0);
      }
      const std::int64_t root = file.fd.fd_datastart;
      std::vector<unsigned char> leaf = velmora::test::node_at(&file.fd, root);
      velmora::storage::Node n(velmora::storage::NodeFormat::of(&file.fd), leaf.data());
      n.set_len(1, 3);
      EXPECT_EQ(pwrite(file.fd.fd_mf.mf_fd, leaf.data(), leaf.size(), root),
                static_cast<ssize_t>(leaf.size()));
    }
    DataFile file(path, 0);
    for (const int mode : {0, 1}) {
      STR k{0, nullptr}, r{0, nullptr};
      int calls = 0;
      std::vector<std::string> keys;
      int got = DBscant25(&file.fd, &k, &r, mode, 1, &file.fd, nullptr);
      while (got == 0 && ++calls < 10) {
        keys.push_back(str_of(k));
        got = DBscant25(req(0), &k, &r, mode, 1, &file.fd, nullptr);
      }
      EXPECT_EQ(keys,
                mode == 0 ? (std::vector<std::string>{"A", "C"}) : (std::vector<std::string>{"C", "A"}));
    }
    velmora::msg::errlog_close();
    const std::string log = TempDir::read(eng.home().home() + "/errlog");
    EXPECT_NE(log.find("DBscant25: Skipping bad leaf slot in file " + path + "."), std::string::npos) << log;
    EXPECT_NE(log.find("Slot 1 in leaf 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("has invalid length of 3."), std::string::npos) << log;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// The record scan walks a B-tree file through the key-order scan, and its
// handle shows the leaf whose latch the scan holds: the leaf of the key
// just returned, and none after the end.
TEST(BtreeScan, TheRecordScanShowsTheLeafItHolds) {
  in_engine([] {
    TempDir dir;
    DataFile file(dir.str() + "/B", 25);
    ASSERT_TRUE(file.ok);
    fill(&file.fd, 300);
    DBscanhandle h{};
    STR id{0, nullptr}, rec{0, nullptr};
    std::vector<std::string> keys;
    std::set<std::int64_t> leaves;
    int r = DBscan(&file.fd, 1, &id, &rec, 0, 1, nullptr, &h);
    while (r == 0) {
      std::string k = str_of(id);
      keys.push_back(k);
      const std::int64_t leaf = DBt25leaf(&file.fd, static_cast<int>(k.size()),
                                          reinterpret_cast<unsigned char *>(k.data()), LK_READ, 1);
      EXPECT_EQ(h.sh_group, leaf) << k;
      leaves.insert(h.sh_group);
      r = DBscan(&file.fd, 0, &id, &rec, 0, 1, nullptr, &h);
    }
    DBscan(&file.fd, -1, &id, &rec, 0, 1, nullptr, &h);
    EXPECT_EQ(keys.size(), 300u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_GT(leaves.size(), 1u);
    EXPECT_EQ(h.sh_group, 0);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

struct Bscan {
  explicit Bscan(fdesc *f) : fd(f) {}
  fdesc *fd;
  int flags = 0;
  std::string dir;
  std::string start;
  std::string index;
  int rc = 0;
  std::string k, r;
  int call() {
    STR ko{0, nullptr}, ro{0, nullptr};
    rc = bscan(fd, key(index), key(start), &ko, &ro, key(dir), flags);
    k = rc >= 0 && rc != 10 && ko.data != nullptr ? str_of(ko) : "";
    r = ro.data != nullptr ? str_of(ro) : "";
    KQfree(ko.data);
    KQfree(ro.data);
    start.clear();
    flags &= ~BSCAN_RESTART;
    return rc;
  }
};

TEST(Bscan, DirectionsStartKeysAndArgumentResults) {
  in_engine([] {
    TempDir dir;
    DataFile file(dir.str() + "/B", 25);
    ASSERT_TRUE(file.ok);
    fill(&file.fd, 400);
    Bscan s(&file.fd);
    // Ascending through all keys, then the end.
    std::vector<std::string> got;
    while (s.call() == BSCAN_KEY)
      got.push_back(s.k);
    EXPECT_EQ(s.rc, BSCAN_END);
    EXPECT_EQ(s.k, "");
    ASSERT_EQ(got.size(), 400u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // Start keys: present (1), missing (2, the next key in the direction),
    // past the end (0, empty key).
    const struct {
      const char *start, *dir;
      int rc;
      const char *first;
    } starts[] = {
        {"K00100", "A", 1, "K00100"}, {"K00101", "A", 2, "K00102"}, {"K00101", "D", 2, "K00100"},
        {"K00100", "D", 1, "K00100"}, {"K99999", "A", 0, ""},       {"K", "D", 0, ""},
        {"K", "", 2, "K00000"},
    };
    for (const auto &c : starts) {
      s.flags = BSCAN_RESTART | BSCAN_RECORD;
      s.dir = c.dir;
      s.start = c.start;
      EXPECT_EQ(s.call(), c.rc) << c.start << " " << c.dir;
      EXPECT_EQ(s.k, c.first) << c.start << " " << c.dir;
      if (c.rc != 0) {
        EXPECT_EQ(s.r, rec_of(std::stoi(s.k.substr(1))));
      }
    }
    // A missing start key above the last key of a leaf: the descent by
    // the separators reaches the next leaf, whose first key comes (2: the
    // start key is not in the file).
    {
      const velmora::test::TreeWalk w = velmora::test::walk_tree(&file.fd);
      ASSERT_GT(w.leaves.size(), 2u);
      std::vector<unsigned char> b = velmora::test::node_at(&file.fd, w.leaves[0]);
      const velmora::storage::Node first(velmora::storage::NodeFormat::of(&file.fd), b.data());
      const std::string last_of_first = velmora::test::text(first.key(first.count() - 1));
      const std::string next = w.keys[static_cast<std::size_t>(first.count())];
      s.flags = BSCAN_RESTART;
      s.dir = "A";
      s.start = last_of_first + "Z";
      EXPECT_EQ(s.call(), 2);
      EXPECT_EQ(s.k, next);
    }
    // Switching direction returns the key returned last once more.
    s.flags = BSCAN_RESTART;
    s.dir = "A";
    s.start = "K00300";
    ASSERT_EQ(s.call(), 1);
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00302");
    s.dir = "D";
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00302") << "the last key again";
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00300");
    s.dir = "A";
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00300");
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00302");
    // Descending through to the start, then the end.
    s.flags = BSCAN_RESTART;
    s.dir = "D";
    got.clear();
    while (s.call() == BSCAN_KEY)
      got.push_back(s.k);
    EXPECT_EQ(s.rc, BSCAN_END);
    ASSERT_EQ(got.size(), 400u);
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
    // Argument results.
    s.dir = "X";
    EXPECT_EQ(s.call(), BSCAN_BAD_DIRECTION);
    s.dir = "";
    s.flags = BSCAN_INDEX;
    s.index = "NONE";
    EXPECT_EQ(s.call(), BSCAN_NOT_BTREE) << "no indexes";
    DataFile hashed(dir.str() + "/H", 18);
    ASSERT_TRUE(hashed.ok);
    Bscan h(&hashed.fd);
    EXPECT_EQ(h.call(), BSCAN_NOT_BTREE);
    ASSERT_NE(attach_index(&hashed.fd, dir.str() + "/I0", "ON", "1", 'S', 'Y', 'Y'), nullptr);
    ASSERT_NE(attach_index(&hashed.fd, dir.str() + "/I1", "OFF", "1", 'S', 'N', 'Y'), nullptr);
    h.flags = BSCAN_INDEX;
    h.index = "NONE";
    EXPECT_EQ(h.call(), BSCAN_NO_INDEX);
    h.flags = BSCAN_INDEX;
    h.index = "OFF";
    EXPECT_EQ(h.call(), BSCAN_NOT_BUILT);
    h.flags = BSCAN_INDEX;
    h.index = "ON";
    EXPECT_EQ(h.call(), BSCAN_END) << "an empty index";
    fdesc closed{};
    EXPECT_EQ(bscan(&closed, key(""), key(""), nullptr, nullptr, key(""), 0), -1);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// Keys written into the current leaf between BSCAN calls, before the key
// returned last: the scan goes on with the key after it, neither repeating
// it nor looping; closing the file ends the scan, and a later BSCAN starts
// from the first key.
TEST(Bscan, ALeafChangedBetweenCallsAndTheCloseThatEndsTheScan) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/B";
    {
      DataFile file(path, 25);
      ASSERT_TRUE(file.ok);
      fill(&file.fd, 300);
      Bscan s(&file.fd);
      std::vector<std::string> got;
      std::set<std::string> inserted;
      while (s.call() == BSCAN_KEY) {
        got.push_back(s.k);
        const int n = std::stoi(s.k.substr(1));
        if (n % 10 == 4 && n > 2) {
          // a key just before the one returned, and one two keys back
          for (int m : {n - 1, n - 3}) {
            int status = 0;
            ASSERT_EQ(DBwrite(&file.fd, key(id_of(m)), key(rec_of(m)), 0, &status), 0);
            inserted.insert(id_of(m));
          }
        }
        ASSERT_LT(got.size(), 2000u) << "the scan loops";
      }
      EXPECT_EQ(s.rc, BSCAN_END);
      std::vector<std::string> want;
      for (int i = 0; i < 300; ++i)
        want.push_back(id_of(2 * i));
      EXPECT_EQ(got, want) << "keys inserted behind the scan are not returned, none twice";
      s.flags = BSCAN_RESTART;
      ASSERT_EQ(s.call(), 1);
      ASSERT_EQ(s.call(), 1);
      EXPECT_EQ(s.k, "K00001") << "the restart sees the new keys";
    }
    DataFile again(path + "2", 25);
    ASSERT_TRUE(again.ok);
    fdesc f{};
    int status = 0;
    ASSERT_TRUE(open_path(f, path, &status));
    Bscan s(&f);
    ASSERT_EQ(s.call(), 1);
    EXPECT_EQ(s.k, "K00000") << "a new open starts from the first key";
    DBclose(&f);
  });
}

// One process writes records (and so index values) while another scans
// the index again and again with BSCAN: every value that existed
// throughout comes once per pass, in order, and no value twice.
TEST(Bscan, AnIndexScannedWhileAnotherProcessWrites) {
  in_engine([] {
    TempDir dir;
    const std::string data_path = dir.str() + "/D", ix_path = dir.str() + "/I0";
    constexpr int kStable = 1500;
    {
      DataFile data(data_path, 25);
      ASSERT_TRUE(data.ok);
      ASSERT_NE(attach_index(&data.fd, ix_path, "V", "2", 'M', 'Y', 'N'), nullptr);
      for (int i = 0; i < kStable; ++i) {
        int status = 0;
        const std::string rec = "s\xFE" + id_of(4 * i);
        ASSERT_EQ(DBwrite(&data.fd, key("S" + std::to_string(i)), key(rec), 0, &status), 0);
      }
    }
    const std::string done_path = dir.str() + "/done";
    velmora::test::Pipe go, done;
    const pid_t writer = velmora::test::start_child([&] {
      return velmora::test::as_process([&] {
        DataFile data(data_path, 0);
        if (!data.ok || !attach_index(&data.fd, ix_path, "V", "2", 'M', 'Y', 'N', 'D', false)) return 1;
        std::mt19937 rng(3);
        int bad = 0, op = 0;
        for (; op < 8000; ++op) {
          if (op == 300) go.send(1); // the index holds values of the writer
          const std::string id = "W" + std::to_string(rng() % 600);
          if (rng() % 3 == 0) {
            DBdelete(&data.fd, key(id), 0);
            continue;
          }
          // values between the stable ones: 4i + 1 .. 4i + 3
          std::string rec = "w\xFE";
          const int nv = 1 + static_cast<int>(rng() % 4);
          for (int v = 0; v < nv; ++v) {
            if (v) rec += '\xFD';
            rec += id_of(4 * static_cast<int>(rng() % kStable) + 1 + static_cast<int>(rng() % 3));
          }
          int status = 0;
          if (DBwrite(&data.fd, key(id), key(rec), 0, &status) != 0) ++bad;
        }
        if (FILE *f = std::fopen(done_path.c_str(), "w")) std::fclose(f);
        done.send(op);
        return bad == 0 ? 0 : 2;
      });
    });
    ASSERT_EQ(go.recv(), 1);
    DataFile data(data_path, 0);
    ASSERT_TRUE(data.ok);
    ASSERT_NE(attach_index(&data.fd, ix_path, "V", "2", 'M', 'Y', 'N', 'D', false), nullptr);
    std::set<std::size_t> sizes; // the writer's values differ from pass to pass
    int pass = 0;
    for (; pass < 3 || (access(done_path.c_str(), F_OK) != 0 && pass < 5000); ++pass) {
      const IndexImage image = scan_index(&data.fd, "V");
      sizes.insert(image.size());
      std::vector<std::string> keys;
      for (const auto &[value, ids] : image)
        keys.push_back(value);
      EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(),
                                     [](const std::string &a, const std::string &b) { return a >= b; }) ==
                  keys.end())
          << "pass " << pass << ": values in strict order, none twice";
      int stable = 0;
      for (const std::string &k : keys)
        if (std::stoi(k.substr(1)) % 4 == 0) ++stable;
      EXPECT_EQ(stable, kStable) << "pass " << pass << ": every value that existed throughout";
      EXPECT_GT(keys.size(), static_cast<std::size_t>(kStable)) << "pass " << pass << ": the writer's values";
    }
    const int ops = done.recv();
    EXPECT_GT(sizes.size(), 2u) << "the scans ran while the index changed (" << pass << " passes)";
    EXPECT_EQ(velmora::test::wait_exit(writer), 0);
    EXPECT_GT(ops, 0);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

} // namespace
