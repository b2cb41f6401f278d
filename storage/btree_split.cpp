// B-tree insert and split: nodes for splits and overflow pages, the split
// of a full leaf into two halves, the root that becomes an internal node,
// and the separator inserted into the parents, which split in turn when
// full. Each change is logged as a before-image when the file is logged;
// the file is stamped once, at the end of the leaf's split, after every
// node of the cascade is written.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "btree_internal.h"
#include "group_cache.h"
#include "storage_internal.h"
#include "structure_records.h"
#include "velmora/dbblock.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

namespace velmora::storage {
namespace {

namespace rec = structure_record::btree;
using structure_record::kInnerCode;

constexpr int kMergeKeys = 32;
constexpr int kSiblingBytes = 512;

std::int64_t file_end(MF *mf) {
  if (MFcheck(mf) != 0) return -1;
  const off_t end = lseek(mf->mf_fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

bool read_node(fdesc *fd, std::int64_t at, unsigned char *b) {
  return t25_read_node(fd, at, b);
}
bool write_node(fdesc *fd, std::int64_t at, const unsigned char *b) {
  return t25_write_node(fd, at, b);
}

std::string text_of(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(std::max(0, s.length)));
}
STR str_of(const std::string &s) {
  return STR{static_cast<std::int32_t>(s.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The saved before-image of the leaf split whose parent update runs, kept
// while a crash-test point is set so that both levels can be replayed.
Buffer &saved_child_record() {
  static Buffer b;
  return b;
}

// Where the next allocations will come from, for the before-image records.
struct NextNodes {
  std::int64_t first = 0, second = 0, head_after_one = 0, head_after_two = 0;
};
NextNodes next_nodes(fdesc *fd) {
  NextNodes n;
  const std::int64_t end = file_end(&fd->fd_mf);
  const std::int64_t head = DBt25getfree(fd);
  if (head > 0) {
    n.first = head;
    const std::int64_t next = DBt25nextlink(fd, head);
    n.head_after_one = next > 0 ? next : 0;
    if (next > 0) {
      n.second = next;
      const std::int64_t after = DBt25nextlink(fd, next);
      n.head_after_two = after > 0 ? after : 0;
    } else {
      n.second = end;
    }
  } else {
    n.first = end;
    n.second = end + kNodeSize;
  }
  return n;
}

void build_split_record(ChangeLog &log, fdesc *fd, std::int64_t parent, int slot, std::int64_t node,
                        const unsigned char *image) {
  if (!log.built()) return;
  const NextNodes n = next_nodes(fd);
  Buffer &b = log.bytes();
  b.assign(rec::kSplitImage + kNodeSize, 0);
  store_le32(b.data() + kInnerCode, TXW_NODE_SPLIT);
  store_le64(b.data() + rec::kHeadAfter, static_cast<std::uint64_t>(n.head_after_one));
  store_le64(b.data() + rec::kSplitParent, static_cast<std::uint64_t>(parent));
  store_le32(b.data() + rec::kSplitSlot, static_cast<std::uint32_t>(slot));
  store_le64(b.data() + rec::kSplitNewNode, static_cast<std::uint64_t>(n.first));
  store_le64(b.data() + rec::kSplitNode, static_cast<std::uint64_t>(node));
  std::memcpy(b.data() + rec::kSplitImage, image, kNodeSize);
}

void build_root_record(ChangeLog &log, fdesc *fd, const unsigned char *image) {
  if (!log.built()) return;
  const NextNodes n = next_nodes(fd);
  Buffer &b = log.bytes();
  b.assign(rec::kRootImage + kNodeSize, 0);
  store_le32(b.data() + kInnerCode, TXW_ROOT_SPLIT);
  store_le64(b.data() + rec::kHeadAfter, static_cast<std::uint64_t>(n.head_after_two));
  store_le64(b.data() + rec::kRootFirst, static_cast<std::uint64_t>(n.first));
  store_le64(b.data() + rec::kRootSecond, static_cast<std::uint64_t>(n.second));
  std::memcpy(b.data() + rec::kRootImage, image, kNodeSize);
}

// An internal node of one separator over two children.
void make_root(const NodeFormat &f, unsigned char *root, STR key, std::int64_t left, std::int64_t right) {
  std::memset(root, 0, kNodeSize);
  Node n(f, root);
  n.set_tag(T25_INTERNAL);
  n.set_child(0, left);
  n.set_child(1, right);
  n.set_count(1);
  const int s = separator_size(key.length);
  n.set_off(0, 0);
  n.set_len(0, s);
  n.set_free_head(s);
  unsigned char *p = root + f.i_data;
  store_le16(p, 0);
  std::memcpy(p + 2, key.data, static_cast<std::size_t>(key.length));
  if (key.length % 2 == 1) p[2 + key.length] = kKeyEnd;
}

// Appends a separator slot at the free head as slot i (no room check).
void append_separator(const NodeFormat &f, unsigned char *node, int i, STR key) {
  Node n(f, node);
  const int s = separator_size(key.length);
  const int at = n.free_head();
  unsigned char *p = node + f.i_data + at;
  store_le16(p, static_cast<std::uint16_t>(i));
  std::memcpy(p + 2, key.data, static_cast<std::size_t>(key.length));
  if (key.length % 2 == 1) p[2 + key.length] = kKeyEnd;
  n.set_off(i, at);
  n.set_len(i, s);
  n.set_free_head(at + s);
}

bool write_reported(fdesc *fd, std::int64_t at, const unsigned char *b, const char *who, int n) {
  if (write_node(fd, at, b)) return true;
  errlog_printf("%n: WRITE(%i) error to address 0x%b in file %n.\n", who, n, static_cast<long long>(at),
                fd->fd_mf.mf_path);
  return false;
}

// The lock manager routes a moving lock's key by the boundary the split
// registers (DBt25lockleaf).
void route_locks_by_boundary() {
  velmora::lk::install_leaf_router(&DBt25lockleaf);
}

// Moves the record locks of a split, refusing before any change when the
// lock manager has no room for them.
bool locks_fit(fdesc *fd, std::int64_t from, std::int64_t to) {
  route_locks_by_boundary();
  return t25_movelock()(fd, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to), 1) == 0;
}
bool move_locks(fdesc *fd, STR high, bool has_high, std::int64_t left, std::int64_t right, std::int64_t from,
                std::int64_t to) {
  route_locks_by_boundary();
  SplitBoundary &b = t25_boundary();
  b.high = has_high ? text_of(high) : std::string();
  b.has_high = has_high;
  b.left = left;
  b.right = right;
  const int r = t25_movelock()(fd, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to), 0);
  b = SplitBoundary{};
  if (r == 0) return true;
  errlog_printf("DBsplit25: DBmovelock failure (%i) moving record locks from 0x%b to 0x%b in file %n.\n", r,
                static_cast<long long>(from), static_cast<long long>(to), fd->fd_mf.mf_path);
  return false;
}

// One entry of a leaf being split: an old slot, or the new entry (no bytes
// yet, size reserved).
struct LeafEntry {
  const unsigned char *bytes = nullptr;
  int length = 0;
  bool is_new = false;
};

// Places an entry at the end of a half: false when it does not fit. The new
// entry gets its slot reserved (offset and length 0) and its size counted.
bool place(const NodeFormat &f, unsigned char *half, const LeafEntry &e, int size, int *new_index,
           int *reserved) {
  Node n(f, half);
  const int i = n.count();
  if (i >= T25_MAXLEAF) return false;
  if (e.is_new) {
    if (n.free_head() + *reserved + size > n.capacity()) return false;
    n.set_off(i, 0);
    n.set_len(i, 0);
    n.set_count(i + 1);
    *new_index = i;
    *reserved = size;
    return true;
  }
  const int at = n.free_head();
  if (at + *reserved + e.length > n.capacity()) return false;
  unsigned char *p = half + f.l_data + at;
  std::memcpy(p, e.bytes, static_cast<std::size_t>(e.length));
  store_le16(p, static_cast<std::uint16_t>((load_le16(p) & T25_SLOT_FLAGS) | i));
  n.set_off(i, at);
  n.set_len(i, e.length);
  n.set_free_head(at + e.length);
  n.set_count(i + 1);
  return true;
}

std::string last_key(const NodeFormat &f, unsigned char *half, int new_index, STR new_key) {
  Node n(f, half);
  const int last = n.count() - 1;
  if (last < 0) return std::string();
  if (last == new_index) return text_of(new_key);
  return text_of(n.key(last));
}

int split_point(int count, int slot, bool has_left, bool has_right) {
  if (count >= T25_MAXLEAF) {
    if (slot >= T25_MAXLEAF && !has_right) return 96;
    if (slot == 0 && !has_left) return 32;
    return 64;
  }
  if (slot >= count - 1 && !has_right) return count * 96 / 128;
  if (slot == 0 && !has_left) return count * 32 / 128;
  return count / 2;
}

bool relink(fdesc *fd, std::int64_t at, bool left_link, std::int64_t to) {
  return t25_relink(fd, at, left_link, to);
}

// One entry of an internal node being split: a separator over its child.
struct Pair {
  std::string key;
  std::int64_t child = 0;
};

// Fills an internal node with pairs and a rightmost child: false when they
// do not fit.
bool fill_internal(const NodeFormat &f, unsigned char *node, const std::vector<Pair> &pairs, std::size_t from,
                   std::size_t to, std::int64_t rightmost) {
  std::memset(node, 0, kNodeSize);
  Node n(f, node);
  n.set_tag(T25_INTERNAL);
  int used = 0;
  for (std::size_t i = from; i < to; ++i)
    used += separator_size(static_cast<int>(pairs[i].key.size()));
  if (used > f.i_cap || static_cast<int>(to - from) > T25_MAXSEP) return false;
  for (std::size_t i = from; i < to; ++i) {
    const int k = static_cast<int>(i - from);
    append_separator(f, node, k, str_of(pairs[i].key));
    n.set_child(k, pairs[i].child);
    n.set_count(k + 1);
  }
  n.set_child(static_cast<int>(to - from), rightmost);
  return true;
}

} // namespace

void SplitSettle::defer_stamp(ChangeLog &log) {
  if (!log.stamps()) return;
  stamp_ = true;
  lsn_[0] = velmora::observers::last_lsn()[0];
  lsn_[1] = velmora::observers::last_lsn()[1];
}

void SplitSettle::keep_open(ChangeInProgress &change) {
  if (open_) return;
  change.keep_open();
  open_ = true;
}

void SplitSettle::leaf_written() {
  if (stamp_) write_lsn(fd_, lsn_);
  if (open_) end_kept_change();
  stamp_ = open_ = false;
}

void SplitSettle::abandon() {
  if (open_) end_kept_change();
  stamp_ = open_ = false;
}

MoveLockFn &t25_movelock() {
  static MoveLockFn fn = &DBmovelock;
  return fn;
}

SplitBoundary &t25_boundary() {
  static SplitBoundary b;
  return b;
}

bool t25_read_node(fdesc *fd, std::int64_t at, unsigned char *b) {
  return MFcheck(&fd->fd_mf) == 0 && mf_pread(&fd->fd_mf, at, b, kNodeSize) == kNodeSize;
}
bool t25_write_node(fdesc *fd, std::int64_t at, const unsigned char *b) {
  if (MFcheck(&fd->fd_mf) != 0) return false;
  // The node written is kept as the file's node there (group_cache.h).
  const std::uint32_t before = stamps_kept() ? block_stamp(at, kNodeSize) : 0;
  if (mf_pwrite(&fd->fd_mf, at, b, kNodeSize) != kNodeSize) return false;
  if (stamps_kept()) keep_written(fd, at, b, before);
  return true;
}
std::int64_t t25_file_end(fdesc *fd) {
  return file_end(&fd->fd_mf);
}

// Rewrites one sibling link in the first bytes of a neighbouring leaf.
bool t25_relink(fdesc *fd, std::int64_t at, bool left_link, std::int64_t to) {
  const NodeFormat f = NodeFormat::of(fd);
  unsigned char b[kSiblingBytes];
  if (MFcheck(&fd->fd_mf) != 0 || mf_pread(&fd->fd_mf, at, b, kSiblingBytes) != kSiblingBytes) {
    errlog_printf("DBsplit25: DBrblok(3) read fail of 0x%b in file %n.\n", static_cast<long long>(at),
                  fd->fd_mf.mf_path);
    return false;
  }
  store_le_word(b + (left_link ? f.l_left : f.l_right), f.w, to);
  if (mf_pwrite(&fd->fd_mf, at, b, kSiblingBytes) != kSiblingBytes) {
    errlog_printf("DBsplit25: DBwblok(%i) write failure at 0x%b in file %n.\n", left_link ? 3 : 2,
                  static_cast<long long>(at), fd->fd_mf.mf_path);
    return false;
  }
  return true;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int get_overt25(fdesc *fd, int64_t *address, int mode) {
  const NodeFormat f = NodeFormat::of(fd);
  const std::int64_t head = DBt25getfree(fd);
  if (head <= 0) {
    const std::int64_t end = file_end(&fd->fd_mf);
    if (end < 0) return -1;
    if (fd->fd_layout != 5 && end + kNodeSize > 2147483647LL) {
      warning(KQMSG_FILE_TOO_LARGE, std::strerror(EFBIG), fd->fd_mf.mf_path);
      return -1;
    }
    // The node is written at once so that the file grows and the next
    // request gets the node after it; a node for a split is written empty
    // (the split writes its contents), leaving the block buffer alone.
    Buffer empty(kNodeSize, 0);
    unsigned char *b = DBbuf;
    if (mode == 2) {
      b = empty.data();
    } else {
      std::memset(b, 0, 4 + 2 * static_cast<std::size_t>(f.w));
      Node n(f, b);
      n.set_tag(mode == 0 ? T25_OVERFLOW : T25_FREE);
      store_le_word(b + f.o_next, f.w, 0);
      if (mode == 0) store_le32(b + f.o_len, 0);
    }
    if (!write_node(fd, end, b)) return -1;
    if (mode == 1 && DBt25putfree(fd, end) != 0) {
      warning(KQMSG_CHAIN_UPDATE, fd->fd_mf.mf_path);
      return -1;
    }
    *address = end;
    return 0;
  }
  *address = head;
  if (mode == 1) return 0;
  std::int64_t next = 0;
  if (mode == 2) {
    next = DBt25nextlink(fd, head);
    if (next < 0) {
      warning(KQMSG_OVERFLOW_READ_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(head),
              std::strerror(errno));
      warning(KQMSG_CHAIN_UPDATE, fd->fd_mf.mf_path);
      return -1;
    }
  } else {
    std::int64_t at = head;
    if (DBt25rnode(fd, &at) != 0) {
      warning(KQMSG_OVERFLOW_READ_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(head),
              std::strerror(errno));
      return -1;
    }
    next = get_t25info(fd, DBbuf, T25_NEXT, 0, nullptr);
  }
  if (DBt25putfree(fd, next) != 0) {
    warning(KQMSG_CHAIN_UPDATE, fd->fd_mf.mf_path);
    return -1;
  }
  if (mode == 0) {
    Node n(f, DBbuf);
    n.set_tag(T25_OVERFLOW);
    store_le16(DBbuf + 2, 0);
    store_le32(DBbuf + f.o_len, 0);
    store_le_word(DBbuf + f.o_next, f.w, 0);
  }
  return 0;
}

KQ_EXPORT int64_t DBt25lockleaf(fdesc *fd, int keylen, unsigned char *key) {
  const SplitBoundary &b = t25_boundary();
  if (b.has_high && t25_compare(fd, STR{keylen, key}, str_of(b.high)) > 0) return b.right;
  return b.left;
}

KQ_EXPORT int DBsplit25(fdesc *fd, int slot, int size, int flag, int keylen, unsigned char *key) {
  SplitSettle settle(fd);
  BlockCursor leaf = BlockCursor::from_globals(fd);
  const int r = t25_split(fd, slot, size, flag, keylen, key, settle, leaf);
  leaf.publish(fd);
  return r;
}

} // extern "C"

int velmora::storage::t25_split(fdesc *fd, int slot, int size, int flag, int keylen, unsigned char *key,
                                SplitSettle &settle, BlockCursor &leaf_block) {
  const NodeFormat f = NodeFormat::of(fd);
  T25Path &path = t25path();
  const STR nkey{keylen, key};
  const std::int64_t old = leaf_block.lastblk;
  const bool is_root = old == fd->fd_datastart;
  t25trace("\nDBsplit25: file: %n\n", fd->fd_mf.mf_path);
  t25trace("slot: %i, size: %i, flag:%i, key:%s\n", slot, size, flag, &nkey);
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    errlog_printf("DBsplit25: MFcheck(1) failure for file %n.\n", fd->fd_mf.mf_path);
    return -1;
  }
  Buffer leafbuf(leaf_block.buf, leaf_block.buf + kNodeSize);
  Node leaf(f, leafbuf.data());
  const int count = leaf.count();
  if (slot < 0 || slot > count || (flag == 0 && slot >= count) || size <= 0 || size > leaf.capacity())
    return -1;
  // The split's records are published as they are made: should this process
  // die before the split is whole, the process that releases its latches
  // takes it back.
  settle.abandon(); // a split its caller never settled
  ChangeInProgress change(fd);
  route_locks_by_boundary(); // also for the sharing with a sibling below

  // Redistribution into a sibling under the same parent.
  {
    const int pslot = path.depth > 0 ? path.slot[static_cast<std::size_t>(path.depth - 1)] : 0;
    std::int64_t sib = 0;
    int side = 0;
    if (!is_root && pslot >= 1 && leaf.left() != 0) {
      sib = leaf.left();
      side = 'L';
    } else if (!is_root && leaf.right() != 0) {
      sib = leaf.right();
      side = 'R';
    }
    if (sib != 0) {
      Buffer sb(kNodeSize);
      if (!read_node(fd, sib, sb.data())) {
        errlog_printf(side == 'L' ? "DBsplit25: DBrblok(1) read fail of 0x%b in file %n.\n"
                                  : "DBsplit25: DBrblok(2) read fail of 0x%b in file %n.\n",
                      static_cast<long long>(sib), fd->fd_mf.mf_path);
        return -1;
      }
      Node s(f, sb.data());
      if (s.count() < kMergeKeys && s.free_head() < f.l_cap / 4) {
        const int r = t25_share(fd, slot, size, flag, nkey, side, sib, sb.data(), old, leaf_block.buf, settle,
                                leaf_block);
        // The sharing settles with the caller's write of the leaf.
        if (r >= 0) settle.keep_open(change);
        if (r != -2) return r;
      }
    }
  }

  t25trace("\n===DBsplit25: BEFORE leaf split of 0x%b\n", static_cast<long long>(old));
  DBt25dumpleaf(fd, leafbuf.data(), old);
  Buffer lbuf(kNodeSize, 0), rbuf(kNodeSize, 0);
  Node L(f, lbuf.data()), R(f, rbuf.data());
  L.set_tag(T25_LEAF);
  R.set_tag(T25_LEAF);
  L.set_left(leaf.left());
  R.set_right(leaf.right());

  // The entries in key order, the new one at its place.
  std::vector<LeafEntry> entries;
  for (int i = 0; i < count; ++i) {
    if (i == slot) entries.push_back(LeafEntry{nullptr, 0, true});
    if (i == slot && flag == 0) continue;
    entries.push_back(LeafEntry{leaf.slot(i), leaf.len(i), false});
  }
  if (slot == count) entries.push_back(LeafEntry{nullptr, 0, true});
  const int p = split_point(count, slot, leaf.left() != 0, leaf.right() != 0);

  // Fill the left half: at least the entries up to the split point (by old
  // slot position), and on while the rest would not fit in one leaf.
  int unplaced = leaf.free_head() + size;
  int lnew = -1, rnew = -1, lres = 0, rres = 0;
  std::size_t e = 0;
  for (int i = 0; e < entries.size() && (unplaced > leaf.capacity() || i <= p); ++i) {
    if (entries[e].is_new) {
      if (!place(f, lbuf.data(), entries[e], size, &lnew, &lres)) break;
      unplaced -= size;
      ++e;
      if (flag == 0 || e >= entries.size()) continue;
    }
    if (!place(f, lbuf.data(), entries[e], size, &lnew, &lres)) break;
    unplaced -= entries[e].length;
    ++e;
  }
  const std::string x1 = last_key(f, lbuf.data(), lnew, nkey);
  for (; e < entries.size(); ++e) {
    if (!place(f, rbuf.data(), entries[e], size, &rnew, &rres)) {
      errlog_printf("DBsplit25: the right half of 0x%b does not fit in one leaf in file %n.\n",
                    static_cast<long long>(old), fd->fd_mf.mf_path);
      return -1;
    }
  }
  if (L.count() == 0 || R.count() == 0) {
    errlog_printf("DBsplit25: leaf 0x%b in file %n cannot be split.\n", static_cast<long long>(old),
                  fd->fd_mf.mf_path);
    return -1;
  }
  const std::string x2 = last_key(f, rbuf.data(), rnew, nkey);
  const bool new_left = lnew >= 0;
  const int new_index = new_left ? lnew : rnew;

  if (is_root) {
    // The root keeps its address and becomes an internal node over two new
    // leaves.
    t25trace("\nDBsplit25: CONVERTING root address from leaf to internal node!!!\n");
    if (!locks_fit(fd, old, old)) {
      errlog_printf("DBsplit25: no room to move the record locks of 0x%b in file %n.\n",
                    static_cast<long long>(old), fd->fd_mf.mf_path);
      return -1;
    }
    ChangeLog log(fd, true);
    build_root_record(log, fd, leafbuf.data());
    if (!log.log(nulstr)) return -1;
    std::int64_t a = 0, b = 0;
    if (get_overt25(fd, &a, 2) != 0) {
      errlog_printf("DBsplit25: get_overt25(1) failure on file %n.\n", fd->fd_mf.mf_path);
      return -1;
    }
    if (log.stop(126)) return -1;
    if (get_overt25(fd, &b, 2) != 0) {
      errlog_printf("DBsplit25: get_overt25(3) failure on file %n.\n", fd->fd_mf.mf_path);
      return -1;
    }
    if (log.stop(127)) return -1;
    L.set_right(b);
    R.set_left(a);
    t25trace("DBsplit25(F): writing to %a\n", static_cast<long long>(a));
    if (!write_reported(fd, a, lbuf.data(), "DBsplit25", 6)) return -1;
    if (log.stop(128)) return -1;
    t25trace("DBsplit25(G): writing to 0x%b\n", static_cast<long long>(b));
    if (!write_reported(fd, b, rbuf.data(), "DBsplit25", 7)) return -1;
    if (log.stop(129)) return -1;
    Buffer root(kNodeSize);
    make_root(f, root.data(), str_of(x1), a, b);
    if (!write_reported(fd, old, root.data(), "DBsplit25", 8)) return -1;
    t25trace("\nWriting inodeptr node 0x%b\n", static_cast<long long>(old));
    if (log.stop(130)) return -1;
    t25trace("DBsplit25: New root node:\n");
    DBt25dumpint(fd, root.data(), old);
    t25trace("DBsplit25: New left leaf node:\n");
    DBt25dumpleaf(fd, lbuf.data(), a);
    t25trace("DBsplit25: New right leaf node:\n");
    DBt25dumpleaf(fd, rbuf.data(), b);
    std::memcpy(leaf_block.buf, new_left ? lbuf.data() : rbuf.data(), kNodeSize);
    leaf_block.lastblk = new_left ? a : b;
    settle.defer(log, change);
    const bool moved =
        move_locks(fd, str_of(x1), true, a, old, old, a) && move_locks(fd, nulstr, false, b, old, old, b);
    return moved ? new_index : -1;
  }

  // The record locks must be able to follow the entries to the new node;
  // a move that cannot happen is refused before anything is written.
  if (!locks_fit(fd, old, old)) {
    errlog_printf("DBsplit25: no room to move the record locks of 0x%b in file %n.\n",
                  static_cast<long long>(old), fd->fd_mf.mf_path);
    return -1;
  }
  const int level = path.depth;
  const std::int64_t parent = level > 0 ? path.addr[static_cast<std::size_t>(level - 1)] : 0;
  const int pslot = level > 0 ? path.slot[static_cast<std::size_t>(level - 1)] : 0;
  ChangeLog log(fd, true);
  build_split_record(log, fd, parent, pslot, old, leafbuf.data());
  if (!log.log(nkey)) return -1;
  std::int64_t nn = 0;
  if (get_overt25(fd, &nn, 2) != 0) {
    errlog_printf("DBsplit25: get_overt25(5) failure on file %n.\n", fd->fd_mf.mf_path);
    return -1;
  }
  if (nn == -1) {
    errlog_printf("DBsplit25: get_overt25(6) failure on file %n.\n", fd->fd_mf.mf_path);
    return -1;
  }
  if (log.stop(105)) return -1;
  R.set_left(nn);
  L.set_right(old);
  t25trace("DBsplit25(H): writing to 0x%b\n", static_cast<long long>(nn));
  if (!write_reported(fd, nn, lbuf.data(), "DBsplit25", 9)) return -1;
  if (log.stop(106)) return -1;
  t25trace("DBsplit25(G): writing to 0x%b\n", static_cast<long long>(old));
  if (!write_reported(fd, old, rbuf.data(), "DBsplit25", 10)) return -1;
  if (log.stop(107)) return -1;
  t25trace("\n===DBsplit25: AFTER leaf split.\n");
  t25trace("DBsplit25: New left leaf node:\n");
  DBt25dumpleaf(fd, lbuf.data(), nn);
  t25trace("DBsplit25: New right leaf node:\n");
  DBt25dumpleaf(fd, rbuf.data(), old);
  if (DBtest != 0) saved_child_record() = log.bytes();
  const STR sx1 = str_of(x1), sx2 = str_of(x2);
  t25trace("DBsplit25: X1.len=%i\n", sx1.length);
  t25trace("DBsplit25: X2.len=%i\n", sx2.length);
  if (DBt25par(fd, level, nn, old, sx1.length, sx1.data, sx2.length, sx2.data) != 0) {
    errlog_printf("DBsplit25: error returned from DBt25par.\n");
    return -1;
  }
  saved_child_record().clear();
  if (log.stop(108)) return -1;
  if (L.left() != 0 && !relink(fd, L.left(), false, nn)) return -1;
  if (R.right() != 0 && !relink(fd, R.right(), true, old)) return -1;
  std::memcpy(leaf_block.buf, new_left ? lbuf.data() : rbuf.data(), kNodeSize);
  leaf_block.lastblk = new_left ? nn : old;
  // One stamp for the whole split, once every node it changed and the leaf
  // with the new entry are written: the parents' splits logged their
  // records after this one, and the stamp (the process's last record now)
  // covers them all.
  settle.defer(log, change);
  if (!move_locks(fd, sx1, true, nn, old, old, nn)) return -1;
  return new_index;
}

extern "C" {

KQ_EXPORT int DBt25par(fdesc *fd, int level, int64_t left, int64_t right, int x1len, unsigned char *x1,
                       int x2len, unsigned char *x2) {
  const NodeFormat f = NodeFormat::of(fd);
  T25Path &path = t25path();
  t25trace("Entering DBt25par function.\n");
  if (level < 1 || level > path.depth) return -1;
  const std::int64_t pat = path.addr[static_cast<std::size_t>(level - 1)];
  const int q = path.slot[static_cast<std::size_t>(level - 1)];
  Buffer pbuf(kNodeSize);
  t25trace("Calling DBrblok to read 0x%b\n", static_cast<long long>(pat));
  if (!read_node(fd, pat, pbuf.data())) {
    errlog_printf("DBt25par: DBrblok read fail of 0x%b in file %n.\n", static_cast<long long>(pat),
                  fd->fd_mf.mf_path);
    return -1;
  }
  t25trace("\n===DBt25par: BEFORE update of node 0x%b.\n", static_cast<long long>(pat));
  DBt25dumpint(fd, pbuf.data(), pat);
  Node P(f, pbuf.data());
  const int count = P.count();
  if (!P.internal() || q < 0 || q > count) {
    errlog_printf("DBt25par: node 0x%b in file %n is not the parent it should be.\n",
                  static_cast<long long>(pat), fd->fd_mf.mf_path);
    return -1;
  }
  const STR sx1{x1len, x1}, sx2{x2len, x2};
  const int s1 = separator_size(x1len);
  const bool replace = q < count && x2len > 0 && t25_compare(fd, sx2, P.key(q)) != 0;
  // The room test counts the new left separator and, when the right one
  // replaces the old separator, the difference of their sizes.
  const int need = s1 + (replace ? separator_size(x2len) - P.len(q) : 0);

  if (P.free_head() + need < P.capacity() && count < T25_MAXSEP) {
    t25trace("\n===DBt25par: room to insert\n");
    if (replace) {
      // Take the old separator's bytes out of the data area, close the gap
      // and append the new one as slot q.
      const int off = P.off(q), len = P.len(q);
      unsigned char *data = pbuf.data() + f.i_data;
      std::memmove(data + off, data + off + len, static_cast<std::size_t>(P.free_head() - off - len));
      P.set_free_head(P.free_head() - len);
      DBt25shiftptr(fd, pbuf.data(), off, -len);
      append_separator(f, pbuf.data(), q, sx2);
    }
    // Open slot q and child q + 1.
    for (int i = count; i > q; --i) {
      P.set_child(i + 1, P.child(i));
      P.set_off(i, P.off(i - 1));
      P.set_len(i, P.len(i - 1));
      store_le16(P.slot(i), static_cast<std::uint16_t>(i));
    }
    P.set_child(q + 1, P.child(q));
    P.set_count(count + 1);
    append_separator(f, pbuf.data(), q, sx1);
    P.set_child(q, left);
    P.set_child(q + 1, right);
    if (!write_node(fd, pat, pbuf.data())) {
      errlog_printf("DBt25par: DBwblok(1) write failure at 0x%b in file %n.\n", static_cast<long long>(pat),
                    fd->fd_mf.mf_path);
      return -1;
    }
    t25trace("\n===DBt25par: AFTER update of node 0x%b.\n", static_cast<long long>(pat));
    DBt25dumpint(fd, pbuf.data(), pat);
    return 0;
  }

  // No room: split the parent. The pairs in key order with the split child
  // replaced by its two halves.
  t25trace("\nIn DBt25par: Internal node 0x%b requires splitting\n", static_cast<long long>(pat));
  std::vector<Pair> pairs;
  std::string x2up; // the new high key of the parent, when the split child was its last
  for (int i = 0; i < count; ++i) {
    if (i == q) {
      pairs.push_back(Pair{text_of(sx1), left});
      pairs.push_back(Pair{x2len > 0 ? text_of(sx2) : text_of(P.key(i)), right});
    } else {
      pairs.push_back(Pair{text_of(P.key(i)), P.child(i)});
    }
  }
  std::int64_t rightmost = P.child(count);
  if (q == count) {
    pairs.push_back(Pair{text_of(sx1), left});
    rightmost = right;
    x2up = text_of(sx2);
  }
  // The left half takes pairs up to half the old key count and on while the
  // rest would not fit; the next pair's key goes up and its child becomes
  // the left half's rightmost child.
  int unplaced = P.free_head() + s1;
  int used = 0;
  std::size_t m = 0;
  while (m + 1 < pairs.size()) {
    const int s = separator_size(static_cast<int>(pairs[m].key.size()));
    if (!(unplaced > f.i_cap || static_cast<int>(m) <= count / 2)) break;
    if (used + s > f.i_cap) break;
    used += s;
    unplaced -= s;
    ++m;
  }
  if (m == 0 || m + 1 > pairs.size()) return -1;
  Buffer lbuf(kNodeSize), rbuf(kNodeSize);
  const std::string mid = pairs[m].key;
  if (!fill_internal(f, lbuf.data(), pairs, 0, m, pairs[m].child) ||
      !fill_internal(f, rbuf.data(), pairs, m + 1, pairs.size(), rightmost)) {
    errlog_printf("DBt25par: the halves of 0x%b do not fit in their nodes in file %n.\n",
                  static_cast<long long>(pat), fd->fd_mf.mf_path);
    return -1;
  }

  if (level == 1) {
    t25trace("\nDBt25par: Root node requires split depth==1\n");
    ChangeLog log(fd, true);
    build_root_record(log, fd, pbuf.data());
    if (!log.log(nulstr)) return -1;
    std::int64_t a = 0, b = 0;
    if (get_overt25(fd, &a, 2) != 0) {
      errlog_printf("DBt25par: get_overt25(1) failure in file %n.\n", fd->fd_mf.mf_path);
      return -1;
    }
    if (log.stop(121, &saved_child_record())) return -1;
    if (get_overt25(fd, &b, 2) != 0) {
      errlog_printf("DBt25par: get_overt25(2) failure in file %n.\n", fd->fd_mf.mf_path);
      return -1;
    }
    if (log.stop(122, &saved_child_record())) return -1;
    t25trace("DBt25par(A): writing to 0x%b\n", static_cast<long long>(a));
    if (!write_reported(fd, a, lbuf.data(), "DBt25par", 1)) return -1;
    if (log.stop(123, &saved_child_record())) return -1;
    t25trace("DBt25par(B): writing to 0x%b\n", static_cast<long long>(b));
    if (!write_reported(fd, b, rbuf.data(), "DBt25par", 2)) return -1;
    if (log.stop(124, &saved_child_record())) return -1;
    make_root(f, pbuf.data(), str_of(mid), a, b);
    t25trace("DBt25par(C): writing to 0x%b\n", static_cast<long long>(pat));
    if (!write_reported(fd, pat, pbuf.data(), "DBt25par", 3)) return -1;
    if (log.stop(125, &saved_child_record())) return -1;
    t25trace("DBt25par: New root node:\n");
    DBt25dumpint(fd, pbuf.data(), pat);
    DBt25dumpint(fd, lbuf.data(), a);
    DBt25dumpint(fd, rbuf.data(), b);
    // Not stamped here: the split below is not whole on disk yet.
    return 0;
  }

  ChangeLog log(fd, true);
  const std::int64_t grand = path.addr[static_cast<std::size_t>(level - 2)];
  build_split_record(log, fd, grand, path.slot[static_cast<std::size_t>(level - 2)], pat, pbuf.data());
  if (!log.log(nulstr)) return -1;
  if (log.stop(101, &saved_child_record())) return -1;
  std::int64_t d = 0;
  if (get_overt25(fd, &d, 2) != 0) {
    errlog_printf("DBt25par: get_overt25(3) failure in file %n.\n", fd->fd_mf.mf_path);
    return -1;
  }
  if (log.stop(102, &saved_child_record())) return -1;
  t25trace("DBt25par(D): writing to 0x%b\n", static_cast<long long>(d));
  if (!write_reported(fd, d, lbuf.data(), "DBt25par", 4)) return -1;
  if (log.stop(103, &saved_child_record())) return -1;
  t25trace("DBt25par(E): writing to 0x%b\n", static_cast<long long>(pat));
  if (!write_reported(fd, pat, rbuf.data(), "DBt25par", 5)) return -1;
  if (log.stop(104, &saved_child_record())) return -1;
  t25trace("\n===In DBt25par AFTER parent node update.\n");
  t25trace("New left node:\n");
  DBt25dumpint(fd, lbuf.data(), d);
  t25trace("New right node:\n");
  DBt25dumpint(fd, rbuf.data(), pat);
  if (DBtest != 0) saved_child_record() = log.bytes();
  const STR sm = str_of(mid), su = str_of(x2up);
  if (DBt25par(fd, level - 1, d, pat, sm.length, sm.data, su.length, su.data) != 0) {
    errlog_printf("DBt25par: error returned from recursive DBt25par call.\n");
    return -1;
  }
  return 0;
}

} // extern "C"
