// Warm-start redo of the B-tree structure changes. The file layer logs each
// change before any node is written and stamps the file once it is whole,
// so an unstamped file was stopped inside the change.
//
// Splits and the sharing of entries with a sibling log the nodes as they
// were, and the redo puts them back:
// Node split (kind 16): the parent loses the separator that links to the new
// node (when it got it), the split node gets its image back (a leaf's
// neighbours link to it again), and the new node is freed.
// Root split (kind 18): the root gets its image back and both new nodes are
// freed, the first ahead of the second.
// Entries shared with a sibling (kind 15): both leaves get their images
// back and the parent's separator between them is the left leaf's last key
// again.
//
// Releases log what is to be done, and the redo finishes it:
// Empty leaf released (kind 17): its parent loses the slot that links to it
// (a parent left with one child is replaced by that child), its neighbours
// link to each other and the leaf is freed.
// Parent replaced by its only child (kind 14): the child's image is written
// at the parent's place, the child's neighbours link to that place and the
// child's old node is freed.
#include <cstring>
#include <vector>

#include "btree_internal.h"
#include "velmora/btree.h"
#include "velmora/le_coding.h"
#include "velmora/warmstart.h"
#include "block_redo_internal.h"
#include "structure_records.h"

namespace velmora::storage {
namespace {

using storage::kNodeSize;
using storage::Node;
using storage::NodeFormat;

// The record's fields.
namespace rec_at = structure_record::btree;
constexpr int kParent = rec_at::kSplitParent, kSlot = rec_at::kSplitSlot, kNewNode = rec_at::kSplitNewNode;
constexpr int kSplitNode = rec_at::kSplitNode, kSplitImage = rec_at::kSplitImage;
constexpr int kRootFirst = rec_at::kRootFirst, kRootSecond = rec_at::kRootSecond, kRootImage = rec_at::kRootImage;
constexpr int kShareParent = rec_at::kShareParent, kShareSlot = rec_at::kShareSlot;
constexpr int kShareLeft = rec_at::kShareLeft, kShareRight = rec_at::kShareRight, kShareImages = rec_at::kShareImages;
constexpr int kRelParent = rec_at::kRelParent, kRelSlot = rec_at::kRelSlot;
constexpr int kRelNode = rec_at::kRelNode, kRelLeft = rec_at::kRelLeft, kRelRight = rec_at::kRelRight;
constexpr int kPackImage = rec_at::kPackImage;
constexpr int kChainCount = structure_record::overflow::kCount; // kinds 8, 9: pages listed
constexpr int kChainPages = structure_record::overflow::kFirst; // each page, in chain order
constexpr int kLinkLeft = 1, kLinkRight = 2;

bool read_node(fdesc *fd, std::int64_t at, unsigned char *b) {
  return pread_all(&fd->fd_mf, at, b, kNodeSize);
}

bool write_node(fdesc *fd, std::int64_t at, const unsigned char *b) {
  return cover_block(fd, &fd->fd_mf, at) && pwrite_all(&fd->fd_mf, at, b, kNodeSize);
}

// Whether the free-node chain from head holds node. The walk stops after
// as many links as the file has nodes, so a damaged chain that loops ends
// it.
bool on_free_chain(fdesc *fd, std::int64_t node, std::int64_t head) {
  const std::int64_t end = t25_file_end(fd);
  std::int64_t links = end > 0 ? end / kNodeSize + 1 : 0;
  for (std::int64_t at = head; at > 0 && links-- > 0; at = DBt25nextlink(fd, at))
    if (at == node) return true;
  return false;
}

// Gives a node back: a free-node header linking to the current head, then
// the node at the head of the chain; nothing when the chain holds it
// already. The records of one change (a leaf split and its parents' splits)
// are taken back in log order, each over the chain as the take-backs before
// it left it: a node the change had not yet taken is still on the chain,
// one an earlier take-back gave back is on it again, and neither may be
// linked a second time.
bool give_back_node(fdesc *fd, std::int64_t node) {
  const std::int64_t head = DBt25getfree(fd);
  if (head < 0) return false;
  if (on_free_chain(fd, node, head)) return true;
  return TXwarm_free_node(fd, node, head) == 0 && DBt25putfree(fd, node) == 0;
}

// A leaf's neighbours link to at.
bool link_neighbours(fdesc *fd, const Node &leaf, std::int64_t at) {
  if (!leaf.leaf()) return true;
  if (leaf.left() != 0 && TXwarm_set_link(kLinkRight, fd, leaf.left(), at) != 0) return false;
  return leaf.right() == 0 || TXwarm_set_link(kLinkLeft, fd, leaf.right(), at) == 0;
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

// Drops child s of an internal node of more than one separator, with the
// separator beside it (the one before it when s is the last child).
void remove_child(const NodeFormat &f, fdesc *fd, unsigned char *b, int s) {
  Node n(f, b);
  const int k = n.count();
  if (s < k) {
    remove_separator(f, fd, b, s);
    return;
  }
  // The last child: the separator before it goes, the child before it
  // becomes the last.
  const int off = n.off(k - 1), len = n.len(k - 1);
  unsigned char *data = b + f.i_data;
  std::memmove(data + off, data + off + len, static_cast<std::size_t>(n.free_head() - off - len));
  n.set_free_head(n.free_head() - len);
  DBt25shiftptr(fd, b, off, -len);
  n.set_child(k, 0);
  n.set_off(k - 1, 0);
  n.set_len(k - 1, 0);
  n.set_count(k - 1);
}

// The parent at pat, which has one separator, is replaced by its child q:
// q's image goes to pat, q's neighbours link to pat, q's node is freed.
int replace_by_child(fdesc *fd, std::int64_t pat, std::int64_t q, const unsigned char *image) {
  const NodeFormat f = NodeFormat::of(fd);
  std::vector<unsigned char> b(image, image + kNodeSize);
  if (!write_node(fd, pat, b.data())) return -1;
  if (!link_neighbours(fd, Node(f, b.data()), pat)) return -1;
  return give_back_node(fd, q) ? 0 : -1;
}

} // namespace

int redo_leaf_released(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kRelRight + 8) return -1;
  const NodeFormat f = NodeFormat::of(fd);
  const auto pat = static_cast<std::int64_t>(load_le64(rec + kRelParent));
  const int s = static_cast<int>(load_le32(rec + kRelSlot));
  const auto at = static_cast<std::int64_t>(load_le64(rec + kRelNode));
  const auto left = static_cast<std::int64_t>(load_le64(rec + kRelLeft));
  const auto right = static_cast<std::int64_t>(load_le64(rec + kRelRight));
  if (at <= 0 || pat <= 0) return -1;
  // The neighbours link to each other, the leaf is freed.
  if (left != 0 && TXwarm_set_link(kLinkRight, fd, left, right) != 0) return -1;
  if (right != 0 && TXwarm_set_link(kLinkLeft, fd, right, left) != 0) return -1;
  // The parent, while it still links to the leaf, loses that slot.
  std::vector<unsigned char> b(kNodeSize);
  if (!read_node(fd, pat, b.data())) return -1;
  Node p(f, b.data());
  const bool links = p.internal() && s >= 0 && s <= p.count() && p.child(s) == at;
  std::int64_t only = 0;
  if (links && p.count() > 1) {
    remove_child(f, fd, b.data(), s);
    if (!write_node(fd, pat, b.data())) return -1;
  } else if (links && p.count() == 1) {
    only = s == 0 ? p.child(1) : p.child(0);
  }
  if (!give_back_node(fd, at)) return -1;
  if (only <= 0) return 0;
  std::vector<unsigned char> child(kNodeSize);
  if (!read_node(fd, only, child.data())) return -1;
  return replace_by_child(fd, pat, only, child.data());
}

int redo_parent_replaced(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kPackImage + kNodeSize) return -1;
  const auto pat = static_cast<std::int64_t>(load_le64(rec + kRelParent));
  const auto q = static_cast<std::int64_t>(load_le64(rec + kRelNode));
  if (pat <= 0 || q <= 0 || pat == q) return -1;
  return replace_by_child(fd, pat, q, rec + kPackImage);
}

int redo_entries_shared(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kShareImages + 2 * kNodeSize) return -1;
  const NodeFormat f = NodeFormat::of(fd);
  const auto pat = static_cast<std::int64_t>(load_le64(rec + kShareParent));
  const int q = static_cast<int>(load_le32(rec + kShareSlot));
  const auto left = static_cast<std::int64_t>(load_le64(rec + kShareLeft));
  const auto right = static_cast<std::int64_t>(load_le64(rec + kShareRight));
  if (pat <= 0 || left <= 0 || right <= 0) return -1;
  std::vector<unsigned char> l(rec + kShareImages, rec + kShareImages + kNodeSize);
  std::vector<unsigned char> r(rec + kShareImages + kNodeSize, rec + kShareImages + 2 * kNodeSize);
  drop_empty_slots(f, l.data());
  drop_empty_slots(f, r.data());
  if (!write_node(fd, left, l.data()) || !write_node(fd, right, r.data())) return -1;
  // The separator between them: the left leaf's last key.
  const Node ln(f, l.data());
  if (ln.count() < 1) return 0;
  const STR key = ln.key(ln.count() - 1);
  std::vector<unsigned char> b(kNodeSize);
  if (!read_node(fd, pat, b.data())) return -1;
  Node p(f, b.data());
  if (!p.internal() || q < 0 || q >= p.count()) return -1;
  const STR now = p.key(q);
  if (now.length == key.length && std::memcmp(now.data, key.data, static_cast<std::size_t>(key.length)) == 0)
    return 0;
  if (!storage::replace_separator(fd, p, q, key)) return -1;
  return write_node(fd, pat, b.data()) ? 0 : -1;
}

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
  if (!link_neighbours(fd, Node(f, b.data()), node)) return -1;
  return give_back_node(fd, taken) ? 0 : -1;
}

int redo_root_split(fdesc *fd, const unsigned char *rec, int len) {
  if (len < kRootImage + kNodeSize) return -1;
  const auto first = static_cast<std::int64_t>(load_le64(rec + kRootFirst));
  const auto second = static_cast<std::int64_t>(load_le64(rec + kRootSecond));
  if (first <= 0 || second <= 0 || first == second) return -1;
  std::vector<unsigned char> root(rec + kRootImage, rec + kRootImage + kNodeSize);
  drop_empty_slots(NodeFormat::of(fd), root.data());
  if (!write_node(fd, fd->fd_datastart, root.data())) return -1;
  // Both nodes back in their old order: the first ahead of the second.
  return give_back_node(fd, second) && give_back_node(fd, first) ? 0 : -1;
}

namespace {

// Takes slot s out of a leaf: its bytes leave the data area, the later
// slots move up one place and take their new numbers.
void remove_leaf_slot(const NodeFormat &f, fdesc *fd, unsigned char *b, int s) {
  Node n(f, b);
  const int count = n.count();
  const int off = n.off(s), len = n.len(s);
  unsigned char *data = b + f.l_data;
  std::memmove(data + off, data + off + len, static_cast<std::size_t>(n.free_head() - off - len));
  n.set_free_head(n.free_head() - len);
  DBt25shiftptr(fd, b, off, -len);
  for (int i = s; i + 1 < count; ++i) {
    n.set_off(i, n.off(i + 1));
    n.set_len(i, n.len(i + 1));
    unsigned char *slot = n.slot(i);
    store_le16(slot, static_cast<std::uint16_t>((load_le16(slot) & T25_SLOT_FLAGS) | i));
  }
  n.set_off(count - 1, 0);
  n.set_len(count - 1, 0);
  n.set_count(count - 1);
}

// The listed pages the free chain does not hold become free nodes again,
// given back from the last to the first, the first at the head of the
// chain.
int chain_pages(fdesc *fd, const unsigned char *rec, std::int64_t n) {
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const auto page = static_cast<std::int64_t>(load_le64(rec + kChainPages + 8 * i));
    if (page <= 0 || !cover_block(fd, &fd->fd_mf, page) || !give_back_node(fd, page)) return -1;
  }
  return 0;
}

// Whether a slot that names the record's pages keeps them: always after a
// take (kind 9), whose pages a record write fills before the leaf that
// names them is written, so its record is whole; after a release (kind 8)
// while its first page is not yet a free node, the release having changed
// nothing (a rewrite publishes it before it writes the leaf without the
// old slot). A release under way finishes: the slot goes.
bool slot_keeps_pages(fdesc *fd, const unsigned char *rec) {
  if (load_le32(rec + structure_record::kInnerCode) == TXW_CHAIN_TAKEN) return true;
  unsigned char tag[2] = {};
  const auto first = static_cast<std::int64_t>(load_le64(rec + kChainPages));
  return first > 0 && pread_all(&fd->fd_mf, first, tag, 2) && load_le16(tag) != T25_FREE;
}

// The take-back of a change a killed process left, from its published
// record (the dead process's latches still keep others off the file, and
// keep the releaser from a descent): the slot of the leaf named in the
// record whose overflow chain starts at a listed page keeps its pages
// (slot_keeps_pages) or goes, and every listed page no slot keeps that
// the free chain does not hold goes back to it (a take whose head had not
// moved left them on the chain, a release whose head had moved put them
// there; give_back_node tells).
int take_back_chain(fdesc *fd, const unsigned char *rec, std::int64_t n) {
  namespace ovf = structure_record::overflow;
  const unsigned char *hint = rec + kChainPages + 8 * n;
  const auto leaf = static_cast<std::int64_t>(load_le64(hint + ovf::kHintLeaf));
  const NodeFormat f = NodeFormat::of(fd);
  std::vector<unsigned char> b(kNodeSize);
  if (leaf > 0 && read_node(fd, leaf, b.data())) {
    Node l(f, b.data());
    for (int i = 0; l.leaf() && i < l.count(); ++i) {
      if (l.len(i) < 2 + f.w || (load_le16(l.slot(i)) & T25_SLOT_OVERFLOW) == 0) continue;
      const std::int64_t first = load_le_word(l.slot(i) + 2, f.w);
      bool named = false;
      for (std::int64_t k = 0; k < n && !named; ++k)
        named = static_cast<std::int64_t>(load_le64(rec + kChainPages + 8 * k)) == first;
      if (!named) continue;
      if (slot_keeps_pages(fd, rec)) return 0;
      remove_leaf_slot(f, fd, b.data(), i);
      if (!write_node(fd, leaf, b.data())) return -1;
      break;
    }
  }
  return chain_pages(fd, rec, n);
}

} // namespace

// Overflow pages of a record freed or taken (kinds 8 and 9): the record of
// the key whose overflow chain starts at one of the listed pages loses its
// slot unless the slot keeps them (slot_keeps_pages), and the listed pages
// no slot keeps that the free chain does not hold become free nodes again,
// the first at the head of the chain.
int redo_btree_chain_freed(fdesc *fd, const unsigned char *rec, int len, int keylen, const unsigned char *key) {
  if (len < kChainPages) return -1;
  const std::int64_t n = load_le32(rec + kChainCount);
  if (n < 0 || kChainPages + 8 * n > len) return -1;
  if (kChainPages + 8 * n + structure_record::overflow::kHintBytes <= len)
    return take_back_chain(fd, rec, n);
  auto listed = [&](std::int64_t page) {
    for (std::int64_t i = 0; i < n; ++i)
      if (static_cast<std::int64_t>(load_le64(rec + kChainPages + 8 * i)) == page) return true;
    return false;
  };
  if (keylen > 0 && key != nullptr) {
    const NodeFormat f = NodeFormat::of(fd);
    std::vector<unsigned char> k(key, key + keylen);
    unsigned char *slot = nullptr;
    int slotlen = 0, status = 0;
    // Recovery runs before any session: the descent takes no latches.
    (void)DBt25latch(fd, fd->fd_datastart, 0, 0, 0, 0, nullptr);
    BlockCursor leaf = BlockCursor::for_record(fd);
    const int idx =
        t25_search(fd, keylen, k.data(), &slot, &slotlen, &status, 0, T25_LOOKUP, 0, 0, nullptr, leaf);
    if (status == T25_FAILED) return -1;
    // Only the slot whose overflow chain starts at a listed page is freed:
    // a slot of the key without it is the record as it stands (the old
    // version, when the change was cut off before its slot was written).
    if (status == T25_FOUND && slot != nullptr && slotlen >= 2 + f.w) {
      const std::uint16_t word = load_le16(slot);
      const bool owns = (word & T25_SLOT_OVERFLOW) != 0 && listed(load_le_word(slot + 2, f.w));
      if (owns && slot_keeps_pages(fd, rec)) return 0;
      if (owns) {
        store_le16(slot, static_cast<std::uint16_t>(word & ~T25_SLOT_OVERFLOW));
        if (t25_free_slot(fd, idx, 1, leaf) != 0) return -1;
      }
    }
  }
  return chain_pages(fd, rec, n);
}

} // namespace velmora::storage
