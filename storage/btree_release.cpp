// B-tree slot release and packing: a slot taken out of a leaf (its
// overflow pages given back), an emptied leaf unlinked from its siblings
// and given back to the free-node chain or cut off the file's end, its
// parent packed (a parent left with one child takes that child's content
// at its own address), and a parent's separator replaced after entries
// moved between two leaves. Each structure change is logged first when the
// file is logged, and the crash-test points stop it at its steps.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "btree_internal.h"
#include "storage_internal.h"
#include "structure_records.h"
#include "update_common.h"
#include "velmora/check.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

namespace velmora::storage {
namespace {

namespace rec = structure_record::btree;
using structure_record::kInnerCode;

constexpr int kSiblingBytes = 512;

// Makes the handle usable, with the warning the release routines give.
bool handle_ready(fdesc *fd) {
  if (MFcheck(&fd->fd_mf) == 0) return true;
  warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path, std::strerror(errno));
  return false;
}

// Takes the header latch for this B-tree operation unless it holds it.
bool hold_header_latch(fdesc *fd) {
  if (t25hdrlatch != 0) return true;
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return false;
  t25hdrlatch = 1;
  return true;
}

// Rewrites one sibling link of the leaf at at by reading and writing its
// first 512 bytes, stopping at the crash-test points first..first+3 (read,
// change, write, after the write).
bool relink_sibling(fdesc *fd, ChangeLog &log, int first, std::int64_t at, bool left_link, std::int64_t to) {
  const NodeFormat f = NodeFormat::of(fd);
  unsigned char b[kSiblingBytes];
  if (log.stop(first)) return false;
  if (MFcheck(&fd->fd_mf) != 0 || mf_pread(&fd->fd_mf, at, b, kSiblingBytes) < 1) return false;
  if (log.stop(first + 1)) return false;
  store_le_word(b + (left_link ? f.l_left : f.l_right), f.w, to);
  if (log.stop(first + 2)) return false;
  t25trace(left_link ? "DBfreet25(Yy): writing to %a\n" : "DBfreet25(Xx): writing to %a\n",
           static_cast<long long>(at));
  if (mf_pwrite(&fd->fd_mf, at, b, kSiblingBytes) != kSiblingBytes) return false;
  return !log.stop(first + 3);
}

// Takes slot s's bytes out of a node's data area: later bytes move down,
// offsets above it drop, the free head drops.
void cut_slot_bytes(fdesc *fd, Node &n, int s) {
  const int off = n.off(s), len = n.len(s);
  unsigned char *data = n.bytes() + n.data_at();
  std::memmove(data + off, data + off + len, static_cast<std::size_t>(n.free_head() - off - len));
  n.set_free_head(n.free_head() - len);
  DBt25shiftptr(fd, n.bytes(), off, -len);
}

} // namespace

// Takes separator q out of the internal node and appends key in its place
// at the free head: false when q is no separator of the node or the key
// does not fit. key must not point into the node.
bool replace_separator(fdesc *fd, Node &n, int q, STR key) {
  VELMORA_ASSERT(key.data == nullptr || key.data + key.length <= n.bytes() ||
                     key.data >= n.bytes() + n.capacity(),
                 "a separator's new key does not point into the node it is written to");
  const int size = separator_size(key.length);
  if (!n.internal() || q < 0 || q >= n.count() || n.free_head() - n.len(q) + size > n.capacity()) return false;
  cut_slot_bytes(fd, n, q);
  const int at = n.free_head();
  unsigned char *p = n.bytes() + n.data_at() + at;
  p[size - 1] = kKeyEnd;
  store_le16(p, static_cast<std::uint16_t>(q));
  std::memcpy(p + 2, key.data, static_cast<std::size_t>(key.length));
  n.set_off(q, at);
  n.set_len(q, size);
  n.set_free_head(at + size);
  return true;
}

namespace {

// Gives the node at at back: the last node of the file lowers the end
// marks; any other becomes a free node at the head of the chain. The
// crash-test points are first (the node's write), first+1 (the head's
// write) and first+2 (after it); 0 means none apply.
bool give_back(fdesc *fd, ChangeLog &log, std::int64_t at, unsigned char *image, std::int64_t *eofmark,
               std::int64_t *cutlen, int before_head, int first) {
  const NodeFormat f = NodeFormat::of(fd);
  if (at + kNodeSize >= *eofmark) {
    *eofmark = at;
    *cutlen = at;
    return true;
  }
  store_le16(image, T25_FREE);
  store_le16(image + 2, 0);
  store_le_word(image + f.w, f.w, 0);
  const std::int64_t head = DBt25getfree(fd);
  if (head < 0) {
    t25trace("\nDBfreet25(W1): error reading freechain\n");
    return false;
  }
  if (before_head != 0 && log.stop(before_head)) return false;
  t25trace("\nDBfreet25: updating freechain\n");
  store_le_word(image + f.w, f.w, head);
  if (first != 0 && log.stop(first)) return false;
  if (MFcheck(&fd->fd_mf) != 0 || mf_pwrite(&fd->fd_mf, at, image, kSiblingBytes) != kSiblingBytes)
    return false;
  if (first != 0 && log.stop(first + 1)) return false;
  if (DBt25putfree(fd, at) != 0) {
    t25trace("\nDBfreet25(W2): error writing freechain\n");
    return false;
  }
  return first == 0 || !log.stop(first + 2);
}

// Lowers the descriptor's handle counter word on the way out of a release.
struct Word9Drop {
  explicit Word9Drop(fdesc *fd) : fd_(fd) {}
  ~Word9Drop() {
    if (fd_->fd_mf.mf_word9 > 0) --fd_->fd_mf.mf_word9;
  }
  Word9Drop(const Word9Drop &) = delete;
  Word9Drop &operator=(const Word9Drop &) = delete;
  fdesc *fd_;
};

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

// DBfreet25 on a cursor.
int velmora::storage::t25_free_slot(fdesc *fd, int slot, int flag, BlockCursor &leaf) {
  if (!handle_ready(fd)) return -1;
  const NodeFormat f = NodeFormat::of(fd);
  const std::int64_t at = leaf.lastblk;
  t25trace("\nDBfreet25: BEFORE free in node 0x%b.\n", static_cast<long long>(at));
  t25trace("Slot=%i, Flag=%i", slot, flag);
  t25trace("\nDump of lnodeptr at start");
  DBt25dumpleaf(fd, leaf.buf, at);
  Node n(f, leaf.buf);
  const int count = n.count();
  if (!n.leaf() || slot < 0 || slot >= count) return -1;

  // Give the slot's overflow pages back. The release is stamped once the
  // leaf without the slot is on disk: at the end here when the slot is
  // removed, by the caller that writes the leaf when it is only emptied.
  OverflowFinish pages_freed(fd, OverflowChange::Released);
  if (n.len(slot) >= 2 && (load_le16(n.slot(slot)) & T25_SLOT_OVERFLOW)) {
    const STR key = leaf_key(f, n.slot(slot), n.len(slot));
    // The buffer routine finds a B-tree chain's start at the link field of
    // the node it is given.
    unsigned char link[16] = {};
    std::memcpy(link + f.w, n.slot(slot) + 2, static_cast<std::size_t>(f.w));
    const int r = release_overflow(fd, link, key, 0, leaf);
    if (flag != 0) pages_freed.arm();
    if (r != 0) return -1;
  }

  // Close the gap, then drop the slot from the arrays (flag 1) or keep it
  // with length 0 (flag 0).
  cut_slot_bytes(fd, n, slot);
  if (flag == 0) {
    n.set_off(slot, n.free_head());
    n.set_len(slot, 0);
  } else {
    for (int i = slot + 1; i < count; ++i) {
      n.set_off(i - 1, n.off(i));
      n.set_len(i - 1, n.len(i));
      if (n.len(i - 1) >= 2) {
        unsigned char *s = n.slot(i - 1);
        store_le16(s, static_cast<std::uint16_t>((load_le16(s) & T25_SLOT_FLAGS) | (i - 1)));
      }
    }
    n.set_count(count - 1);
  }
  t25trace("\nDBfreet25: AFTER free in node 0x%b.\n", static_cast<long long>(at));
  t25trace("Slot=%i, Flag=%i", slot, flag);
  t25trace("\nDump of lnodeptr at start");
  DBt25dumpleaf(fd, leaf.buf, at);
  if (flag == 0) return 0;

  Word9Drop word9(fd);
  t25trace("\nDBfreet25: Flag is set, so clear slot in node 0x%b.\n", static_cast<long long>(at));
  T25Path &path = t25path();
  const int d = path.depth;
  const bool is_root = at == fd->fd_datastart || d == 0;
  if (n.count() > 0 || is_root) {
    t25trace("DBfreet25(Zz): writing to %a\n", static_cast<long long>(at));
    return t25_write_node(fd, at, leaf.buf) ? 0 : -1;
  }

  // The leaf is empty. The header latch is taken before the file's end is
  // measured, so that no other process can append a node that a cut at
  // this leaf's address would lose.
  t25trace("\nDBfreet25: leaf 0x%b is completely empty!\n", static_cast<long long>(at));
  if (!hold_header_latch(fd)) return -1;
  std::int64_t end = t25_file_end(fd);
  if (end < 0) return -1;
  const std::int64_t left = n.left(), right = n.right();
  ChangeLog log(fd, true);
  if (log.built()) {
    Buffer &b = log.bytes();
    b.assign(rec::kLeafBytes, 0);
    store_le32(b.data() + kInnerCode, TXW_LEAF_RELEASED);
    const std::int64_t head = DBt25getfree(fd);
    store_le64(b.data() + rec::kRelHead, static_cast<std::uint64_t>(head > 0 ? head : 0));
    store_le64(b.data() + rec::kRelParent, static_cast<std::uint64_t>(path.addr[static_cast<std::size_t>(d - 1)]));
    store_le32(b.data() + rec::kRelSlot, static_cast<std::uint32_t>(path.slot[static_cast<std::size_t>(d - 1)]));
    store_le64(b.data() + rec::kRelNode, static_cast<std::uint64_t>(at));
    store_le64(b.data() + rec::kRelLeft, static_cast<std::uint64_t>(left));
    store_le64(b.data() + rec::kRelRight, static_cast<std::uint64_t>(right));
    if (!log.log(nulstr)) return -1;
    log.note_lsn();
  }

  // Unlink it from its siblings, then give it back.
  if (left != 0 && !relink_sibling(fd, log, 1, left, false, right)) return -1;
  if (right != 0 && !relink_sibling(fd, log, 5, right, true, left)) return -1;
  std::int64_t eofmark = end, cutlen = end;
  Buffer image(leaf.buf, leaf.buf + kNodeSize);
  if (!give_back(fd, log, at, image.data(), &eofmark, &cutlen, 9, 10)) return -1;

  // Remove it from its parent, and cut what was given back at the end. The
  // release's stamp waits until the parent no longer names the leaf: a
  // crash before that must replay the release, whose record holds the
  // parent's slot.
  int r = pack_parent(fd, d, &eofmark, &cutlen, &log);
  if (eofmark != end) {
    if (!hold_header_latch(fd) || kqftrunc(fd, cutlen) != 0) r = -1;
  }
  return r;
}

extern "C" {

KQ_EXPORT int DBfreet25(fdesc *fd, int slot, int flag) {
  BlockCursor leaf = BlockCursor::from_globals(fd);
  return t25_free_slot(fd, slot, flag, leaf);
}

KQ_EXPORT int DBpack25(fdesc *fd, int depth, int64_t *eofmark, int64_t *cutlen) {
  return pack_parent(fd, depth, eofmark, cutlen, nullptr);
}

} // extern "C"

// DBpack25 for a leaf release whose record (`released`, when given) is
// stamped once the parent no longer names the leaf.
int velmora::storage::pack_parent(fdesc *fd, int depth, std::int64_t *eofmark, std::int64_t *cutlen,
                                  ChangeLog *released) {
  const NodeFormat f = NodeFormat::of(fd);
  T25Path &path = t25path();
  if (depth < 1 || depth > path.depth) return -1;
  const std::int64_t pat = path.addr[static_cast<std::size_t>(depth - 1)];
  const int s = path.slot[static_cast<std::size_t>(depth - 1)];
  Buffer pbuf(kNodeSize);
  if (!t25_read_node(fd, pat, pbuf.data())) {
    t25trace("\n===DBpack25: DBrblok read error of node 0x%b.\n", static_cast<long long>(pat));
    return -1;
  }
  t25trace("\nDBpack25: packing node 0x%b\n", static_cast<long long>(pat));
  t25trace("\nDump of source at start");
  DBt25dumpint(fd, pbuf.data(), pat);
  Node P(f, pbuf.data());
  const int k = P.count();
  if (!P.internal() || k < 1 || s < 0 || s > k) return -1;

  if (k > 1) {
    // Drop the separator over the freed child and the child itself.
    if (s == k) {
      t25trace("\nDBpack25: Is last slot. Setting new default to slot %i.\n", k - 1);
      cut_slot_bytes(fd, P, k - 1);
    } else {
      t25trace("\nDBpack25: Not last slot, so packing\n");
      cut_slot_bytes(fd, P, s);
      for (int i = s; i < k; ++i) {
        P.set_child(i, P.child(i + 1));
        if (i < k - 1) {
          P.set_off(i, P.off(i + 1));
          P.set_len(i, P.len(i + 1));
          unsigned char *h = P.slot(i);
          store_le16(h, static_cast<std::uint16_t>((load_le16(h) & T25_SLOT_FLAGS) | i));
        }
      }
    }
    P.set_count(k - 1);
    t25trace("DBpack25: Dump of node 0x%b after packing.\n", static_cast<long long>(pat));
    DBt25dumpint(fd, pbuf.data(), pat);
    // Crash-test point 40: the leaf is given back, its parent not yet
    // packed.
    if (released != nullptr && released->stop(40)) return -1;
    t25trace("DBpack25: writing to 0x%b\n", static_cast<long long>(pat));
    if (!t25_write_node(fd, pat, pbuf.data())) {
      t25trace("\n===DBpack25(G8): DBwblok write error of node 0x%b.\n", static_cast<long long>(pat));
      return -1;
    }
    if (released != nullptr) released->stamp_noted();
    return 0;
  }

  // One key: the remaining child's content moves into the parent's place.
  const std::int64_t q = s == 0 ? P.child(1) : P.child(0);
  t25trace("\nDBpack25: KCNT==1! Replacing node 0x%b with leaf 0x%b!\n", static_cast<long long>(pat),
           static_cast<long long>(q));
  t25trace("Dump of leaf\n");
  DBt25dumpint(fd, pbuf.data(), pat);
  ChangeLog log(fd, true);
  Buffer qbuf(kNodeSize);
  if (!t25_read_node(fd, q, qbuf.data())) {
    t25trace("\n===DBpack25(G1): DBrblok read error of node 0x%b.\n", static_cast<long long>(q));
    return -1;
  }
  if (log.built()) {
    Buffer &b = log.bytes();
    b.assign(rec::kPackImage + kNodeSize, 0);
    store_le32(b.data() + kInnerCode, TXW_PARENT_REPLACED);
    const std::int64_t head = DBt25getfree(fd);
    store_le64(b.data() + rec::kRelHead, static_cast<std::uint64_t>(head > 0 ? head : 0));
    store_le64(b.data() + rec::kRelParent, static_cast<std::uint64_t>(pat));
    store_le32(b.data() + rec::kRelSlot, static_cast<std::uint32_t>(s));
    store_le64(b.data() + rec::kRelNode, static_cast<std::uint64_t>(q));
    std::memcpy(b.data() + rec::kPackImage, qbuf.data(), kNodeSize);
    if (!log.log(nulstr)) return -1;
  }
  // The replacement's record is in the log: it finishes the release from
  // here, so the release is stamped as done.
  if (released != nullptr) released->stamp_noted();
  if (log.stop(41)) return -1;
  if (!t25_write_node(fd, pat, qbuf.data())) {
    t25trace("\n===DBpack25(G2): DBwblok write error of node 0x%b.\n", static_cast<long long>(pat));
    return -1;
  }
  if (log.stop(42)) return -1;
  Node Q(f, qbuf.data());
  if (Q.leaf()) {
    if (Q.left() != 0 && !relink_sibling(fd, log, 43, Q.left(), false, pat)) return -1;
    t25trace("DBpack25(r): writing to 0x%b\n", static_cast<long long>(Q.right()));
    if (Q.right() != 0 && !relink_sibling(fd, log, 47, Q.right(), true, pat)) return -1;
  }
  t25trace("DBpack25(Xf): updating freechain\n");
  if (!give_back(fd, log, q, qbuf.data(), eofmark, cutlen, 0, 51)) {
    t25trace("\n===DBpack25(G5): update freechain error\n");
    return -1;
  }
  log.stamp();
  return 0;
}

extern "C" {

KQ_EXPORT int DBt25mpar(fdesc *fd, int depth, int side, STR key) {
  const NodeFormat f = NodeFormat::of(fd);
  T25Path &path = t25path();
  if (depth < 1 || depth > path.depth) return -1;
  const std::string copy(reinterpret_cast<const char *>(key.data), static_cast<std::size_t>(key.length));
  const std::int64_t pat = path.addr[static_cast<std::size_t>(depth - 1)];
  Buffer pbuf(kNodeSize);
  if (!t25_read_node(fd, pat, pbuf.data())) {
    errlog_printf("DBt25mpar: DBrblok read error of node 0x%b in file %n.\n", static_cast<long long>(pat),
                  fd->fd_mf.mf_path);
    return -1;
  }
  t25trace("\nDBt25mpar: BEFORE update of node 0x%b", static_cast<long long>(pat));
  DBt25dumpint(fd, pbuf.data(), pat);
  Node P(f, pbuf.data());
  const int q = path.slot[static_cast<std::size_t>(depth - 1)] - (side == 'L' ? 1 : 0);
  const STR held{key.length, reinterpret_cast<unsigned char *>(const_cast<char *>(copy.data()))};
  if (!replace_separator(fd, P, q, held)) {
    errlog_printf("DBt25mpar: no separator %i to replace in node 0x%b in file %n.\n", q,
                  static_cast<long long>(pat), fd->fd_mf.mf_path);
    return -1;
  }
  t25trace("DBt25mpar(Z): writing to 0x%b\n", static_cast<long long>(pat));
  if (!t25_write_node(fd, pat, pbuf.data())) {
    errlog_printf("DBt25mpar: DBwblok write error of node 0x%b in file %n.\n", static_cast<long long>(pat),
                  fd->fd_mf.mf_path);
    return -1;
  }
  t25trace("\nDBt25mpar: AFTER update of node 0x%b", static_cast<long long>(pat));
  DBt25dumpint(fd, pbuf.data(), pat);
  return 0;
}

} // extern "C"
