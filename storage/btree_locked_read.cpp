// A B-tree record read under a record lock (DBReadLock_t25). The lock of a
// B-tree record is keyed by its leaf's address and the record ID, and it is
// asked for only while the descent holds the leaf's READ latch, without
// waiting: a lock's holder may need the latches the descent holds. A
// refused request gives the path back and, when the caller waits, sleeps a
// second outside every latch before it descends again, at most
// lockwait_limit times (0: no limit). The lock manager's release and query
// of one B-tree record find its leaf here, under the same READ latch.
//
// Where the file's last locked read found its leaf below the root, the
// leaf's latch and the lock are asked for in one request; refused, the
// leaf is latched alone and the lock asked for after, as above.
//
// A granted lock's leaf is remembered. The release of that lock gives it
// back at the remembered leaf in one request, without a latch, when it is
// still there; a lock a split or merge has moved since is found by a
// descent from the root under the READ latches, as any other.
//
// With the leaf go the key's slot there, whether it was found, and the
// leaf's stamp taken under its READ latch (t25_looked_up_leaf): an index
// entry's add that follows such a look-up of its value takes that leaf
// again without a descent while the stamp is the same.
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "btree_internal.h"
#include "group_cache.h"
#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/btree.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/held_lock_release.h"
#include "velmora/kqlock.h"
#include "velmora/netfile.h"

namespace velmora::storage {
namespace {

constexpr int kStatUpdateConflict = 10, kStatSharedConflict = 16;
// Descriptor flag bits: the descent's latches do not wait; a READ latch
// suits a record lock.
constexpr std::uint32_t kNoWaitBit = 0x2000000u;
constexpr std::uint32_t kReadLatchLocks = 0x800u;

void count_conflict(fdesc *fd, int kinds) {
  if (!(kinds & LK_KIND_MASK)) return;
  count_file_stat(fd, (kinds & LK_KIND_MASK) == LK_READL ? kStatSharedConflict : kStatUpdateConflict);
}

// Sets a descriptor flag bit for the guard's life.
class FlagBit {
public:
  FlagBit(fdesc *fd, std::uint32_t bit, bool on) : fd_(fd), bit_(on ? bit : 0) { fd_->fd_replflags |= bit_; }
  ~FlagBit() { fd_->fd_replflags &= ~bit_; }
  FlagBit(const FlagBit &) = delete;
  FlagBit &operator=(const FlagBit &) = delete;

private:
  fdesc *fd_;
  std::uint32_t bit_;
};

// The leaf of one record lock this process took, as the locked read left
// it, with what the read saw there (stamped: its stamp was taken).
struct LockedLeaf {
  const fdesc *fd = nullptr;
  std::uint32_t dev = 0, ino = 0;
  std::int64_t leaf = 0;
  std::string key;
  bool used = false;
  bool stamped = false;
  LookedUpLeaf seen;
};

// A few entries the process keeps, the oldest given up for a new one.
template <class Entry, int N> struct KeptRing {
  std::array<Entry, N> entries;
  int next = 0;
  Entry &oldest() {
    Entry &e = entries[static_cast<std::size_t>(next)];
    next = (next + 1) % N;
    return e;
  }
};

// The last few locked leaves of the process.
using LockedLeaves = KeptRing<LockedLeaf, 8>;
LockedLeaves &locked_leaves() {
  static LockedLeaves kept;
  return kept;
}

bool names(const LockedLeaf &e, const fdesc *fd, STR key) {
  return e.used && e.fd == fd && e.dev == fd->fd_dev && e.ino == fd->fd_ino &&
         e.key.size() == static_cast<std::size_t>(key.length) &&
         (key.length == 0 || std::memcmp(e.key.data(), key.data, static_cast<std::size_t>(key.length)) == 0);
}

// Whether the stamps of the file's nodes tell every write to them: the
// counts are there and the file is written through a local handle.
bool stamps_tell_writes(const fdesc *fd) {
  const MF &mf = fd->fd_mf;
  return stamps_kept() && !mf.mf_remote && mf.mf_fd >= 0 && mf.mf_fd < NET_REMOTE_HANDLE_BASE;
}

// Remembers the leaf of a lock just granted, and the key's slot there,
// while its READ latch is held.
void note_locked_leaf(const fdesc *fd, STR key, std::int64_t leaf, int slot, bool found) {
  if (key.length < 0) return;
  LockedLeaves &kept = locked_leaves();
  LockedLeaf *e = nullptr;
  for (LockedLeaf &x : kept.entries)
    if (names(x, fd, key)) e = &x;
  if (e == nullptr) {
    e = &kept.oldest();
    e->key.assign(reinterpret_cast<const char *>(key.data), static_cast<std::size_t>(key.length));
  }
  e->fd = fd;
  e->dev = fd->fd_dev;
  e->ino = fd->fd_ino;
  e->leaf = leaf;
  e->used = true;
  e->stamped = stamps_tell_writes(fd);
  if (e->stamped) e->seen = LookedUpLeaf{leaf, block_stamp(leaf, kNodeSize), slot, found};
}

// Takes the remembered leaf of the key's lock out: false when none is.
bool take_locked_leaf(const fdesc *fd, STR key, std::int64_t *leaf) {
  for (LockedLeaf &e : locked_leaves().entries)
    if (names(e, fd, key)) {
      e.used = false;
      *leaf = e.leaf;
      return true;
    }
  return false;
}

// The depth of the leaf the last locked read of each of the last few files
// found, where the next locked read of the file asks for its leaf's latch
// and lock together.
struct LeafDepth {
  std::uint32_t dev = 0, ino = 0;
  int depth = 0;
};
using LeafDepths = KeptRing<LeafDepth, 4>;
LeafDepths &leaf_depths() {
  static LeafDepths kept;
  return kept;
}

int leaf_depth(const fdesc *fd) {
  for (const LeafDepth &e : leaf_depths().entries)
    if (e.depth > 0 && e.dev == fd->fd_dev && e.ino == fd->fd_ino) return e.depth;
  return 0;
}

void note_leaf_depth(const fdesc *fd, int depth) {
  LeafDepths &kept = leaf_depths();
  for (LeafDepth &e : kept.entries)
    if (e.dev == fd->fd_dev && e.ino == fd->fd_ino) {
      e.depth = depth;
      return;
    }
  if (depth <= 0) return;
  kept.oldest() = LeafDepth{fd->fd_dev, fd->fd_ino, depth};
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" KQ_EXPORT STR DBReadLock_t25(fdesc *fd, STR id, int *status, int kinds, int wait) {
  STR rec{0, nullptr};
  const int lock = kinds & LK_KIND_MASK;
  int retries = lockwait_limit;
  CriticalSection cs;
  for (;;) {
    FlagBit nowait(fd, kNoWaitBit, !wait);
    const int r = DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr);
    if (r != 0) {
      count_conflict(fd, kinds);
      if (r < 0) fatal(KQMSG_LATCH_REFUSED);
      *status = 3;
      break;
    }
    unsigned char *slot = nullptr;
    int slotlen = 0;
    BlockCursor leaf_block = BlockCursor::for_record(fd);
    // Outside a transaction the leaf's latch and the lock are asked for
    // together where the file's last locked read found its leaf.
    LeafLockRequest together{DBReadLock_key, lock, lock != 0 && TX_active == nullptr ? leaf_depth(fd) : 0};
    const int at = t25_search(fd, id.length, id.data, &slot, &slotlen, status, LK_READ,
                              T25_LOOKUP | kT25ReadOnly, 0, 0, nullptr, leaf_block, &together);
    if (*status > T25_NOTFOUND) {
      *status = 3;
      break;
    }
    const T25Path &p = t25path();
    const std::int64_t leaf = p.addr[static_cast<std::size_t>(p.depth)];
    note_leaf_depth(fd, p.depth);
    int granted = 0;
    if (!together.granted || together.leaf != leaf) {
      FlagBit read_latch(fd, kReadLatchLocks, true);
      granted = DBrsemp(fd, leaf, DBReadLock_key, lock, 0);
    }
    if (granted == 0) {
      if (lock != 0) note_locked_leaf(fd, id, leaf, at, *status == T25_FOUND);
      if (*status == T25_FOUND && DBt25getrec(fd, slot, slotlen, &rec) != 0) {
        DBt25unlatch(fd);
        *status = 7;
        break;
      }
      if (DBt25unlatch(fd) != 0) {
        KQfree(rec.data);
        rec = STR{0, nullptr};
        *status = 3;
      } else if (lock == LK_READU && watchlock) {
        *status += 8;
      }
      break;
    }
    DBt25unlatch(fd);
    // Another process's lock: wait a second outside every latch and look
    // again, unless the caller does not wait or the waits are used up.
    if (granted > 0 && wait && (lockwait_limit == 0 || --retries > 0)) {
      cs.leave();
      kqsleep(1);
      cs.enter();
      continue;
    }
    count_conflict(fd, kinds);
    *status = 3;
    break;
  }
  DBcurop = 0;
  return rec;
}

namespace velmora::storage {

bool t25_looked_up_leaf(const fdesc *fd, STR key, LookedUpLeaf *out) {
  for (const LockedLeaf &e : locked_leaves().entries)
    if (names(e, fd, key)) {
      if (!e.stamped) return false;
      *out = e.seen;
      return true;
    }
  return false;
}

int t25_release_lock(fdesc *fd, STR mapped, STR id) {
  CriticalSection cs;
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, std::strerror(errno));
    return -1;
  }
  // The lock given back where the locked read took it, in one request:
  // no latch is needed there, as the lock manager moves a split leaf's
  // locks entry by entry and takes back a copy whose original was given
  // up meanwhile. A lock no longer there was moved by a split.
  std::int64_t kept = 0;
  if (take_locked_leaf(fd, mapped, &kept) && DBrsemv_held(fd, kept, id) == 1) return 0;
  const std::int64_t leaf = DBt25leaf_keep(fd, mapped.length, mapped.data, LK_READ);
  if (leaf == T25_NOLEAF) return -1;
  // The leaf's READ latch goes with the lock; the rest of the path after it.
  T25Path &p = t25path();
  p.kind[static_cast<std::size_t>(p.depth)] = 0;
  const int rc = DBrsemv(fd, leaf, id, LK_READ | LK_KIND_MASK);
  DBt25unlatch(fd);
  return rc;
}

int t25_probe_lock(fdesc *fd, STR mapped, STR id, std::int32_t *owner, bool *found) {
  *found = false;
  CriticalSection cs;
  const std::int64_t leaf = DBt25leaf_keep(fd, mapped.length, mapped.data, LK_READ);
  if (leaf == T25_NOLEAF) return 0;
  *found = true;
  const int result = DBrecord_probe(fd, id, leaf, owner);
  DBt25unlatch(fd);
  return result;
}

} // namespace velmora::storage
