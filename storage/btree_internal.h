// Helpers shared by the B-tree sources (not an interface of the engine):
// the node format of a descriptor's layout, a view of one node through it,
// the per-process descent path, and the file's key order.
#ifndef VELMORA_STORAGE_BTREE_INTERNAL_H
#define VELMORA_STORAGE_BTREE_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "change_in_progress.h"
#include "storage_internal.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/fdesc.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/overflow.h"

namespace velmora::storage {

inline constexpr int kNodeSize = T25_NODESIZE;
inline constexpr int kInternalChildren = 384;
inline constexpr int kKeyEnd = 0xFF;

// Where the fields of each node kind lie in one header layout.
struct NodeFormat {
  int w;                                               // address width: 4 or 8
  int i_child, i_count, i_offs, i_lens, i_data, i_cap; // internal node
  int l_left, l_right, l_count, l_offs, l_lens, l_data, l_cap;
  int o_next, o_len, o_data, o_cap; // overflow page
  static NodeFormat of(const fdesc *fd);
};

// One node in a buffer, read and written through the format.
class Node {
public:
  Node(const NodeFormat &f, unsigned char *p) : f_(f), p_(p) {}
  unsigned char *bytes() const { return p_; }
  int tag() const { return static_cast<std::int16_t>(load_le16(p_)); }
  bool internal() const { return (tag() & T25_INTERNAL) != 0; }
  bool leaf() const { return (tag() & T25_LEAF) != 0; }
  void set_tag(int t) { store_le16(p_, static_cast<std::uint16_t>(t)); }
  int free_head() const { return load_le16(p_ + 2); }
  void set_free_head(int v) { store_le16(p_ + 2, static_cast<std::uint16_t>(v)); }
  int count() const {
    return static_cast<std::int16_t>(load_le16(p_ + (internal() ? f_.i_count : f_.l_count)));
  }
  void set_count(int n) {
    store_le16(p_ + (internal() ? f_.i_count : f_.l_count), static_cast<std::uint16_t>(n));
  }
  int off(int i) const { return load_le16(p_ + (internal() ? f_.i_offs : f_.l_offs) + 2 * i); }
  int len(int i) const { return load_le16(p_ + (internal() ? f_.i_lens : f_.l_lens) + 2 * i); }
  void set_off(int i, int v) {
    store_le16(p_ + (internal() ? f_.i_offs : f_.l_offs) + 2 * i, static_cast<std::uint16_t>(v));
  }
  void set_len(int i, int v) {
    store_le16(p_ + (internal() ? f_.i_lens : f_.l_lens) + 2 * i, static_cast<std::uint16_t>(v));
  }
  std::int64_t child(int i) const { return load_le_word(p_ + f_.i_child + f_.w * i, f_.w); }
  void set_child(int i, std::int64_t a) { store_le_word(p_ + f_.i_child + f_.w * i, f_.w, a); }
  std::int64_t left() const { return load_le_word(p_ + f_.l_left, f_.w); }
  std::int64_t right() const { return load_le_word(p_ + f_.l_right, f_.w); }
  void set_left(std::int64_t a) { store_le_word(p_ + f_.l_left, f_.w, a); }
  void set_right(std::int64_t a) { store_le_word(p_ + f_.l_right, f_.w, a); }
  int data_at() const { return internal() ? f_.i_data : f_.l_data; }
  int capacity() const { return internal() ? f_.i_cap : f_.l_cap; }
  unsigned char *slot(int i) const { return p_ + data_at() + off(i); }
  // The key of slot i: leaf keys end before the first 0xFF, internal ones at
  // the slot end less one trailing 0xFF; an overflow address is skipped.
  STR key(int i) const;
  // t25_byte_compare(k, key(i)): a leaf key is read up to its end mark as
  // it is compared, without finding the mark first.
  int compare_key_bytes(STR k, int i) const;
  // compare_key_bytes for a node known to be internal, or a leaf.
  int compare_internal_bytes(STR k, int i) const;
  int compare_leaf_bytes(STR k, int i) const;

private:
  NodeFormat f_;
  unsigned char *p_;
};

// The slot's key ends at the slot's end, less one trailing end mark; the
// common bytes are compared where they stand, then the lengths.
inline int Node::compare_internal_bytes(STR k, int i) const {
  const unsigned char *s = p_ + f_.i_data + load_le16(p_ + f_.i_offs + 2 * i);
  const int length = load_le16(p_ + f_.i_lens + 2 * i);
  int skip = 2;
  if (length >= 2 && (load_le16(s) & T25_SLOT_OVERFLOW)) skip += f_.w;
  int n = length - skip;
  if (n > 0 && s[length - 1] == kKeyEnd) --n;
  if (n < 0) n = 0;
  const unsigned char *b = s + skip;
  const int klen = k.length > 0 ? k.length : 0;
  const int common = klen < n ? klen : n;
  for (int j = 0; j < common; ++j)
    if (k.data[j] != b[j]) return k.data[j] < b[j] ? -1 : 1;
  return klen < n ? -1 : (klen > n ? 1 : 0);
}

inline int Node::compare_leaf_bytes(STR k, int i) const {
  const unsigned char *s = p_ + f_.l_data + load_le16(p_ + f_.l_offs + 2 * i);
  const int length = load_le16(p_ + f_.l_lens + 2 * i);
  int skip = 2;
  if (length >= 2 && (load_le16(s) & T25_SLOT_OVERFLOW)) skip += f_.w;
  // The slot's key: the bytes after its header up to the first end mark.
  const unsigned char *b = s + skip;
  const int room = length > skip ? length - skip : 0;
  const int klen = k.length > 0 ? k.length : 0;
  const int common = klen < room ? klen : room;
  for (int j = 0; j < common; ++j) {
    if (b[j] == kKeyEnd) return 1;
    if (k.data[j] != b[j]) return k.data[j] < b[j] ? -1 : 1;
  }
  if (common < klen) return 1; // the slot ended first
  return common >= room || b[common] == kKeyEnd ? 0 : -1;
}

// Key of an internal slot of the given bytes (header first).
STR internal_key(const NodeFormat &f, unsigned char *slot, int length);
// Key of a leaf slot of the given bytes.
STR leaf_key(const NodeFormat &f, unsigned char *slot, int length);
// Length of an internal slot holding a key of n bytes: n + 2 rounded up to even.
inline int separator_size(int n) {
  return (n + 3) & ~1;
}

// The file's key order: search key first, node key second.
int t25_compare(const fdesc *fd, STR a, STR b);

// Whether the file's keys order as their bytes, shorter first on a tie (no
// numeric, multi-part or right-justified order, and no locale collation
// the general comparison would follow); t25_byte_compare is t25_compare's
// answer for such a file.
bool t25_byte_order(const fdesc *fd);
int t25_byte_compare(STR a, STR b);

// The binary search of a node under the file's key order: the child to
// descend into, or the slot of the key in a leaf (found) or where it would
// go.
int t25_node_search(const fdesc *fd, const Node &n, STR key, bool *found);

// The descent path of this process's current B-tree operation.
struct T25Path {
  int depth = 0;
  std::vector<std::int64_t> addr; // capacity + 2 entries: the siblings after the leaf
  std::vector<int> kind;
  std::vector<int> slot;
  int capacity = 0;
  bool siblings = false;
  int parent_free = 0;
  void ensure(int level);
};
T25Path &t25path();

// Lock manager's move of record locks from one node to another; a
// replaceable seam so that the split's handling of a refused move can be
// exercised.
using MoveLockFn = int (*)(fdesc *, std::uint64_t, std::uint64_t, int);
MoveLockFn &t25_movelock();

// The split boundary the lock move routes record-lock keys by.
struct SplitBoundary {
  std::string high; // the left node's high key
  bool has_high = false;
  std::int64_t left = 0, right = 0;
};
SplitBoundary &t25_boundary();

// The trace printer: writes only while DBt25trace is on.
template <class... A> void t25trace(const char *format, A... args) {
  if (DBt25trace == 0) return;
  fmtprint(format, args...);
  std::fflush(stdout);
}

// A node-sized (or larger) buffer of bytes.
using Buffer = std::vector<unsigned char>;

inline constexpr int kLogEntryStructure = 13;

// A before-image record of a structure change, and the crash-test stops
// that hand it to warm-start recovery. The record is built when the file is
// logged, at a crash-test point, or within a change in progress (a split,
// which publishes its records for the take-back should this process die);
// only a logged file (or a crash-test point) is stamped with it.
class ChangeLog {
public:
  ChangeLog(fdesc *fd, bool build)
      : fd_(fd), logged_(structure_logged(fd)), stamped_(logged_ || DBtest != 0),
        build_(build && (stamped_ || change_in_progress())) {}
  bool built() const { return build_; }
  bool logged() const { return logged_; }
  Buffer &bytes() { return bytes_; }
  // Publishes the record and logs it under the key: false when the log
  // refused it.
  bool log(STR key) {
    if (!build_) return true;
    std::uint32_t *lsn = change_record(bytes_.data(), bytes_.size(), key);
    if (!logged_) return true;
    if (log_change_record(fd_, key, bytes_.data(), bytes_.size(), lsn) != 0) return false;
    DBsync_nop(fd_);
    return true;
  }
  // True (the routine ends with -1) when the crash-test point is n.
  bool stop(int n, Buffer *child_first = nullptr) {
    if (!crash_point(n)) return false;
    if (build_ && !logged_) {
      std::uint32_t lsn[2] = {0, 0};
      DBread_lsn(fd_, lsn);
      if (child_first != nullptr && !child_first->empty()) {
        velmora::observers::warm_start().stopped_change(
            fd_, STR{static_cast<std::int32_t>(child_first->size()), child_first->data()});
        child_first->clear();
      }
      velmora::observers::warm_start().stopped_change(
          fd_, STR{static_cast<std::int32_t>(bytes_.size()), bytes_.data()});
    }
    DBtest = 0;
    return true;
  }
  void stamp() {
    if (build_ && stamped_) DBwrite_lsn(fd_);
  }
  bool stamps() const { return build_ && stamped_; }
  // The LSN the record got when it was logged (kept by note_lsn), for a
  // stamp made after later records.
  void note_lsn() {
    lsn_[0] = velmora::observers::last_lsn()[0];
    lsn_[1] = velmora::observers::last_lsn()[1];
  }
  void stamp_noted() {
    if (build_ && stamped_) write_lsn(fd_, lsn_);
  }

private:
  fdesc *fd_;
  bool logged_;
  bool stamped_;
  bool build_;
  Buffer bytes_;
  std::uint32_t lsn_[2] = {0, 0};
};

// A split (or a sharing of entries with a sibling) leaves the new entry's
// slot reserved and empty in the leaf that gets it, which its caller then
// writes: the change is whole, to be stamped and its published record
// dropped, only after that write. The writer holds this cursor and hands it
// to the split: defer notes the change's stamp and keeps its publication
// open; leaf_written, after the caller wrote the leaf, stamps the file with
// the change's last record and ends the publication; abandon (also on every
// way out that did not settle, and before a new split starts) drops both.
// A writer abandons before it lets the latches go.
class SplitSettle {
public:
  explicit SplitSettle(fdesc *fd) : fd_(fd) {}
  ~SplitSettle() { abandon(); }
  SplitSettle(const SplitSettle &) = delete;
  SplitSettle &operator=(const SplitSettle &) = delete;
  void defer_stamp(ChangeLog &log);
  void keep_open(ChangeInProgress &change);
  void defer(ChangeLog &log, ChangeInProgress &change) {
    defer_stamp(log);
    keep_open(change);
  }
  // After the leaf with the new entry is written.
  void leaf_written();
  void abandon();

private:
  fdesc *fd_;
  bool stamp_ = false;
  bool open_ = false; // the published change is kept open
  std::uint32_t lsn_[2] = {0, 0};
};

// DBsplit25 and DBmerget25 with the writer's settle cursor (the exported
// routines settle nothing: their cursor is given up as they return). The
// leaf to split is the one leaf holds (its buffer and offset); when they
// return, leaf holds the leaf that took the entry (t25_share: nimage,
// naddr's or saddr's image). The exported routines do the same on DBbuf
// and fd_lastblk.
int t25_split(fdesc *fd, int slot, int size, int flag, int keylen, unsigned char *key, SplitSettle &settle,
              BlockCursor &leaf);
int t25_share(fdesc *fd, int slot, int size, int flag, STR key, int side, std::int64_t saddr,
              unsigned char *simage, std::int64_t naddr, unsigned char *nimage, SplitSettle &settle,
              BlockCursor &leaf);
// DBfreet25 on the leaf the cursor holds; the cursor does not change.
int t25_free_slot(fdesc *fd, int slot, int flag, BlockCursor &leaf);

// Takes separator q out of the internal node and appends key in its place:
// false when q is no separator of the node or the key does not fit. key
// must not point into the node.
bool replace_separator(fdesc *fd, Node &n, int q, STR key);

// DBpack25 for the release of an empty leaf: the release's record, when
// given, is stamped as soon as the parent no longer names the leaf (or the
// record of the parent's replacement by its only child is in the log).
int pack_parent(fdesc *fd, int depth, std::int64_t *eofmark, std::int64_t *cutlen, ChangeLog *released);

// A search-mode bit for a look-up whose caller only reads the leaf it
// finds, until its next read of the file's nodes: the nodes are searched
// where the descriptor keeps them, and the cursor may point there.
inline constexpr int kT25ReadOnly = 0x100;

// DBt25search on a cursor: the descent reads its nodes into b (from the
// buffer for_record gives), which holds the leaf and its offset when it
// returns; DBbuf, fd_lastblk and ovf30 are left alone. A found slot points
// into b's buffer.
//
// A look-up given a leaf lock asks, at the depth where it expects its leaf,
// for the child's READ latch and the record lock in one request; refused,
// the child is latched as any other and the lock is left to the caller.
// A node granted so that turns out not to be a leaf gives back a lock the
// request made and goes on.
struct LeafLockRequest {
  STR id{0, nullptr};
  int kind = 0;  // the record lock's kind
  int depth = 0; // where the leaf is expected (levels below the root); 0: asked for by the caller
  bool granted = false;
  std::int64_t leaf = 0; // the node granted with the lock
};
std::int32_t t25_search(fdesc *fd, int keylen, unsigned char *key, unsigned char **slotp, int *slotlen,
                        int *status, int kind, int mode, int space, int reckeylen, unsigned char *reckey,
                        BlockCursor &b, LeafLockRequest *leaf_lock = nullptr);

// What a locked look-up of a key (DBReadLock_t25) that took a record lock
// saw under its leaf's READ latch: the leaf's address, the key's slot
// there and whether it was found, and the leaf's stamp (block_stamp of its
// bytes). While the leaf's stamp is the same, no write of any process has
// touched the leaf since, so the slot still stands.
struct LookedUpLeaf {
  std::int64_t leaf = 0;
  std::uint32_t stamp = 0;
  int slot = 0;
  bool found = false;
};
// The look-up of the key in the file noted with its lock, until the lock
// is given back: false when none is, or its stamp could not be taken.
bool t25_looked_up_leaf(const fdesc *fd, STR key, LookedUpLeaf *out);

// Whole-node transfers into and out of a buffer of the caller: a node read
// or written only in part is a failure.
bool t25_read_node(fdesc *fd, std::int64_t at, unsigned char *b);
bool t25_write_node(fdesc *fd, std::int64_t at, const unsigned char *b);
// Rewrites one sibling link (the left one, or the right one) in the first
// 512 bytes of the leaf at at: false on a read or write failure.
bool t25_relink(fdesc *fd, std::int64_t at, bool left_link, std::int64_t to);
// The file's end, -1 when the handle cannot be used.
std::int64_t t25_file_end(fdesc *fd);
// How long (ms) an index entry's add or remove waits in all for another
// process's lock on its value before it gives up.
long &t25_index_wait_limit_ms();
// Writes n bytes of slot padding ending at end: 0xFF bytes, the last one
// holding n on files with counted slots.
void t25_pad(unsigned char *end, int n, bool counted);

} // namespace velmora::storage

#endif
