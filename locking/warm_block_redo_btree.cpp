// Warm-start redo of a B-tree node split. The file layer logs a split before
// any node is written, with the image of the node as it was and the nodes
// the split will take, and stamps the file once the split is whole; an
// unstamped file was stopped inside the split, so the redo puts the node
// back as it was and gives the taken nodes back to the free chain.
//
// Node split (kind 16): the parent loses the separator that links to the new
// node (when it got it), the split node gets its image back (a leaf's left
// neighbour links to it again), and the new node is freed.
// Root split (kind 18): the root gets its image back and both new nodes are
// freed, the first ahead of the second.
#include <cstring>
#include <vector>

#include "../storage/btree_internal.h"
#include "velmora/btree.h"
#include "velmora/le_coding.h"
#include "velmora/warmstart.h"
#include "warm_block_redo.h"

namespace velmora::locking {
namespace {

using storage::kNodeSize;
using storage::Node;
using storage::NodeFormat;

// Record fields.
constexpr int kHeadAfter = 8;   // u64: free-chain head once the split took its nodes
constexpr int kParent = 16;     // kind 16: u64 parent (0: none)
constexpr int kSlot = 24;       // kind 16: u32 the split node's slot in the parent
constexpr int kNewNode = 32;    // kind 16: u64 the node the split takes
constexpr int kSplitNode = 40;  // kind 16: u64 the node split
constexpr int kSplitImage = 48; // kind 16: its image
constexpr int kRootFirst = 16;  // kind 18: u64 first node taken
constexpr int kRootSecond = 24; // kind 18: u64 second node taken
constexpr int kRootImage = 32;  // kind 18: the root's image
constexpr int kLinkLeft = 1, kLinkRight = 2;

bool read_node(fdesc *fd, std::int64_t at, unsigned char *b) {
  return pread_all(&fd->fd_mf, at, b, kNodeSize);
}

bool write_node(fdesc *fd, std::int64_t at, const unsigned char *b) {
  return cover_block(fd, &fd->fd_mf, at) && pwrite_all(&fd->fd_mf, at, b, kNodeSize);
}

// Gives a node back: a free-node header linking to next, then the node at
// the head of the free chain.
bool free_node(fdesc *fd, std::int64_t node, std::int64_t next) {
  return TXwarm_free_node(fd, node, next) == 0 && DBt25putfree(fd, node) == 0;
}

// Removes separator q and its left child q from an internal node: the
// separator's bytes leave the data area, the later slots move up one place
// and take their new numbers.
void remove_separator(const NodeFormat &f, fdesc *fd, unsigned char *b, int q) {
  Node n(f, b);
  const int count = n.count();
  const int off = n.off(q), len = n.len(q);
  unsigned char *data = b + f.i_data;
  std::memmove(data + off, data + off + len, static_cast<std::size_t>(n.free_head() - off - len));
  n.set_free_head(n.free_head() - len);
  DBt25shiftptr(fd, b, off, -len);
  for (int i = q; i + 1 < count; ++i) {
    n.set_off(i, n.off(i + 1));
    n.set_len(i, n.len(i + 1));
    unsigned char *slot = n.slot(i);
    store_le16(slot, static_cast<std::uint16_t>((load_le16(slot) & T25_SLOT_FLAGS) | i));
  }
  for (int i = q; i < count; ++i)
    n.set_child(i, n.child(i + 1));
  n.set_child(count, 0);
  n.set_off(count - 1, 0);
  n.set_len(count - 1, 0);
  n.set_count(count - 1);
}

// A leaf image taken while the leaf had a slot opened for the entry being
// inserted holds that slot with no bytes; the node on disk never had it.
void drop_empty_slots(const NodeFormat &f, unsigned char *b) {
  Node n(f, b);
  if (!n.leaf()) return;
  const int count = n.count();
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (n.len(i) == 0) continue;
    const int off = n.off(i), len = n.len(i);
    n.set_off(kept, off);
    n.set_len(kept, len);
    unsigned char *slot = n.slot(kept);
    store_le16(slot, static_cast<std::uint16_t>((load_le16(slot) & T25_SLOT_FLAGS) | kept));
    ++kept;
  }
  for (int i = kept; i < count; ++i) {
    n.set_off(i, 0);
    n.set_len(i, 0);
  }
  n.set_count(kept);
}

} // namespace

int redo_node_split(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kSplitImage + kNodeSize) return -1;
  const NodeFormat f = NodeFormat::of(fd);
  const auto parent = static_cast<std::int64_t>(load_le64(rec + kParent));
  const int q = static_cast<int>(load_le32(rec + kSlot));
  const auto taken = static_cast<std::int64_t>(load_le64(rec + kNewNode));
  const auto node = static_cast<std::int64_t>(load_le64(rec + kSplitNode));
  if (taken <= 0 || node <= 0) return -1;
  std::vector<unsigned char> b(kNodeSize);
  if (parent != 0) {
    if (!read_node(fd, parent, b.data())) return -1;
    Node p(f, b.data());
    if (p.internal() && q >= 0 && q < p.count() && p.child(q) == taken) {
      remove_separator(f, fd, b.data(), q);
      if (!write_node(fd, parent, b.data())) return -1;
    }
  }
  std::memcpy(b.data(), rec + kSplitImage, kNodeSize);
  drop_empty_slots(f, b.data());
  if (!write_node(fd, node, b.data())) return -1;
  const Node image(f, b.data());
  if (image.leaf()) {
    if (image.left() != 0 && TXwarm_set_link(kLinkRight, fd, image.left(), node) != 0) return -1;
    if (image.right() != 0 && TXwarm_set_link(kLinkLeft, fd, image.right(), node) != 0) return -1;
  }
  const std::int64_t head = DBt25getfree(fd);
  const std::int64_t next =
      head < 0 || head == taken ? static_cast<std::int64_t>(load_le64(rec + kHeadAfter)) : head;
  return free_node(fd, taken, next) ? 0 : -1;
}

int redo_root_split(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kRootImage + kNodeSize) return -1;
  const auto first = static_cast<std::int64_t>(load_le64(rec + kRootFirst));
  const auto second = static_cast<std::int64_t>(load_le64(rec + kRootSecond));
  if (first <= 0 || second <= 0 || first == second) return -1;
  std::vector<unsigned char> root(rec + kRootImage, rec + kRootImage + kNodeSize);
  drop_empty_slots(NodeFormat::of(fd), root.data());
  if (!write_node(fd, fd->fd_datastart, root.data())) return -1;
  // The chain as it was before the split: first, second, then the head the
  // split left (the current head, unless the split had not taken both).
  const std::int64_t head = DBt25getfree(fd);
  const std::int64_t rest = head < 0 || head == first || head == second
                                ? static_cast<std::int64_t>(load_le64(rec + kHeadAfter))
                                : head;
  if (TXwarm_free_node(fd, second, rest) != 0) return -1;
  return free_node(fd, first, second) ? 0 : -1;
}

} // namespace velmora::locking
