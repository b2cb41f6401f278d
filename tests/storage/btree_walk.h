// A structure walker for B-tree files under random updates: walks the tree
// from the root through the file's handle and checks what every B-tree
// routine must keep true, then accounts for every node of the file.
//
// Checked: node tags; keys ascending within each node and within the
// bounds its parent's separators give; slot header indexes; slots inside
// the used data area and not overlapping, the free head equal to the bytes
// in use, within the capacity; the leaf chain in both directions in key
// order; overflow chains of slots (tag 8, data within the page). Every node
// between the root and the file's end is reached exactly once: in the
// tree, as an overflow page, or on the free-node chain. Leaves may lie at
// different depths (a parent left with one child takes that child's place).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../storage/btree_internal.h"
#include "velmora/btree.h"
#include "velmora/le_coding.h"

namespace velmora::test {

struct TreeWalk {
  std::vector<std::string> keys;                          // leaf keys in order
  std::vector<std::int64_t> leaves;                       // leaves in key order
  std::map<std::int64_t, int> owner;                      // node address -> 1 tree, 2 page, 3 free
  std::map<std::string, std::vector<std::int64_t>> pages; // key -> its overflow pages
  int max_depth = 0;
  std::int64_t end = 0;
  std::int64_t free_count = 0;
};

inline std::vector<unsigned char> node_at(fdesc *fd, std::int64_t at) {
  std::vector<unsigned char> b(T25_NODESIZE, 0);
  EXPECT_EQ(pread(fd->fd_mf.mf_fd, b.data(), b.size(), at), T25_NODESIZE) << "node " << at;
  return b;
}

inline std::string text(STR k) {
  return std::string(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
}

inline void claim(TreeWalk &w, std::int64_t at, int as) {
  ASSERT_GE(at, 0);
  ASSERT_LT(at, w.end) << "node past the file's end";
  ASSERT_EQ(w.owner.count(at), 0u) << "node " << at << " reached twice (" << w.owner[at] << ", " << as << ")";
  w.owner[at] = as;
}

inline void walk_node(fdesc *fd, std::int64_t at, int depth, const std::string *low, const std::string *high,
                      TreeWalk &w) {
  using velmora::storage::Node;
  using velmora::storage::NodeFormat;
  claim(w, at, 1);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<unsigned char> b = node_at(fd, at);
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, b.data());
  ASSERT_TRUE(n.tag() == T25_INTERNAL || n.tag() == T25_LEAF) << "node " << at << " tag " << n.tag();
  ASSERT_LE(n.free_head(), n.capacity()) << at;
  ASSERT_LE(n.count(), n.leaf() ? T25_MAXLEAF : T25_MAXSEP) << at;
  w.max_depth = std::max(w.max_depth, depth);
  std::vector<std::pair<int, int>> spans;
  int used = 0;
  std::string prev;
  std::vector<std::string> keys;
  for (int i = 0; i < n.count(); ++i) {
    ASSERT_GE(n.len(i), 2) << at << " slot " << i;
    ASSERT_LE(n.off(i) + n.len(i), n.free_head()) << at << " slot " << i;
    spans.emplace_back(n.off(i), n.off(i) + n.len(i));
    used += n.len(i);
    ASSERT_EQ(load_le16(n.slot(i)) & T25_SLOT_INDEX, i) << at << " slot " << i;
    const std::string key = text(n.key(i));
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
    keys.push_back(key);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    ASSERT_LE(spans[i - 1].second, spans[i].first) << at << ": slots overlap";
  ASSERT_EQ(used, n.free_head()) << at;
  if (n.leaf()) {
    const std::int64_t expect_left = w.leaves.empty() ? 0 : w.leaves.back();
    ASSERT_EQ(n.left(), expect_left) << "leaf " << at;
    if (!w.leaves.empty()) {
      std::vector<unsigned char> pb = node_at(fd, w.leaves.back());
      ASSERT_EQ(Node(f, pb.data()).right(), at) << "leaf " << w.leaves.back();
    }
    w.leaves.push_back(at);
    for (int i = 0; i < n.count(); ++i) {
      w.keys.push_back(keys[static_cast<std::size_t>(i)]);
      unsigned char *s = n.slot(i);
      if (!(load_le16(s) & T25_SLOT_OVERFLOW)) continue;
      std::int64_t page = load_le_word(s + 2, f.w);
      std::vector<std::int64_t> &chain = w.pages[keys[static_cast<std::size_t>(i)]];
      while (page != 0) {
        claim(w, page, 2);
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<unsigned char> pg = node_at(fd, page);
        ASSERT_EQ(static_cast<std::int16_t>(load_le16(pg.data())), T25_OVERFLOW) << "page " << page;
        const std::int64_t len = get_t25info(fd, pg.data(), T25_DATALEN, 0, nullptr);
        ASSERT_GE(len, 0);
        ASSERT_LE(len, f.o_cap) << "page " << page;
        chain.push_back(page);
        page = get_t25info(fd, pg.data(), T25_NEXT, 0, nullptr);
      }
    }
    return;
  }
  ASSERT_GE(n.count(), 1) << at;
  for (int i = 0; i <= n.count(); ++i) {
    const std::string *lo = i == 0 ? low : &keys[static_cast<std::size_t>(i - 1)];
    const std::string *hi = i == n.count() ? high : &keys[static_cast<std::size_t>(i)];
    walk_node(fd, n.child(i), depth + 1, lo, hi, w);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Walks the whole file; fails the test on the first broken rule.
inline TreeWalk walk_tree(fdesc *fd) {
  TreeWalk w;
  w.end = lseek(fd->fd_mf.mf_fd, 0, SEEK_END);
  walk_node(fd, fd->fd_datastart, 0, nullptr, nullptr, w);
  if (::testing::Test::HasFatalFailure()) return w;
  if (!w.leaves.empty()) {
    std::vector<unsigned char> last = node_at(fd, w.leaves.back());
    EXPECT_EQ(velmora::storage::Node(velmora::storage::NodeFormat::of(fd), last.data()).right(), 0);
  }
  // The free-node chain: free nodes only, each once.
  std::int64_t head = 0;
  {
    unsigned char hb[8] = {};
    int off = 0, size = 0, kind = 0;
    EXPECT_EQ(filehdr_get_offsize(fd, 5, &off, &size, &kind), 0);
    EXPECT_EQ(pread(fd->fd_mf.mf_fd, hb, static_cast<std::size_t>(size), off), size);
    head = size == 8 ? static_cast<std::int64_t>(load_le64(hb)) : static_cast<std::int32_t>(load_le32(hb));
  }
  while (head != 0) {
    claim(w, head, 3);
    if (::testing::Test::HasFatalFailure()) return w;
    std::vector<unsigned char> b = node_at(fd, head);
    EXPECT_EQ(static_cast<std::int16_t>(load_le16(b.data())), T25_FREE) << "free node " << head;
    ++w.free_count;
    head = get_t25info(fd, b.data(), T25_NEXT, 0, nullptr);
  }
  // Every node of the file is accounted for.
  for (std::int64_t at = fd->fd_datastart; at < w.end; at += T25_NODESIZE)
    EXPECT_EQ(w.owner.count(at), 1u) << "node " << at << " is neither in the tree, a page, nor free";
  EXPECT_EQ((w.end - fd->fd_datastart) % T25_NODESIZE, 0) << "the file does not end on a node";
  return w;
}

// Keys of 250 bytes and records of 760 to 766 bytes (kept in their slots):
// few separators per internal node and few records per leaf, so that a leaf
// split whose parent and root split too comes after some thousands of
// ascending inserts.
inline std::string cascade_key(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "C%06d", n);
  return std::string(b) + std::string(243, 'c');
}
inline std::string cascade_value(int n) {
  return std::string(760 + static_cast<std::size_t>(n % 7), static_cast<char>('a' + n % 26));
}

// The levels of the tree: the root, then the first child of each internal
// node down to a leaf.
inline int tree_levels(fdesc *fd) {
  const velmora::storage::NodeFormat f = velmora::storage::NodeFormat::of(fd);
  std::int64_t at = fd->fd_datastart;
  for (int levels = 1;; ++levels) {
    std::vector<unsigned char> b = node_at(fd, at);
    const velmora::storage::Node n(f, b.data());
    if (!n.internal()) return levels;
    at = n.child(0);
  }
}

} // namespace velmora::test
