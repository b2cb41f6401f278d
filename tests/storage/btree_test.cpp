// B-tree files: node images, the latched descent, insert with leaf, parent
// and root splits checked by a structure walker, and the faults a split
// must not hide.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../storage/btree_internal.h"
#include "forked_process.h"
#include "golden_image.h"
#include "log_tap.h"
#include "open_read_support.h"
#include "test_home.h"
#include "velmora/change_counts.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/log_capture.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/overflow.h"

using velmora::load_le16;
using velmora::storage::Node;
using velmora::storage::NodeFormat;
using velmora::test::in_engine;
using velmora::test::open_path;
using velmora::test::TempDir;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes golden(const std::string &name) {
  return velmora::test::golden_image("btree_nodes", name);
}

fdesc layout_desc(int layout) {
  fdesc fd{};
  fd.fd_layout = layout;
  return fd;
}

int width(const fdesc *fd) {
  return fd->fd_layout == 5 ? 8 : 4;
}

// The bytes of a leaf slot with counted data: header, key, key end, data
// and the padding that rounds it to the address width.
Bytes leaf_slot(const fdesc *fd, int index, const std::string &key, const std::string &data) {
  Bytes s(2);
  s.insert(s.end(), key.begin(), key.end());
  s.push_back(0xFF);
  s.insert(s.end(), data.begin(), data.end());
  const int w = width(fd);
  const int pad = (w - static_cast<int>(s.size()) % w) % w;
  for (int i = 0; i + 1 < pad; ++i)
    s.push_back(0xFF);
  if (pad > 0) s.push_back(static_cast<unsigned char>(pad));
  velmora::store_le16(s.data(),
                      static_cast<std::uint16_t>(index | T25_SLOT_COUNTED | (pad > 0 ? T25_SLOT_PADDED : 0)));
  return s;
}

std::string slot_data(const fdesc *fd, const unsigned char *slot, int length) {
  const unsigned hdr = load_le16(slot);
  const STR k = velmora::storage::leaf_key(NodeFormat::of(fd), const_cast<unsigned char *>(slot), length);
  int end = length;
  if (hdr & T25_SLOT_PADDED) end -= slot[length - 1];
  const int start = 2 + k.length + 1;
  return std::string(reinterpret_cast<const char *>(slot + start), static_cast<std::size_t>(end - start));
}

class BtreeNodeImage : public ::testing::TestWithParam<int> {};

// Nodes built through the field routines match the hand-written byte tables.
TEST_P(BtreeNodeImage, LeafAndInternalNodesMatchTheirImages) {
  const int layout = GetParam();
  const std::string suffix = layout == 5 ? "_l5.txt" : "_l3.txt";
  fdesc fd = layout_desc(layout);

  Bytes leaf(T25_NODESIZE, 0);
  leaf[0] = T25_LEAF;
  EXPECT_EQ(set_t25info(&fd, leaf.data(), T25_LEFT, 0, 0x2000, 0), 0);
  EXPECT_EQ(set_t25info(&fd, leaf.data(), T25_RIGHT, 0, 0x6000, 0), 0);
  const Bytes s1 = leaf_slot(&fd, 1, "BC", ""), s0 = leaf_slot(&fd, 0, "A", "xy");
  unsigned char *data = get_t25bdata(&fd, leaf.data());
  std::memcpy(data, s1.data(), s1.size());
  std::memcpy(data + s1.size(), s0.data(), s0.size());
  set_t25info(&fd, leaf.data(), T25_SLOTOFF, 0, static_cast<uint32_t>(s1.size()), 0);
  set_t25info(&fd, leaf.data(), T25_SLOTLEN, 0, static_cast<uint32_t>(s0.size()), 0);
  set_t25info(&fd, leaf.data(), T25_SLOTOFF, 1, 0, 0);
  set_t25info(&fd, leaf.data(), T25_SLOTLEN, 1, static_cast<uint32_t>(s1.size()), 0);
  set_t25info(&fd, leaf.data(), T25_KEYCOUNT, 0, 2, 0);
  set_t25info(&fd, leaf.data(), T25_FREEHEAD, 0, static_cast<uint32_t>(s0.size() + s1.size()), 0);
  EXPECT_EQ(leaf, golden("leaf" + suffix));

  Bytes node(T25_NODESIZE, 0);
  node[0] = T25_INTERNAL;
  const std::int64_t children[] = {0x4000, 0x6000, 0x8000};
  for (int i = 0; i < 3; ++i)
    set_t25info(&fd, node.data(), T25_CHILD, i, static_cast<uint32_t>(children[i]), 0);
  const unsigned char sep[] = {0, 0, 'A', 0xFF, 1, 0, 'B', 'C'};
  std::memcpy(get_t25bdata(&fd, node.data()), sep, sizeof sep);
  for (int i = 0; i < 2; ++i) {
    set_t25info(&fd, node.data(), T25_SLOTOFF, i, static_cast<uint32_t>(4 * i), 0);
    set_t25info(&fd, node.data(), T25_SLOTLEN, i, 4, 0);
  }
  set_t25info(&fd, node.data(), T25_KEYCOUNT, 0, 2, 0);
  set_t25info(&fd, node.data(), T25_FREEHEAD, 0, 8, 0);
  EXPECT_EQ(node, golden("internal" + suffix));

  // Read back through the same routines; the separators' keys keep their
  // lengths whatever the filler.
  EXPECT_EQ(get_t25info(&fd, leaf.data(), T25_RIGHT, 0, nullptr), 0x6000);
  EXPECT_EQ(get_t25info(&fd, node.data(), T25_CHILD, 2, nullptr), 0x8000);
  Node n(NodeFormat::of(&fd), node.data());
  EXPECT_EQ(n.key(0).length, 1);
  EXPECT_EQ(n.key(1).length, 2);
  EXPECT_EQ(slot_data(&fd, Node(NodeFormat::of(&fd), leaf.data()).slot(0), 8), "xy");
}

INSTANTIATE_TEST_SUITE_P(Layouts, BtreeNodeImage, ::testing::Values(3, 5));

TEST(BtreeNode, FieldsANodeKindLacksAndUnknownTags) {
  for (int layout : {1, 3, 5}) {
    SCOPED_TRACE(layout);
    fdesc fd = layout_desc(layout);
    Bytes n(T25_NODESIZE, 0);
    n[0] = T25_INTERNAL;
    EXPECT_EQ(get_t25info(&fd, n.data(), T25_LEFT, 0, nullptr), -2);
    EXPECT_EQ(set_t25info(&fd, n.data(), T25_DATALEN, 0, 5, 0), -8);
    n[0] = 3;
    const Bytes before = n;
    EXPECT_EQ(set_t25info(&fd, n.data(), T25_FREEHEAD, 0, 7, 0), 0);
    EXPECT_EQ(n, before);
    EXPECT_EQ(get_t25info(&fd, n.data(), T25_FREEHEAD, 0, nullptr), -1);
    EXPECT_EQ(get_t25bdata(&fd, n.data()), reinterpret_cast<unsigned char *>(-1));
    // Overflow pages: next page and data length, 64-bit next in layout 5.
    n[0] = T25_OVERFLOW;
    EXPECT_EQ(set_t25info(&fd, n.data(), T25_NEXT, 0, 0x1200, layout == 5 ? 1 : 0), 0);
    EXPECT_EQ(set_t25info(&fd, n.data(), T25_DATALEN, 0, 8000, 0), 0);
    uint32_t out[2] = {};
    EXPECT_EQ(get_t25info(&fd, n.data(), T25_NEXT, 0, out), layout == 5 ? 0x100001200LL : 0x1200);
    EXPECT_EQ(out[0], 0x1200u);
    EXPECT_EQ(get_t25info(&fd, n.data(), T25_DATALEN, 0, nullptr), 8000);
    EXPECT_EQ(get_t25bdata(&fd, n.data()) - n.data(), layout == 5 ? 16 : 12);
    // Negative 4-byte addresses are sign-extended.
    if (layout != 5) {
      n[0] = T25_FREE;
      set_t25info(&fd, n.data(), T25_NEXT, 0, 0xFFFFFFFFu, 0);
      EXPECT_EQ(get_t25info(&fd, n.data(), T25_NEXT, 0, nullptr), -1);
    }
  }
}

TEST(BtreeSearch, MultipartKeyOrder) {
  const auto mv = [](const std::string &a, const std::string &b, int parts, uint32_t modes) {
    return mvcompare(static_cast<int>(a.size()), reinterpret_cast<const unsigned char *>(a.data()),
                     static_cast<int>(b.size()), reinterpret_cast<const unsigned char *>(b.data()), parts,
                     modes);
  };
  const std::string fb = "\xFB";
  struct Case {
    std::string a, b;
    int parts;
    uint32_t modes;
    int sign;
  } cases[] = {
      {"A" + fb + "B", "A", 2, 0, 1},             // the missing part is empty
      {"A", "A" + fb + "B", 2, 0, -1},            // no further mark against one
      {"A", "A" + fb + "B", 1, 0, -1},            // decided in the first part already
      {"10", "9", 1, 1, 1},                       // numeric part
      {"10", "9", 1, 0, -1},                      // text part
      {"10", "9", 1, 3, -1},                      // numeric descending
      {"B" + fb + "1", "A" + fb + "2", 2, 2, -1}, // text descending
      {"X" + fb + "2", "X" + fb + "10", 2, 1u << 2, -1},
      {"same", "same", 1, 0, 0},
  };
  for (const Case &c : cases) {
    const int r = mv(c.a, c.b, c.parts, c.modes);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
}

// A node is searched by byte comparison only where that gives the general
// comparison's answer: every pair below orders the same both ways, and a
// numeric, multi-part or right-justified file keeps the general one.
TEST(BtreeSearch, TheByteOrderAnswersAsTheGeneralComparison) {
  using velmora::storage::t25_byte_compare;
  using velmora::storage::t25_compare;
  const auto str = [](const std::string &s) {
    return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
  };
  fdesc fd{};
  ASSERT_TRUE(velmora::storage::t25_byte_order(&fd));
  const std::string keys[] = {"", "a", "ab", "b", "B", "10", "9", "\x7F", "\x80", "\xFE", "\xFD\xFF", "C100", "C1000",
                              std::string("a\0b", 3), std::string("a\0", 2), std::string(300, 'k'), std::string(299, 'k') + "l"};
  for (const std::string &a : keys)
    for (const std::string &b : keys)
      EXPECT_EQ(t25_byte_compare(str(a), str(b)), t25_compare(&fd, str(a), str(b))) << a << " / " << b;
  for (const std::uint32_t flags : {0x20u, 0x40u, 0x4u}) {
    fd.fd_idxflags = flags;
    EXPECT_FALSE(velmora::storage::t25_byte_order(&fd)) << flags;
  }
}

// A node searched by byte comparison compares each slot's key where it
// stands; every slot form below (an overflow address before the key, a key
// without its end mark, an empty key, a slot too short for its header)
// answers as the comparison with the slot's key read first.
TEST(BtreeSearch, ASlotsKeyComparedInPlaceAnswersAsItsKeyRead) {
  using velmora::storage::t25_byte_compare;
  const auto str = [](const std::string &s) {
    return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
  };
  struct SlotSpec {
    unsigned flags;
    std::string body; // after the two header bytes (and an overflow address)
  };
  const std::string long_key(300, 'k');
  const SlotSpec leaf_slots[] = {
      {0, "a\xFF" "data"},           {T25_SLOT_OVERFLOW, "ab\xFF"}, {0, "C100"},
      {0, "\xFF" "x"},               {0, ""},                       {0, "C1000\xFF\xFF\x03"},
      {0, "\xFE\x80\xFF"},           {0, long_key + "\xFF"},        {T25_SLOT_OVERFLOW, ""},
  };
  const std::string probes[] = {"",     "a",       "ab",       "a\xFF",   "b",         "C10",
                                "C100", "C1000",   "C1001",    "\xFE",    "\xFE\x80", "\xFE\x80\x01",
                                "\xFF", long_key, std::string(299, 'k') + "l", long_key + "k"};
  for (const int layout : {3, 5}) {
    SCOPED_TRACE(layout);
    fdesc fd{};
    fd.fd_layout = layout;
    const NodeFormat f = NodeFormat::of(&fd);
    for (const bool internal : {false, true}) {
      Bytes buf(T25_NODESIZE, 0);
      Node n(f, buf.data());
      n.set_tag(internal ? T25_INTERNAL : T25_LEAF);
      int at = 0, count = 0;
      auto add = [&](unsigned flags, const std::string &body, int cut) {
        Bytes slot(2, 0);
        velmora::store_le16(slot.data(), static_cast<std::uint16_t>(flags | count));
        if (flags & T25_SLOT_OVERFLOW) slot.insert(slot.end(), static_cast<std::size_t>(f.w), 0xFF);
        slot.insert(slot.end(), body.begin(), body.end());
        if (cut >= 0) slot.resize(static_cast<std::size_t>(cut));
        std::memcpy(buf.data() + n.data_at() + at, slot.data(), slot.size());
        n.set_off(count, at);
        n.set_len(count, static_cast<int>(slot.size()));
        at += static_cast<int>(slot.size());
        n.set_count(++count);
      };
      if (internal) {
        add(0, "K1096", -1);
        add(0, "K2\xFF", -1);
        add(T25_SLOT_OVERFLOW, "K3", -1);
      } else {
        for (const SlotSpec &spec : leaf_slots)
          add(spec.flags, spec.body, -1);
        add(0, "zz", 1); // shorter than its header
      }
      for (int i = 0; i < n.count(); ++i)
        for (const std::string &p : probes)
          EXPECT_EQ(n.compare_key_bytes(str(p), i), t25_byte_compare(str(p), n.key(i)))
              << (internal ? "internal" : "leaf") << " slot " << i << " probe " << p;
      EXPECT_EQ(n.compare_key_bytes(STR{0, nullptr}, 0), t25_byte_compare(STR{0, nullptr}, n.key(0)));
    }
  }
}

// An open B-tree file made by the file creation.
struct BtreeFile {
  BtreeFile(const std::string &path, int layout) {
    EXPECT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, layout), 0);
    int status = 0;
    ok = open_path(fd, path, &status) != 0;
    EXPECT_TRUE(ok) << status;
  }
  ~BtreeFile() {
    if (ok) DBclose(&fd);
  }
  fdesc fd{};
  bool ok = false;
};

Bytes read_at(fdesc *fd, std::int64_t at, int n = T25_NODESIZE) {
  Bytes b(static_cast<std::size_t>(n));
  EXPECT_EQ(pread(fd->fd_mf.mf_fd, b.data(), b.size(), at), n);
  return b;
}

Bytes whole_file(fdesc *fd) {
  const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
  return read_at(fd, 0, static_cast<int>(end));
}

// Inserts a record as a writer does: the latched descent for an insert,
// the split when the leaf has no room, then the slot placed at the leaf's
// free head. Returns 1 when it split, 0 when not, -1 on failure.
int insert(fdesc *fd, const std::string &key, const std::string &data) {
  auto *k = reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()));
  const int kl = static_cast<int>(key.size());
  const Bytes probe = leaf_slot(fd, 0, key, data);
  const int size = static_cast<int>(probe.size());
  if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return -1;
  unsigned char *sp = nullptr;
  int sl = 0, status = 0;
  int idx = DBt25search(fd, kl, k, &sp, &sl, &status, LK_READ, T25_INSERT, size, 0, nullptr);
  if (status != T25_NOTFOUND) {
    DBt25unlatch(fd);
    return -1;
  }
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, DBbuf);
  int split = 0;
  if (n.count() >= T25_MAXLEAF || n.capacity() - n.free_head() < size) {
    idx = DBsplit25(fd, idx, size, 1, kl, k);
    if (idx < 0) {
      DBt25unlatch(fd);
      return -1;
    }
    split = 1;
  } else {
    for (int i = n.count(); i > idx; --i) {
      n.set_off(i, n.off(i - 1));
      n.set_len(i, n.len(i - 1));
      unsigned char *s = n.slot(i);
      velmora::store_le16(s, static_cast<std::uint16_t>((load_le16(s) & T25_SLOT_FLAGS) | i));
    }
    n.set_count(n.count() + 1);
  }
  const Bytes slot = leaf_slot(fd, idx, key, data);
  std::memcpy(DBbuf + n.data_at() + n.free_head(), slot.data(), slot.size());
  n.set_off(idx, n.free_head());
  n.set_len(idx, size);
  n.set_free_head(n.free_head() + size);
  std::int64_t at = fd->fd_lastblk;
  const int w = DBt25wnode(fd, &at);
  DBt25unlatch(fd);
  return w == 0 ? split : -1;
}

// Looks a key up with a latched descent: the record's data, or nothing.
bool lookup(fdesc *fd, const std::string &key, std::string *data) {
  if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return false;
  unsigned char *sp = nullptr;
  int sl = 0, status = 0;
  DBt25search(fd, static_cast<int>(key.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(key.data())), &sp, &sl, &status, LK_READ,
              T25_LOOKUP, 0, 0, nullptr);
  const bool found = status == T25_FOUND;
  if (found) *data = slot_data(fd, sp, sl);
  DBt25unlatch(fd);
  return found;
}

// Walks the whole tree from the root and checks its structure: node tags,
// every leaf at one depth, keys ascending within each node and within the
// separators' bounds, slot header indexes, slots within the used data area,
// and the leaf chain in both directions. Returns the keys in order.
struct Walk {
  std::vector<std::string> keys;
  std::vector<std::int64_t> leaves;
  int leaf_depth = -1;
};

void walk(fdesc *fd, std::int64_t at, int depth, const std::string *low, const std::string *high, Walk &w) {
  Bytes b = read_at(fd, at);
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, b.data());
  ASSERT_TRUE(n.tag() == T25_INTERNAL || n.tag() == T25_LEAF) << "node " << at << " tag " << n.tag();
  ASSERT_LE(n.free_head(), n.capacity()) << at;
  int used = 0;
  std::string prev;
  for (int i = 0; i < n.count(); ++i) {
    ASSERT_LE(n.off(i) + n.len(i), n.free_head()) << at << " slot " << i;
    used += n.len(i);
    ASSERT_EQ(load_le16(n.slot(i)) & T25_SLOT_INDEX, i) << at << " slot " << i;
    const STR k = n.key(i);
    const std::string key(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
    if (i > 0) {
      ASSERT_LT(prev, key) << at << " slot " << i;
    }
    if (low != nullptr) {
      ASSERT_GT(key, *low) << at;
    }
    if (high != nullptr) {
      ASSERT_LE(key, *high) << at;
    }
    prev = key;
  }
  ASSERT_EQ(used, n.free_head()) << at;
  if (n.leaf()) {
    ASSERT_LE(n.count(), T25_MAXLEAF);
    if (w.leaf_depth < 0) w.leaf_depth = depth;
    ASSERT_EQ(depth, w.leaf_depth) << "leaf " << at;
    const std::int64_t expect_left = w.leaves.empty() ? 0 : w.leaves.back();
    ASSERT_EQ(n.left(), expect_left) << "leaf " << at;
    if (!w.leaves.empty()) {
      Bytes pb = read_at(fd, w.leaves.back());
      ASSERT_EQ(Node(f, pb.data()).right(), at) << "leaf " << w.leaves.back();
    }
    w.leaves.push_back(at);
    for (int i = 0; i < n.count(); ++i) {
      const STR k = n.key(i);
      w.keys.emplace_back(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
    }
    return;
  }
  ASSERT_GE(n.count(), 1) << at;
  ASSERT_LE(n.count(), T25_MAXSEP);
  std::vector<std::string> seps;
  for (int i = 0; i < n.count(); ++i) {
    const STR k = n.key(i);
    seps.emplace_back(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
  }
  for (int i = 0; i <= n.count(); ++i) {
    const std::string *lo = i == 0 ? low : &seps[static_cast<std::size_t>(i - 1)];
    const std::string *hi = i == n.count() ? high : &seps[static_cast<std::size_t>(i)];
    walk(fd, n.child(i), depth + 1, lo, hi, w);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

Walk check_tree(fdesc *fd) {
  Walk w;
  walk(fd, fd->fd_datastart, 0, nullptr, nullptr, w);
  if (!w.leaves.empty()) {
    Bytes last = read_at(fd, w.leaves.back());
    EXPECT_EQ(Node(NodeFormat::of(fd), last.data()).right(), 0);
  }
  return w;
}

std::string key_of(int n) {
  // Keys of varying length (odd and even), ordered by their number.
  char b[16];
  std::snprintf(b, sizeof b, "%08d-", n);
  return std::string(b) + std::string(static_cast<std::size_t>(n % 61 + 20), 'k');
}
std::string data_of(int n) {
  return "record " + std::to_string(n) +
         std::string(static_cast<std::size_t>(n % 7 == 0 ? 300 : n % 40), '.');
}

void insert_and_walk(fdesc *fd, int ascending, int random, int *depth_seen) {
  std::vector<int> order;
  for (int i = 0; i < ascending; ++i)
    order.push_back(2 * i);
  std::vector<int> more;
  for (int i = 0; i < random; ++i)
    more.push_back(2 * i + 1);
  std::mt19937 rng(2026);
  std::shuffle(more.begin(), more.end(), rng);
  order.insert(order.end(), more.begin(), more.end());
  std::map<std::string, std::string> expect;
  int splits = 0;
  for (int n : order) {
    const int r = insert(fd, key_of(n), data_of(n));
    ASSERT_GE(r, 0) << "insert of " << n;
    expect[key_of(n)] = data_of(n);
    if (r == 1) {
      ++splits;
      const Walk w = check_tree(fd);
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "after the split at key " << n;
        return;
      }
      ASSERT_EQ(w.keys.size(), expect.size()) << "after the split at key " << n;
      *depth_seen = std::max(*depth_seen, w.leaf_depth);
    }
  }
  const Walk w = check_tree(fd);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::vector<std::string> want;
  for (const auto &[k, v] : expect)
    want.push_back(k);
  EXPECT_EQ(w.keys, want);
  EXPECT_GT(splits, 0);
  for (const auto &[k, v] : expect) {
    std::string got;
    ASSERT_TRUE(lookup(fd, k, &got)) << k;
    ASSERT_EQ(got, v) << k;
  }
  std::string none;
  EXPECT_FALSE(lookup(fd, "99999999", &none));
  EXPECT_FALSE(lookup(fd, "", &none));
  EXPECT_EQ(DBlatchcnt, 0) << "a latch of the path is still held";
}

TEST(BtreeInsert, TheRootLeafConvertsAtTheHundredTwentyNinthAscendingKey) {
  in_engine([] {
    TempDir dir;
    for (int layout : {3, 5}) {
      SCOPED_TRACE(layout);
      BtreeFile file(dir.str() + "/B" + std::to_string(layout), layout);
      ASSERT_TRUE(file.ok);
      fdesc *fd = &file.fd;
      for (int i = 0; i < 128; ++i)
        ASSERT_EQ(insert(fd, "K" + std::to_string(1000 + i), "d"), 0) << i;
      Bytes root = read_at(fd, fd->fd_datastart);
      const NodeFormat f = NodeFormat::of(fd);
      ASSERT_EQ(Node(f, root.data()).tag(), T25_LEAF);
      // The conversion traces itself and dumps the new nodes while the
      // trace switch is on.
      DBt25trace = 1;
      ::testing::internal::CaptureStdout();
      const int split = insert(fd, "K" + std::to_string(1128), "d");
      const std::string trace = ::testing::internal::GetCapturedStdout();
      DBt25trace = 0;
      ASSERT_EQ(split, 1);
      EXPECT_NE(trace.find("CONVERTING root address from leaf to internal node"), std::string::npos);
      EXPECT_NE(trace.find("Internal node 0x"), std::string::npos);
      EXPECT_NE(trace.find("txt = K1096"), std::string::npos) << trace.substr(0, 2000);
      root = read_at(fd, fd->fd_datastart);
      Node r(f, root.data());
      ASSERT_EQ(r.tag(), T25_INTERNAL);
      ASSERT_EQ(r.count(), 1);
      Bytes lb = read_at(fd, r.child(0)), rb = read_at(fd, r.child(1));
      EXPECT_EQ(Node(f, lb.data()).count(), 97);
      EXPECT_EQ(Node(f, rb.data()).count(), 32);
      const STR sep = r.key(0);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(sep.data), static_cast<std::size_t>(sep.length)),
                "K1096");
      check_tree(fd);
    }
  });
}

TEST(BtreeInsert, TenThousandAscendingThenTenThousandRandomKeysKeepTheTreeSound) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    int depth = 0;
    insert_and_walk(&file.fd, 10000, 10000, &depth);
    EXPECT_GE(depth, 2) << "internal nodes should have split";
  });
}

TEST(BtreeInsert, LayoutFiveTreeWithParentSplits) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 5);
    ASSERT_TRUE(file.ok);
    int depth = 0;
    insert_and_walk(&file.fd, 3000, 3000, &depth);
    EXPECT_GE(depth, 2);
  });
}

// Processes inserting and reading at once: the latched descents of all of
// them leave one sound tree holding every record.
TEST(BtreeInsert, ConcurrentWritersAndReadersShareTheTree) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/B";
    {
      BtreeFile file(path, 3);
      ASSERT_TRUE(file.ok);
    }
    constexpr int kWriters = 3, kEach = 1500;
    std::vector<pid_t> kids;
    for (int p = 0; p < kWriters; ++p) {
      kids.push_back(velmora::test::start_child([&, p] {
        return velmora::test::as_process([&] {
          fdesc f{};
          int st = 0;
          if (!open_path(f, path, &st)) return 1;
          std::mt19937 rng(static_cast<unsigned>(p));
          std::vector<int> mine;
          for (int i = 0; i < kEach; ++i)
            mine.push_back(kWriters * i + p);
          std::shuffle(mine.begin(), mine.end(), rng);
          int bad = 0;
          for (std::size_t i = 0; i < mine.size(); ++i) {
            if (insert(&f, key_of(mine[i]), data_of(mine[i])) < 0) ++bad;
            // Read back one of this process's earlier records now and then.
            std::string got;
            const int back = mine[i / 2];
            if (i % 5 == 0 && (!lookup(&f, key_of(back), &got) || got != data_of(back))) ++bad;
          }
          if (DBlatchcnt != 0) ++bad;
          DBclose(&f);
          return bad == 0 ? 0 : 2;
        });
      }));
    }
    for (pid_t k : kids)
      EXPECT_EQ(velmora::test::wait_exit(k), 0);
    fdesc f{};
    int st = 0;
    ASSERT_TRUE(open_path(f, path, &st));
    const Walk w = check_tree(&f);
    EXPECT_EQ(w.keys.size(), static_cast<std::size_t>(kWriters * kEach));
    for (int n = 0; n < kWriters * kEach; n += 7) {
      std::string got;
      EXPECT_TRUE(lookup(&f, key_of(n), &got) && got == data_of(n)) << n;
    }
    DBclose(&f);
  });
}

// Inserts ascending keys from *next until an insert splits; the leaf image
// before that insert and its address are returned.
int insert_until_split(fdesc *fd, int *next, Bytes *before, std::int64_t *leaf) {
  for (int guard = 0; guard < 1000; ++guard) {
    const std::string k = key_of(*next);
    *leaf = DBt25leaf(fd, static_cast<int>(k.size()),
                      reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())), LK_READ, 1);
    *before = read_at(fd, *leaf);
    const int r = insert(fd, k, "v");
    ++*next;
    if (r != 0) return r;
  }
  return -2;
}

// Splits of a logged file log their before-images first: the root split
// (operation 18, empty key) and a leaf split (operation 16, the new key).
TEST(BtreeLog, SplitsLogTheirBeforeImages) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 5);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    fd->fd_logid = 7;
    velmora::test::LogTap tap; // logging active, the records kept
    std::vector<velmora::test::LoggedRecord> log;
    int next = 0;
    Bytes before;
    std::int64_t leaf = 0;
    const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
    ASSERT_EQ(insert_until_split(fd, &next, &before, &leaf), 1);
    log = tap.records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, 13);
    EXPECT_EQ(log[0].logid, 7);
    EXPECT_TRUE(log[0].key.empty());
    ASSERT_EQ(log[0].data.size(), 32u + T25_NODESIZE);
    const auto *d = reinterpret_cast<const unsigned char *>(log[0].data.data());
    EXPECT_EQ(velmora::load_le32(d), 18u);
    EXPECT_EQ(velmora::load_le64(d + 16), static_cast<std::uint64_t>(end));
    EXPECT_EQ(velmora::load_le64(d + 24), static_cast<std::uint64_t>(end + T25_NODESIZE));
    EXPECT_EQ(Bytes(d + 32, d + 32 + T25_NODESIZE), before);
    tap.clear();
    const off_t end2 = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
    ASSERT_EQ(insert_until_split(fd, &next, &before, &leaf), 1);
    log = tap.records();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].key, key_of(next - 1));
    ASSERT_EQ(log[0].data.size(), 48u + T25_NODESIZE);
    d = reinterpret_cast<const unsigned char *>(log[0].data.data());
    EXPECT_EQ(velmora::load_le32(d), 16u);
    EXPECT_EQ(velmora::load_le64(d + 16), static_cast<std::uint64_t>(fd->fd_datastart));
    EXPECT_EQ(velmora::load_le32(d + 24), 1u);
    EXPECT_EQ(velmora::load_le64(d + 32), static_cast<std::uint64_t>(end2));
    EXPECT_EQ(velmora::load_le64(d + 40), static_cast<std::uint64_t>(leaf));
    EXPECT_EQ(Bytes(d + 48, d + 48 + T25_NODESIZE), before);
    fd->fd_logid = 0;
  });
}

// A crash-test stop after the left half is written hands the before-image
// to warm-start recovery and fails the split; the old leaf is untouched.
TEST(BtreeLog, ACrashStopAfterTheLeftHalfReplaysTheBeforeImage) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    int next = 0;
    Bytes before;
    std::int64_t leaf = 0;
    ASSERT_EQ(insert_until_split(fd, &next, &before, &leaf), 1); // the root split
    auto &replays = velmora::locking::warm_replays();
    replays.clear();
    DBtest = 106;
    ASSERT_EQ(insert_until_split(fd, &next, &before, &leaf), -1);
    EXPECT_EQ(DBtest, 0);
    ASSERT_EQ(replays.size(), 1u);
    ASSERT_EQ(replays[0].size(), 48u + T25_NODESIZE);
    EXPECT_EQ(velmora::load_le32(reinterpret_cast<const unsigned char *>(replays[0].data())), 16u);
    EXPECT_EQ(read_at(fd, leaf), before);
    const Walk w = check_tree(fd);
    EXPECT_EQ(w.keys.size(), static_cast<std::size_t>(next - 1));
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

// Makes the root at the file's start of groups an internal node with the
// given separators over dummy children.
void write_internal_root(fdesc *fd, const std::vector<std::string> &seps) {
  Bytes b(T25_NODESIZE, 0);
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, b.data());
  n.set_tag(T25_INTERNAL);
  int at = 0;
  for (std::size_t i = 0; i < seps.size(); ++i) {
    const int s = velmora::storage::separator_size(static_cast<int>(seps[i].size()));
    unsigned char *p = b.data() + f.i_data + at;
    velmora::store_le16(p, static_cast<std::uint16_t>(i));
    std::memcpy(p + 2, seps[i].data(), seps[i].size());
    if (seps[i].size() % 2) p[2 + seps[i].size()] = 0xFF;
    n.set_off(static_cast<int>(i), at);
    n.set_len(static_cast<int>(i), s);
    n.set_child(static_cast<int>(i), 0x100000 + 0x2000 * static_cast<std::int64_t>(i));
    at += s;
  }
  n.set_child(static_cast<int>(seps.size()), 0x100000 + 0x2000 * static_cast<std::int64_t>(seps.size()));
  n.set_count(static_cast<int>(seps.size()));
  n.set_free_head(at);
  ASSERT_EQ(pwrite(fd->fd_mf.mf_fd, b.data(), b.size(), fd->fd_datastart), T25_NODESIZE);
}

std::vector<std::string> separators_below(fdesc *fd, std::int64_t at) {
  Bytes b = read_at(fd, at);
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, b.data());
  EXPECT_EQ(n.tag(), T25_INTERNAL);
  EXPECT_LE(n.free_head(), n.capacity());
  std::vector<std::string> out;
  for (int i = 0; i < n.count(); ++i) {
    const STR k = n.key(i);
    out.emplace_back(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
  }
  return out;
}

// A right separator longer than the one it replaces needs room too: the
// parent splits instead of growing past its data area.
TEST(BtreeFaults, AParentWithRoomOnlyForTheLeftSeparatorSplits) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    std::vector<std::string> seps;
    for (int i = 0; i < 49; ++i) {
      char b[16];
      std::snprintf(b, sizeof b, "k%03d", i);
      seps.push_back(std::string(b) + std::string(96, 'x')); // 102-byte slots: 4998 bytes
    }
    write_internal_root(fd, seps);
    auto &p = velmora::storage::t25path();
    p.ensure(2);
    p.depth = 1;
    p.addr[0] = fd->fd_datastart;
    p.slot[0] = 10;
    p.kind[0] = p.kind[1] = 0;
    std::string x1 = "k009z", x2 = "k010" + std::string(296, 'a');
    ASSERT_EQ(DBt25par(fd, 1, 0x300000, 0x100000 + 0x2000 * 10, static_cast<int>(x1.size()),
                       reinterpret_cast<unsigned char *>(x1.data()), static_cast<int>(x2.size()),
                       reinterpret_cast<unsigned char *>(x2.data())),
              0);
    DBt25unlatch(fd);
    Bytes root = read_at(fd, fd->fd_datastart);
    Node r(NodeFormat::of(fd), root.data());
    ASSERT_EQ(r.count(), 1) << "the root should have split";
    std::vector<std::string> all = separators_below(fd, r.child(0));
    const STR m = r.key(0);
    all.emplace_back(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
    for (const auto &s : separators_below(fd, r.child(1)))
      all.push_back(s);
    std::vector<std::string> want = seps;
    want[10] = x2;
    want.insert(want.begin() + 10, x1);
    EXPECT_EQ(all, want);
  });
}

int refuse_check(fdesc *, uint64_t, uint64_t, int flag) {
  return flag == 1 ? -17 : 0;
}
int refuse_move(fdesc *, uint64_t, uint64_t, int flag) {
  return flag == 0 ? 1 : 0;
}

// Record locks that cannot follow their records to the new leaf: the split
// fails, before anything is written when the lock manager says so in time.
TEST(BtreeFaults, ARefusedLockMoveFailsTheSplit) {
  in_engine([] {
    TempDir dir;
    for (bool before : {true, false}) {
      SCOPED_TRACE(before ? "refused by the room check" : "refused by the move");
      BtreeFile file(dir.str() + (before ? "/B1" : "/B2"), 3);
      ASSERT_TRUE(file.ok);
      fdesc *fd = &file.fd;
      for (int i = 0; i < 200; ++i)
        ASSERT_GE(insert(fd, key_of(2 * i), "v"), 0);
      auto &mover = velmora::storage::t25_movelock();
      const auto saved = mover;
      mover = before ? &refuse_check : &refuse_move;
      int r = 0;
      Bytes image;
      // Insert until a leaf has to split.
      for (int i = 0; i < 130 && r == 0; ++i) {
        image = whole_file(fd);
        r = insert(fd, key_of(10001 + 2 * i), "v");
      }
      mover = saved;
      EXPECT_EQ(r, -1);
      // Refused by the room check, the split wrote nothing at all.
      if (before) {
        EXPECT_EQ(whole_file(fd), image);
      }
      EXPECT_EQ(DBlatchcnt, 0);
    }
  });
}

// A node that reaches the disk only in part is a failed write.
TEST(BtreeFaults, AShortNodeWriteIsAnError) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(end + 4096), RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Bytes node(T25_NODESIZE, 0x5A);
    unsigned char *saved = DBbuf;
    DBbuf = node.data();
    std::int64_t at = end;
    EXPECT_EQ(DBt25wnode(fd, &at), -1);
    // Splitting the full root also needs whole nodes: it fails, not succeeds.
    DBbuf = saved;
    int r = 0;
    for (int i = 0; i < 129 && r == 0; ++i)
      r = insert(fd, key_of(i), "v");
    EXPECT_EQ(r, -1);
    lim.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &lim);
  });
}

// The session's collation locale is back after a search that switched to
// the file's own and then met a damaged node.
TEST(BtreeSearch, TheCollationLocaleIsRestoredWhenTheSearchFails) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 3);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    for (int i = 0; i < 129; ++i)
      ASSERT_GE(insert(fd, key_of(i), "v"), 0);
    // Point the root's first child past the end of the file.
    Bytes root = read_at(fd, fd->fd_datastart);
    Node r(NodeFormat::of(fd), root.data());
    ASSERT_EQ(r.tag(), T25_INTERNAL);
    r.set_child(0, 0x40000000);
    ASSERT_EQ(pwrite(fd->fd_mf.mf_fd, root.data(), root.size(), fd->fd_datastart), T25_NODESIZE);
    velmora::note_file_write(fd->fd_datastart, T25_NODESIZE); // as every writer does

    NLSon = 1;
    NLSlcmode = 1;
    // Stored locales for the session's and the file's collation.
    LocDesc *desc = nullptr;
    ASSERT_EQ(NLSLCCreateLocDesc(&desc), 0);
    for (const char *name : {"OFF", "DEFAULT", "en-US", "de-DE"}) {
      int32_t entry = 0;
      ASSERT_EQ(NLSLCAddIndex(name, desc, &entry), 0);
    }
    ASSERT_EQ(velmora::nls_use_locale_desc(desc), 0);
    NLSLCDestroyLocDesc(&desc);
    const std::string session = "en-US";
    NLSLCSetLocale(5, static_cast<int32_t>(session.size()),
                   reinterpret_cast<const unsigned char *>(session.data()));
    char *coll = static_cast<char *>(KQmalloc(6));
    std::memcpy(coll, "de-DE", 6);
    char *old_coll = fd->fd_collname;
    fd->fd_collname = coll;
    fd->fd_coll = 1;
    std::string got;
    const std::string k = key_of(0);
    const int code = velmora::catch_fatal(LAYER_VERB, [&] { lookup(fd, k, &got); });
    EXPECT_EQ(code, 10075);
    STR now{0, nullptr};
    ASSERT_EQ(NLSLCGetLocale(5, &now), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(now.data), static_cast<std::size_t>(now.length)),
              session);
    KQfree(now.data);
    EXPECT_EQ(DBlatchcnt, 0) << "the failed search left a latch held";
    fd->fd_collname = old_coll;
    KQfree(coll);
    fd->fd_coll = 0;
    NLSon = 0;
    NLSlcmode = 0;
  });
}

TEST(BtreeNode, FreeChainHeadAndNodesForSplits) {
  in_engine([] {
    TempDir dir;
    BtreeFile file(dir.str() + "/B", 5);
    ASSERT_TRUE(file.ok);
    fdesc *fd = &file.fd;
    EXPECT_EQ(DBt25getfree(fd), 0);
    const off_t end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
    // An empty chain: nodes come from the end of the file, one after another.
    std::int64_t a = 0, b = 0;
    ASSERT_EQ(get_overt25(fd, &a, 2), 0);
    ASSERT_EQ(get_overt25(fd, &b, 2), 0);
    EXPECT_EQ(a, end);
    EXPECT_EQ(b, end + T25_NODESIZE);
    // A chain of two free nodes is used first, head then its next link.
    for (std::int64_t at : {a, b}) {
      Bytes n(T25_NODESIZE, 0);
      n[0] = T25_FREE;
      set_t25info(fd, n.data(), T25_NEXT, 0, static_cast<uint32_t>(at == a ? b : 0), 0);
      ASSERT_EQ(pwrite(fd->fd_mf.mf_fd, n.data(), n.size(), at), T25_NODESIZE);
    }
    ASSERT_EQ(DBt25putfree(fd, a), 0);
    EXPECT_EQ(DBt25nextlink(fd, a), b);
    std::int64_t c = 0;
    ASSERT_EQ(get_overt25(fd, &c, 1), 0); // mode 1 takes nothing
    EXPECT_EQ(c, a);
    EXPECT_EQ(DBt25getfree(fd), a);
    ASSERT_EQ(get_overt25(fd, &c, 2), 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(DBt25getfree(fd), b);
    ASSERT_EQ(get_overt25(fd, &c, 0), 0); // an overflow page, prepared in DBbuf
    EXPECT_EQ(c, b);
    EXPECT_EQ(DBt25getfree(fd), 0);
    EXPECT_EQ(get_t25info(fd, DBbuf, T25_DATALEN, 0, nullptr), 0);
    EXPECT_EQ(load_le16(DBbuf), T25_OVERFLOW);
    // A head that is not a multiple of 512 is unreadable.
    ASSERT_EQ(DBt25putfree(fd, 0x2100), 0);
    EXPECT_EQ(DBt25getfree(fd), -1);
    EXPECT_EQ(last_msgno(), 10079);
    DBt25putfree(fd, 0);
    DBt25unlatch(fd);
    EXPECT_EQ(DBlatchcnt, 0);
  });
}

} // namespace
