// The B-tree descent: node latches on the descent path, the binary search
// in a node under the file's key order, escalation to a pessimistic descent
// for an insert or delete that may change the tree, and restarts after a
// latch that had to be waited for.

#include <unistd.h>

#include <cstring>
#include <exception>

#include "btree_internal.h"
#include "group_cache.h"
#include "velmora/atvar.h"
#include "velmora/dbblock.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"
#include "velmora/overflow.h"
#include "velmora/sortcmp.h"
#include "velmora/vdesc.h"

extern "C" int lockwait_limit;

namespace velmora::storage {
namespace {

constexpr unsigned char kTextMark = 0xFB;
constexpr std::uint32_t kNoWaitBit = 0x2000000u;
constexpr std::uint32_t kFlagNumericOrder = 0x20, kFlagMultipart = 0x40, kFlagRightJustified = 0x4;
constexpr int kCollateCategory = 5;
// The lock manager's mark in fd_replflags of a record lock request that made
// the lock's entry.
constexpr std::uint32_t kLockEntryMade = 1u << 19;

bool no_wait(const fdesc *fd) {
  return (fd->fd_replflags & kNoWaitBit) != 0;
}

int sign(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Releases one latch of the path: 0 or the lock manager's code.
int release_latch(fdesc *fd, std::int64_t at, int kind) {
  if (kind == LK_WRITE) {
    DBwsemv(fd, at);
    return 0;
  }
  return DBrsemv(fd, at, nulstr, kind);
}

// Sets the session's collation to the file's own for the life of the guard,
// and back to the session's on every way out (a fatal error included).
class CollationSwitch {
public:
  explicit CollationSwitch(const fdesc *fd) {
    if (!(NLSon && NLSlcmode && fd->fd_collname != nullptr && fd->fd_coll != 0)) return;
    STR cur{0, nullptr};
    if (NLSLCGetLocale(kCollateCategory, &cur) != 0) return;
    saved_ = cur;
    const std::size_t n = static_cast<std::size_t>(cur.length);
    if (std::strlen(fd->fd_collname) >= n && std::memcmp(fd->fd_collname, cur.data, n) == 0) return;
    if (NLSLCSetLocale(kCollateCategory, static_cast<int32_t>(std::strlen(fd->fd_collname)),
                       reinterpret_cast<const unsigned char *>(fd->fd_collname)) == 0)
      switched_ = true;
  }
  ~CollationSwitch() {
    if (switched_) NLSLCSetLocale(kCollateCategory, saved_.length, saved_.data);
    if (saved_.data != nullptr) KQfree(saved_.data);
  }
  CollationSwitch(const CollationSwitch &) = delete;
  CollationSwitch &operator=(const CollationSwitch &) = delete;

private:
  STR saved_{0, nullptr};
  bool switched_ = false;
};

// Releases the descent path when a fatal error unwinds through the search,
// so that no node stays latched.
class PathUnwind {
public:
  explicit PathUnwind(fdesc *fd) : fd_(fd), count_(std::uncaught_exceptions()) {}
  ~PathUnwind() {
    if (std::uncaught_exceptions() > count_) DBt25unlatch(fd_);
  }
  PathUnwind(const PathUnwind &) = delete;
  PathUnwind &operator=(const PathUnwind &) = delete;

private:
  fdesc *fd_;
  int count_;
};

// The binary search of a node: the child to descend into, or the slot of
// the key in a leaf (found) or where it would go.
// The binary search over a node's slots with the given comparison.
template <class Compare> int search_slots(int count, Compare compare, bool *found) {
  int lo = 0, hi = count - 1, r = 0;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = compare(mid);
    if (c == 0) {
      *found = true;
      return mid;
    }
    r = c > 0 ? mid + 1 : mid;
    if (hi == lo) break;
    if (r == mid)
      hi = mid;
    else
      lo = r;
  }
  return r;
}

int node_search(const fdesc *fd, const Node &n, STR key, bool *found) {
  *found = false;
  const int count = n.count();
  if (!t25_byte_order(fd))
    return search_slots(count, [&](int i) { return t25_compare(fd, key, n.key(i)); }, found);
  // In byte order the node's kind is read once, and each slot's key is
  // compared where it stands.
  if (n.internal()) return search_slots(count, [&](int i) { return n.compare_internal_bytes(key, i); }, found);
  return search_slots(count, [&](int i) { return n.compare_leaf_bytes(key, i); }, found);
}

[[noreturn]] void unreadable(fdesc *fd, int msgno, std::int64_t at, int *status) {
  *status = T25_FAILED;
  num_store(3, &ATvar[AT_ABORT_CODE]);
  warning(msgno, static_cast<unsigned>(at & 0xFFFFFFFF),
          static_cast<unsigned>(static_cast<std::uint64_t>(at) >> 32), fd->fd_mf.mf_path);
  fatal(KQMSG_BLOCK_UNREADABLE);
  std::terminate(); // fatal does not return
}

// Reads the node at into the cursor (from the descriptor's kept copy while
// its stamp holds); with a home buffer, the cursor only reads it and is
// pointed at a current kept copy instead of copying it (rblok_kept_view).
int read_node(fdesc *fd, std::int64_t at, BlockCursor &b, unsigned char *home) {
  return home != nullptr ? rblok_kept_view(fd, at, b, home) : rblok_kept(fd, at, b);
}

// Reads the latched node at into the cursor as read_node does; one that
// cannot be read gives the latch back and ends the process.
void read_latched(fdesc *fd, std::int64_t at, int msgno, int *status, BlockCursor &b, unsigned char *home) {
  if (read_node(fd, at, b, home) == 0) return;
  DBt25unlatch(fd);
  unreadable(fd, msgno, at, status);
}

} // namespace

bool t25_byte_order(const fdesc *fd) {
  return !(fd->fd_idxflags & (kFlagNumericOrder | kFlagMultipart | kFlagRightJustified)) && !(NLSon && NLSlcmode);
}

int t25_byte_compare(STR a, STR b) {
  const std::int32_t la = a.length > 0 ? a.length : 0, lb = b.length > 0 ? b.length : 0;
  const std::int32_t n = la < lb ? la : lb;
  if (n > 0)
    if (const int r = std::memcmp(a.data, b.data, static_cast<std::size_t>(n)); r != 0) return r < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int t25_node_search(const fdesc *fd, const Node &n, STR key, bool *found) {
  return node_search(fd, n, key, found);
}

void T25Path::ensure(int level) {
  while (level >= capacity) {
    capacity += 8;
    addr.resize(static_cast<std::size_t>(capacity) + 2, 0);
    kind.resize(static_cast<std::size_t>(capacity) + 2, 0);
    slot.resize(static_cast<std::size_t>(capacity), 0);
  }
}

T25Path &t25path() {
  static T25Path path;
  return path;
}

int t25_compare(const fdesc *fd, STR a, STR b) {
  if (fd->fd_idxflags & kFlagNumericOrder) return sign(compare(a, b, 0));
  if (fd->fd_idxflags & kFlagMultipart) {
    const auto parts = static_cast<int>(static_cast<std::uint32_t>(fd->fd_t25extra));
    const auto modes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fd->fd_t25extra) >> 32);
    return sign(mvcompare(a.length, a.data, b.length, b.data, parts, modes));
  }
  return sign(comp(a, b, (fd->fd_idxflags & kFlagRightJustified) ? 4 : 0));
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int32_t mvcompare(int len1, const unsigned char *key1, int len2, const unsigned char *key2,
                            int parts, uint32_t modes) {
  int p1 = 0, p2 = 0; // where the next part of each key starts
  int r = 0;
  for (int k = 0; k < parts && r == 0; ++k) {
    auto cut = [](const unsigned char *s, int len, int &at, bool &more) {
      const int start = at < len ? at : len;
      int end = start;
      while (end < len && s[end] != kTextMark)
        ++end;
      more = end < len;
      at = more ? end + 1 : len;
      return STR{end - start, const_cast<unsigned char *>(s + start)};
    };
    bool more1 = false, more2 = false;
    const STR a = cut(key1, len1, p1, more1);
    const STR b = cut(key2, len2, p2, more2);
    switch ((modes >> (2 * k)) & 3u) {
    case 0:
      r = sign(comp(a, b, 0));
      break;
    case 1:
      r = sign(compare(a, b, 0));
      break;
    case 2:
      r = -sign(comp(a, b, 0));
      break;
    default:
      r = -sign(compare(a, b, 0));
      break;
    }
    if (r == 0 && !more1 && more2) r = -1;
  }
  return r;
}

KQ_EXPORT int32_t DBt25latch(fdesc *fd, int64_t address, int kind, int attempts, int level, int keylen,
                             unsigned char *key) {
  T25Path &p = t25path();
  p.ensure(level);
  const auto L = static_cast<std::size_t>(level);
  p.addr[L] = address;
  if (kind == 0) {
    if (attempts == 0) p.kind[L] = 0;
    return 0;
  }
  const STR rk = kind == LK_WRITE && keylen > 0 ? STR{keylen, key} : nulstr;
  if (attempts != 0) {
    for (int attempt = 1;; ++attempt) {
      int r;
      if (kind == LK_WRITE)
        r = DBwsemp(fd, address, rk, 0);
      else
        r = DBrsemp(fd, address, nulstr, kind, 0);
      if (r == 0) {
        // A WRITE request that met another process's record lock grants
        // nothing to record.
        if (!(kind == LK_WRITE && rk.length > 0 && watchlock != 0 && watchlock != NET_signature))
          p.kind[L] = kind;
        return 0;
      }
      if (r < 0) {
        DBt25unlatch(fd);
        DBlockerr(r, 0);
        return r;
      }
      if (no_wait(fd)) {
        DBt25unlatch(fd);
        return 3;
      }
      if (attempt == 1 && attempts >= 2) {
        usleep(10 * 1000);
        continue;
      }
      DBt25unlatch(fd);
      usleep(10 * 1000);
      break;
    }
  }
  // The waiting request, made with no other latch of the path held (or for
  // the root at the start of a descent).
  int r;
  if (kind == LK_WRITE)
    r = no_wait(fd) ? DBwsemp(fd, address, rk, 0) : DBwsemp(fd, address, nulstr, 1);
  else
    r = DBrsemp(fd, address, nulstr, kind, no_wait(fd) ? 0 : LK_WAIT);
  if (r == 0) {
    if (attempts == 0) {
      p.kind[L] = kind;
      return 0;
    }
    release_latch(fd, address, kind);
    p.kind[L] = 0;
    return 1;
  }
  DBt25unlatch(fd);
  if (r >= 0) {
    if (no_wait(fd)) watchlock = r;
    return 3;
  }
  DBlockerr(r, 0);
  return r;
}

KQ_EXPORT int32_t DBt25unlatch(fdesc *fd) {
  T25Path &p = t25path();
  if (t25hdrlatch != 0) {
    t25hdrlatch = 0;
    DBwsemv(fd, 0);
  }
  if (p.siblings) {
    p.siblings = false;
    for (int l = p.depth + 1; l <= p.depth + 2; ++l) {
      const auto L = static_cast<std::size_t>(l);
      if (L < p.kind.size() && p.kind[L] != 0) {
        const int k = p.kind[L];
        p.kind[L] = 0;
        release_latch(fd, p.addr[L], k);
      }
    }
  }
  for (int l = p.depth; l >= 0; --l) {
    const auto L = static_cast<std::size_t>(l);
    if (L >= p.kind.size() || p.kind[L] == 0) continue;
    const int k = p.kind[L];
    p.kind[L] = 0;
    if (const int r = release_latch(fd, p.addr[L], k); r != 0) {
      DBlockerr(r, 0);
      return r;
    }
  }
  return 0;
}

KQ_EXPORT int32_t DBt25search(fdesc *fd, int keylen, unsigned char *key, unsigned char **slotp, int *slotlen,
                              int *status, int kind, int mode, int space, int reckeylen,
                              unsigned char *reckey) {
  BlockCursor b = BlockCursor::for_record(fd);
  const int32_t r =
      t25_search(fd, keylen, key, slotp, slotlen, status, kind, mode, space, reckeylen, reckey, b);
  b.publish(fd);
  return r;
}

KQ_EXPORT int64_t DBt25leaf_keep(fdesc *fd, int keylen, unsigned char *key, int kind) {
  if (DBt25latch(fd, fd->fd_datastart, kind, 0, 0, 0, nullptr) != 0) return T25_NOLEAF;
  unsigned char *slot = nullptr;
  int len = 0, status = 0;
  BlockCursor b = BlockCursor::for_record(fd);
  t25_search(fd, keylen, key, &slot, &len, &status, kind, T25_LOOKUP | kT25ReadOnly, 0, 0, nullptr, b);
  if (status == T25_FAILED) {
    DBt25unlatch(fd);
    return T25_NOLEAF;
  }
  return b.lastblk;
}

KQ_EXPORT int64_t DBt25leaf(fdesc *fd, int keylen, unsigned char *key, int kind, int release) {
  const std::int64_t leaf = DBt25leaf_keep(fd, keylen, key, kind);
  if (release != 0 && leaf != T25_NOLEAF) DBt25unlatch(fd);
  return leaf;
}

} // extern "C"

// DBt25search on a cursor: the nodes of the descent are read into it, and
// it holds the leaf (buffer and offset) when the search returns.
int32_t velmora::storage::t25_search(fdesc *fd, int keylen, unsigned char *key, unsigned char **slotp,
                                     int *slotlen, int *status, int kind, int mode, int space, int reckeylen,
                                     unsigned char *reckey, BlockCursor &b, LeafLockRequest *leaf_lock) {
  *slotp = nullptr;
  *slotlen = 0;
  *status = T25_NOTFOUND;
  b.ovf30 = 0;
  T25Path &p = t25path();
  const NodeFormat f = NodeFormat::of(fd);
  const STR skey{keylen, key};
  const int op = mode & 0xF;
  const bool with_reckey = (mode & T25_RECKEY) != 0;
  const int rklen = with_reckey ? reckeylen : 0;
  int descend = kind;
  int rootkind = LK_READ;
  int waits = 0;
  PathUnwind unwind(fd);

  // A look-up only reads its nodes: they are searched where they are kept.
  unsigned char *const home = op == T25_LOOKUP && (mode & kT25ReadOnly) ? b.buf : nullptr;
  if (read_node(fd, fd->fd_datastart, b, home) != 0)
    unreadable(fd, KQMSG_UNREADABLE_NODE, fd->fd_datastart, status);
  p.depth = 0;
  CollationSwitch coll(fd);

  // Giving up after a refused latch.
  auto give_up = [&]() -> int32_t {
    if (no_wait(fd)) {
      DBt25unlatch(fd);
      *status = T25_NOTFOUND;
      return 0;
    }
    *status = T25_FAILED;
    return 1;
  };
  auto other_holder = [] { return watchlock != 0 && watchlock != NET_signature; };
  // Starts the descent again at the root with the given root latch.
  auto restart_at_root = [&](int root_latch, int msgno) -> bool {
    p.depth = 0;
    if (DBt25latch(fd, fd->fd_datastart, root_latch, 0, 0, 0, nullptr) != 0) return false;
    read_latched(fd, fd->fd_datastart, msgno, status, b, home);
    return true;
  };
  // A latch result other than 0: restart within the budget, else give up.
  auto after_latch = [&](int r) -> int { // 0 restarted, 1 give up
    if (r == 1) {
      const int limit = lockwait_limit;
      if (limit != 0 && ++waits >= limit / 8) return 1;
      if (!restart_at_root(descend == LK_READ ? LK_READ : rootkind, KQMSG_UNREADABLE_ROOT)) return 1;
      return 0;
    }
    return 1;
  };

descent:
  p.siblings = false;
  for (;;) {
    Node n(f, b.buf);
    if (!n.internal()) break;
    bool found = false;
    const int r = node_search(fd, n, skey, &found);
    if (p.depth == 0 && descend == LK_READ && op != T25_LOOKUP) {
      if (op == T25_INSERT && (n.count() >= T25_MAXSEP || n.capacity() - n.free_head() < 2 * keylen))
        rootkind = LK_WRITE;
      if (op == T25_DELETE && n.count() == 1) rootkind = LK_WRITE;
    }
    p.parent_free = n.free_head();
    const std::int64_t child = n.child(r);
    p.ensure(p.depth + 1);
    p.slot[static_cast<std::size_t>(p.depth)] = r;
    ++p.depth;
    const auto D = static_cast<std::size_t>(p.depth);
    p.kind[D] = 0;
    bool with_lock = false;
    if (leaf_lock != nullptr && !leaf_lock->granted && leaf_lock->depth == p.depth && op == T25_LOOKUP &&
        descend == LK_READ && DBrsemp(fd, child, leaf_lock->id, LK_READ | leaf_lock->kind, 0) == 0) {
      // The latch and the lock in one request, as DBt25latch records a latch.
      with_lock = true;
      leaf_lock->granted = true;
      leaf_lock->leaf = child;
      p.addr[D] = child;
      p.kind[D] = LK_READ;
    } else if (const int lr = DBt25latch(fd, child, descend, 1, p.depth, rklen, reckey); lr != 0) {
      if (after_latch(lr) == 0) goto descent;
      return give_up();
    }
    // Whether that request made the lock's entry (not one this process held).
    const bool made_lock = with_lock && (fd->fd_replflags & kLockEntryMade) != 0;
    if (descend != 0 && with_reckey && p.kind[D] == LK_WRITE && other_holder()) {
      DBt25unlatch(fd);
      return 0;
    }
    read_latched(fd, child, KQMSG_UNREADABLE_NODE, status, b, home);
    Node c(f, b.buf);
    if (!c.internal() && !c.leaf()) {
      DBt25unlatch(fd);
      fatal(KQMSG_BLOCK_UNREADABLE);
    }
    if (with_lock && !c.leaf()) {
      // The tree has grown since the depth was noted: the lock is not the
      // leaf's; its latch stays as the descent's own.
      leaf_lock->granted = false;
      if (made_lock) DBrsemv(fd, child, leaf_lock->id, LK_KIND_MASK);
    }
    if (descend != 0 && c.leaf() && op != T25_LOOKUP) {
      if (descend == LK_READ &&
          ((op == T25_INSERT && (c.count() >= T25_MAXLEAF || c.capacity() - c.free_head() < space)) ||
           (op == T25_DELETE && c.count() == 1))) {
        // The tree may change above the leaf: descend again holding the
        // nodes that may change.
        DBt25unlatch(fd);
        if (p.depth < 2) {
          descend = LK_WRITE;
          rootkind = LK_WRITE;
        } else {
          descend = LK_EXCL;
        }
        if (!restart_at_root(rootkind, KQMSG_UNREADABLE_NODE)) return give_up();
        goto descent;
      }
      if (p.kind[D] != LK_WRITE) {
        const bool held_read = p.kind[D] == LK_READ;
        if (const int lr = DBt25latch(fd, child, LK_WRITE, 1, p.depth, with_reckey ? reckeylen : 0, reckey);
            lr != 0) {
          if (after_latch(lr) == 0) goto descent;
          return give_up();
        }
        if (with_reckey && other_holder()) {
          DBt25unlatch(fd);
          return 0;
        }
        // A READ latch made WRITE in place was held all along, so the leaf
        // in the buffer is still the leaf on disk; a node taken without a
        // latch may have changed since it was read.
        if (!held_read) read_latched(fd, child, KQMSG_UNREADABLE_NODE, status, b, home);
      }
      if (descend != LK_READ) {
        // Pessimistic descent: the siblings, then every EXCL ancestor made
        // WRITE, bottom-up.
        const std::int32_t saved_watch = watchlock;
        Node leaf(f, b.buf);
        const std::int64_t sib[2] = {leaf.left(), leaf.right()};
        for (int s = 0; s < 2; ++s) {
          const int lvl = p.depth + 1 + s;
          p.addr[static_cast<std::size_t>(lvl)] = sib[s];
          p.kind[static_cast<std::size_t>(lvl)] = 0;
        }
        // Each latch is tried without waiting while the path is held; one
        // that must be waited for releases the path and restarts the descent.
        p.siblings = true;
        int lr = 0;
        for (int s = 0; s < 2 && lr == 0; ++s) {
          if (sib[s] != 0) lr = DBt25latch(fd, sib[s], LK_WRITE, 1, p.depth + 1 + s, 0, nullptr);
        }
        for (int l = p.depth - 1; l >= 0 && lr == 0; --l) {
          if (p.kind[static_cast<std::size_t>(l)] == LK_EXCL)
            lr = DBt25latch(fd, p.addr[static_cast<std::size_t>(l)], LK_WRITE, 1, l, 0, nullptr);
        }
        if (lr != 0) {
          if (after_latch(lr) == 0) goto descent;
          return give_up();
        }
        // Reading the leaf again: the sibling latches do not move it, but
        // the cursor must hold the leaf.
        read_latched(fd, child, KQMSG_UNREADABLE_NODE, status, b, home);
        fd->fd_latchaddr = child;
        watchlock = saved_watch;
      }
    }
    // Latch coupling: the parent's READ latch goes once the child is held.
    if (p.depth > 0 && descend != 0) {
      const auto P = static_cast<std::size_t>(p.depth - 1);
      if (p.kind[P] == LK_READ) {
        p.kind[P] = 0;
        if (const int rr = DBrsemv(fd, p.addr[P], nulstr, LK_READ); rr != 0) {
          DBt25unlatch(fd);
          if (rr < 0) DBlockerr(rr, 0);
          *status = T25_FAILED;
          return 1;
        }
        fd->fd_latchaddr = p.addr[D];
      }
    }
  }

  // A root leaf (or a descent without latches asked to check a record
  // key): the leaf's WRITE latch for a change.
  const auto D = static_cast<std::size_t>(p.depth);
  if ((p.depth == 0 || (descend == 0 && with_reckey)) && op != T25_LOOKUP && p.kind[D] != LK_WRITE) {
    const std::int64_t at = p.depth == 0 ? fd->fd_datastart : p.addr[D];
    const bool held_read = p.kind[D] == LK_READ;
    if (const int lr = DBt25latch(fd, at, LK_WRITE, 1, p.depth, with_reckey ? reckeylen : 0, reckey);
        lr != 0) {
      if (after_latch(lr) == 0) goto descent;
      return give_up();
    }
    if (with_reckey && other_holder()) {
      DBt25unlatch(fd);
      return 0;
    }
    if (!held_read) read_latched(fd, at, KQMSG_UNREADABLE_NODE, status, b, home);
  }
  Node leaf(f, b.buf);
  bool found = false;
  const int r = node_search(fd, leaf, skey, &found);
  if (found) {
    *slotp = leaf.slot(r);
    *slotlen = leaf.len(r);
    *status = T25_FOUND;
  }
  return r;
}
