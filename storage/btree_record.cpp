// Records of type-25 files: each record is a leaf slot keyed by its id,
// with the part of a large record that does not fit into 1024 bytes in a
// chain of overflow pages. The read descends with read latches and copies
// the slot and its pages; the write and the delete descend for a change,
// wait for other processes' record locks, change the leaf under its WRITE
// latch, keep the secondary indexes up to date and hand the record's lock
// back.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "btree_internal.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/conv.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/overflow.h"

extern "C" int basic_read_active;

namespace velmora::storage {

extern thread_local bool g_take_back_count;

namespace {

constexpr int kCountedRevision = 0x107;
constexpr int kMaxRecordSlot = 1024;
constexpr int kLockWaits = 1200;
constexpr int kModeInsertKeyed = T25_INSERT | T25_RECKEY;
constexpr int kModeDeleteKeyed = T25_DELETE | T25_RECKEY;
constexpr int kHandBackRead = 0x12000;

bool counted_file(const fdesc *fd) {
  return static_cast<int>(fd->fd_magic & 0xFFFF) >= kCountedRevision;
}

bool other_holder() {
  return watchlock != 0 && watchlock != NET_signature;
}

// Where a record goes: the slot's length and the bytes moved to overflow
// pages (a whole number of pages).
struct Placement {
  int slot = 0;
  std::int64_t overflow = 0;
  bool large = false;
};

Placement place_record(const fdesc *fd, int k, std::int64_t r) {
  const NodeFormat f = NodeFormat::of(fd);
  Placement p;
  std::int64_t need = (k + r + 4) & ~static_cast<std::int64_t>(1);
  if (need > kMaxRecordSlot) {
    p.large = true;
    need += f.w;
    while (need > kMaxRecordSlot) {
      need -= f.o_cap;
      p.overflow += f.o_cap;
      if (need < f.w + 3 + k) need = f.w + 3 + k;
    }
  }
  p.slot = static_cast<int>((need + f.w - 1) / f.w * f.w);
  return p;
}

// A header word (field 82 or 4) written under the header latch: directly
// when this B-tree operation holds it, else taken for the write (waiting
// or not) and given back.
void write_header_word(fdesc *fd, int field, std::uint32_t value, STR key, bool wait) {
  int off = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, field, &off, &size, &kind) != 0) return;
  const bool held = t25hdrlatch != 0;
  if (!held && DBwsemp(fd, 0, key, wait ? 1 : 0) != 0) return;
  unsigned char b[4];
  store_le32(b, value);
  if (MFcheck(&fd->fd_mf) == 0) mf_pwrite(&fd->fd_mf, off, b, 4);
  if (!held) DBwsemv(fd, 0);
}

// Releases the path except the deepest node's latch (the leaf's), which
// the caller gives back once the record's lock is handed over.
std::int64_t keep_leaf_release_path(fdesc *fd) {
  T25Path &p = t25path();
  const std::int64_t leaf = p.addr[static_cast<std::size_t>(p.depth)];
  p.kind[static_cast<std::size_t>(p.depth)] = 0;
  DBt25unlatch(fd);
  return leaf;
}

// Gives the leaf's WRITE latch back, with this process's lock on the
// record unless the caller keeps it. A record the update may have moved to
// another leaf (a split, or a leaf freed) is looked up again and its READ
// latch given back with the lock.
void release_leaf(fdesc *fd, std::int64_t leaf, STR key, bool keep_lock, bool moved) {
  if (keep_lock) {
    DBwsemv(fd, leaf);
    return;
  }
  DBwsemu(fd, leaf, 0, key);
  if (!moved) return;
  const std::int64_t now = DBt25leaf(fd, key.length, key.data, LK_READ, 0);
  if (now == T25_NOLEAF) return;
  T25Path &p = t25path();
  p.kind[static_cast<std::size_t>(p.depth)] = 0;
  if (now == leaf)
    DBrsemv(fd, now, nulstr, LK_READ);
  else
    DBrsemv(fd, now, key, kHandBackRead);
  DBt25unlatch(fd);
}

// Brings the handle's counter word back to its value at the start.
struct Word9Restore {
  explicit Word9Restore(fdesc *fd) : fd_(fd), saved_(fd->fd_mf.mf_word9) {}
  ~Word9Restore() {
    if (fd_->fd_mf.mf_word9 > saved_) fd_->fd_mf.mf_word9 = saved_;
  }
  Word9Restore(const Word9Restore &) = delete;
  Word9Restore &operator=(const Word9Restore &) = delete;
  fdesc *fd_;
  decltype(MF::mf_word9) saved_;
};

// The descent of an update: the root latched, the leaf found and latched
// WRITE (read into the cursor leaf), other processes' record locks waited
// for one second at a time.
enum class Descent { Ready, Refused, Locked };
Descent descend_for_update(fdesc *fd, STR id, STR reckey, int mode, int space, int kind, bool nowait,
                           CriticalSection &cs, int *idx, unsigned char **slot, int *slotlen, int *status,
                           bool *own, bool count_waits, BlockCursor &leaf) {
  int waits = kLockWaits;
  bool waited = false;
  for (;;) {
    cs.enter();
    if (DBt25latch(fd, fd->fd_datastart, kind, 0, 0, 0, nullptr) != 0) return Descent::Refused;
    *idx = t25_search(fd, id.length, id.data, slot, slotlen, status, kind, mode, space, reckey.length,
                      reckey.data, leaf);
    if (*status == T25_FAILED) return Descent::Refused;
    if (!other_holder()) {
      *own = watchlock != 0;
      if (*own && count_waits) count_file_stat(fd, kStatOwnLockWrite);
      return Descent::Ready;
    }
    cs.leave();
    if (nowait || waits <= 0) return Descent::Locked;
    if (!waited && count_waits) count_file_stat(fd, kStatLockWaitWrite);
    waited = true;
    --waits;
    kqsleep(1);
  }
}

// Lays the record's remaining bytes into the page chain from first on:
// count pages, every one full but the last, the last ending the chain.
bool fill_pages(fdesc *fd, std::int64_t first, int count, const unsigned char *bytes, std::int64_t n) {
  const NodeFormat f = NodeFormat::of(fd);
  Buffer page(kNodeSize);
  std::int64_t at = first;
  for (int i = 0; i < count && at > 0; ++i) {
    if (!t25_read_node(fd, at, page.data())) return false;
    const std::int64_t next = i + 1 < count ? load_le_word(page.data() + f.o_next, f.w) : 0;
    const std::int64_t part = n < f.o_cap ? n : f.o_cap;
    store_le16(page.data(), T25_OVERFLOW);
    store_le16(page.data() + 2, 0);
    store_le_word(page.data() + f.o_next, f.w, next);
    store_le32(page.data() + f.o_len, static_cast<std::uint32_t>(part));
    std::memcpy(page.data() + f.o_data, bytes, static_cast<std::size_t>(part));
    if (!t25_write_node(fd, at, page.data())) return false;
    bytes += part;
    n -= part;
    at = next;
  }
  return n == 0;
}

} // namespace

void t25_pad(unsigned char *end, int n, bool counted) {
  if (n <= 0) return;
  std::memset(end - n, kKeyEnd, static_cast<std::size_t>(n));
  if (counted) end[-1] = static_cast<unsigned char>(n);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBt25getrec(fdesc *fd, unsigned char *slot, int slotlen, STR *out) {
  const NodeFormat f = NodeFormat::of(fd);
  *out = STR{0, nullptr};
  if (slotlen < 2) return -1;
  const unsigned hdr = load_le16(slot);
  int at = 2, left = slotlen - 2;
  std::int64_t over = 0;
  if (hdr & T25_SLOT_OVERFLOW) {
    if (left < f.w) return -1;
    over = f.w == 8 ? static_cast<std::int64_t>(load_le64(slot + at))
                    : static_cast<std::int32_t>(load_le32(slot + at));
    at += f.w;
    left -= f.w;
  }
  // Skip the id and its end mark.
  while (left > 0 && slot[at] != kKeyEnd) {
    ++at;
    --left;
  }
  if (left > 0) {
    ++at;
    --left;
  }
  int n = left;
  if (hdr & T25_SLOT_COUNTED) {
    if ((hdr & T25_SLOT_PADDED) && left > 0) n -= slot[slotlen - 1];
    if (n < 0) n = 0;
  } else {
    n = 0;
    while (n < left && slot[at + n] != kKeyEnd)
      ++n;
  }
  std::int64_t total = n;
  auto *rec = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(total) + 1));
  if (rec == nullptr) {
    warning(KQMSG_NO_MEMORY_FOR_RECORD);
    return -1;
  }
  std::memcpy(rec, slot + at, static_cast<std::size_t>(n));
  // The overflow pages in chain order; a chain longer than the file has
  // nodes is a loop in a damaged file.
  if (over != 0) {
    Buffer page(kNodeSize);
    const std::int64_t end = t25_file_end(fd);
    std::int64_t guard = end / kNodeSize + 1;
    while (over != 0) {
      if (--guard < 0 || !t25_read_node(fd, over, page.data())) {
        KQfree(rec);
        warning(KQMSG_BLOCK_UNREADABLE, fd->fd_mf.mf_path);
        return -1;
      }
      std::int64_t len = get_t25info(fd, page.data(), T25_DATALEN, 0, nullptr);
      if (len < 0 || len > f.o_cap) len = len < 0 ? 0 : f.o_cap;
      auto *grown = static_cast<unsigned char *>(KQrealloc(rec, static_cast<std::size_t>(total + len) + 1));
      if (grown == nullptr) {
        KQfree(rec);
        warning(KQMSG_NO_MEMORY_FOR_RECORD);
        return -1;
      }
      rec = grown;
      std::memcpy(rec + total, page.data() + f.o_data, static_cast<std::size_t>(len));
      total += len;
      over = get_t25info(fd, page.data(), T25_NEXT, 0, nullptr);
      if (over < 0) over = 0;
    }
  }
  rec[total] = 0;
  *out = STR{static_cast<std::int32_t>(total), rec};
  return 0;
}

KQ_EXPORT STR DBread_t25(fdesc *fd, STR id, int *status) {
  STR out{0, nullptr};
  CriticalSection cs;
  const int kind = fd->fd_filelock == 2 ? 0 : LK_READ;
  const int r = DBt25latch(fd, fd->fd_datastart, kind, 0, 0, 0, nullptr);
  if (r != 0) {
    if (r < 0) {
      basic_read_active = 0;
      fatal(KQMSG_LATCH_REFUSED);
    }
    *status = 3;
    return out;
  }
  unsigned char *slot = nullptr;
  int slotlen = 0;
  BlockCursor leaf = BlockCursor::for_record(fd);
  t25_search(fd, id.length, id.data, &slot, &slotlen, status, kind, T25_LOOKUP | kT25ReadOnly, 0, id.length, id.data, leaf);
  if (*status == T25_FAILED) {
    DBcurop = 0;
    return out;
  }
  if (*status == T25_FOUND && DBt25getrec(fd, slot, slotlen, &out) != 0) *status = 7;
  if (DBt25unlatch(fd) != 0) {
    KQfree(out.data);
    out = STR{0, nullptr};
    *status = 3;
  }
  DBcurop = 0;
  return out;
}

KQ_EXPORT int DBwrite_t25(fdesc *fd, STR id, STR record, STR old, int flags, int *status) {
  const NodeFormat f = NodeFormat::of(fd);
  {
    int off = 0, size = 0, kind = 0;
    if (filehdr_get_offsize(fd, FH_SQLFLAGS, &off, &size, &kind) != 0) fatal(KQMSG_HEADER_FIELD, FH_SQLFLAGS);
    if (filehdr_get_offsize(fd, FH_FLAGS, &off, &size, &kind) != 0) fatal(KQMSG_HEADER_FIELD, FH_FLAGS);
  }
  const Placement pl = place_record(fd, id.length, record.length);
  if (pl.large) count_file_stat(fd, kStatLargeWrite);
  const int kind = fd->fd_filelock == 2 ? 0 : LK_READ;

  CriticalSection cs(false);
  OperationEnd operation_end;
  int idx = 0, slotlen = 0, st = 0;
  unsigned char *slot = nullptr;
  bool own = false;
  // The leaf the record goes into, from the descent to its write.
  BlockCursor leaf_block = BlockCursor::for_record(fd);
  const Descent dr =
      descend_for_update(fd, id, DBcurkey, kModeInsertKeyed, pl.slot, kind, (flags & DBU_NOWAIT) != 0, cs,
                         &idx, &slot, &slotlen, &st, &own, true, leaf_block);
  if (dr == Descent::Refused) return DBR_LOCKED;
  if (dr == Descent::Locked) {
    *status = 0;
    g_take_back_count = true;
    return DBR_LOCKED;
  }
  if (own) *status = 0;
  Word9Restore word9(fd);
  const bool found = st == T25_FOUND;

  // The before-image the index update needs, read here outside a
  // transaction.
  OwnedStr before;
  const bool indexed = fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF);
  if (indexed && found && TX_active == nullptr) {
    if (DBt25getrec(fd, slot, slotlen, &before.s) != 0) {
      DBt25unlatch(fd);
      fatal_error(KQMSG_BEFORE_IMAGE);
    }
    old = before.s;
  }

  // Both stamps wait until the leaf and the record's pages are written: a
  // crash before then leaves the change to be replayed.
  OverflowFinish pages_freed(fd, OverflowChange::Released);
  OverflowFinish pages_taken(fd);
  // A split settles with the write of the leaf, or is given up before the
  // latches go.
  SplitSettle settle(fd);
  auto fail = [&]() {
    settle.abandon();
    pages_taken.finish();
    pages_freed.finish();
    DBt25unlatch(fd);
    fd->fd_replflags &= ~0x2000000u;
    return DBR_BLOCK;
  };

  // Room in the leaf: an existing record's slot is emptied in place, its
  // overflow pages kept until the leaf without them is written; a leaf too
  // full for the new slot even then is split as it stands on disk, so that
  // a split taken back gives the old record back whole. A new record gets a
  // slot at its index.
  bool split = false;
  std::int64_t old_pages = 0;
  const std::int64_t old_leaf = leaf_block.lastblk;
  Node n(f, leaf_block.buf);
  if (found) {
    unsigned char *s = n.slot(idx);
    const std::uint16_t word = n.len(idx) >= 2 + f.w ? load_le16(s) : 0;
    if (word & T25_SLOT_OVERFLOW) {
      old_pages = load_le_word(s + 2, f.w);
      store_le16(s, static_cast<std::uint16_t>(word & ~T25_SLOT_OVERFLOW));
    }
    if (pl.slot > n.capacity() - (n.free_head() - n.len(idx))) {
      if (word & T25_SLOT_OVERFLOW) store_le16(s, word);
      idx = t25_split(fd, idx, pl.slot, 0, id.length, id.data, settle, leaf_block);
      if (idx < 0) return fail();
      split = true;
    } else if (t25_free_slot(fd, idx, 0, leaf_block) != 0) {
      return fail();
    }
  } else if (n.count() >= T25_MAXLEAF) {
    idx = t25_split(fd, idx, pl.slot, 1, id.length, id.data, settle, leaf_block);
    if (idx < 0) return fail();
    split = true;
  } else {
    for (int i = n.count(); i > idx; --i) {
      n.set_off(i, n.off(i - 1));
      n.set_len(i, n.len(i - 1));
      if (n.len(i) >= 2) {
        unsigned char *s = n.slot(i);
        store_le16(s, static_cast<std::uint16_t>((load_le16(s) & T25_SLOT_FLAGS) | i));
      }
    }
    n.set_off(idx, 0);
    n.set_len(idx, 0);
    n.set_count(n.count() + 1);
  }
  Node leaf(f, leaf_block.buf);
  if (pl.slot > leaf.capacity() - leaf.free_head()) {
    idx = t25_split(fd, idx, pl.slot, 0, id.length, id.data, settle, leaf_block);
    if (idx < 0) return fail();
    split = true;
  }

  // Build the slot at the free head.
  Node l2(f, leaf_block.buf);
  const bool counted = counted_file(fd);
  const int at = l2.free_head();
  unsigned char *p = leaf_block.buf + l2.data_at() + at;
  std::uint16_t hdr = static_cast<std::uint16_t>(idx);
  if (counted) hdr |= T25_SLOT_COUNTED;
  int pos = 2;
  std::int64_t first_page = 0;
  const int npages = static_cast<int>(pl.overflow / f.o_cap);
  if (npages > 0) {
    first_page = take_overflow(fd, npages, id, 0, leaf_block);
    if (first_page == 0) return fail();
    pages_taken.arm();
    hdr |= T25_SLOT_OVERFLOW;
    store_le_word(p + pos, f.w, first_page);
    pos += f.w;
  }
  std::memcpy(p + pos, id.data, static_cast<std::size_t>(id.length));
  pos += id.length;
  p[pos++] = kKeyEnd;
  std::int64_t head = record.length;
  if (npages > 0) head = pl.slot - pos;
  if (head > record.length) head = record.length;
  if (head < 0) head = 0;
  std::memcpy(p + pos, record.data, static_cast<std::size_t>(head));
  pos += static_cast<int>(head);
  const int pad = pl.slot - pos;
  if (pad > 0) {
    t25_pad(p + pl.slot, pad, counted);
    if (counted) hdr |= T25_SLOT_PADDED;
  }
  store_le16(p, hdr);
  l2.set_off(idx, at);
  l2.set_len(idx, pl.slot);
  l2.set_free_head(at + pl.slot);

  // The record's tail into its pages, then the leaf that names them: the
  // leaf's write switches the key from its old record to the new one. A
  // take taken back keeps pages that a slot names (its record is whole); a
  // release whose pages a slot names is taken back only once its pages
  // began to go to the free chain. So the old record's pages go after the
  // leaf's write, their release published before it.
  if (npages > 0 && !fill_pages(fd, first_page, npages, record.data + head, record.length - head)) {
    (void)DBretover(fd, first_page);
    return fail();
  }
  const auto write_leaf = [&] {
    if (!t25_write_node(fd, leaf_block.lastblk, leaf_block.buf)) return false;
    // A split is whole now: stamped before the record's pages are (their
    // record is newer).
    settle.leaf_written();
    return true;
  };
  if (old_pages != 0) {
    // The release finds a B-tree chain's start at a node's link field; its
    // published copy names the leaf that held the old slot.
    unsigned char link[16] = {};
    store_le_word(link + f.w, f.w, old_pages);
    const int r =
        release_overflow(fd, link, id, 0, BlockCursor{leaf_block.buf, old_leaf, 0}, nullptr, write_leaf);
    pages_freed.arm();
    if (r != 0) return fail();
  } else if (!write_leaf()) {
    return fail();
  }
  pages_taken.finish();
  pages_freed.finish();

  // The header's mark that the file was updated since its SQL stamp.
  if (fd->fd_sqltime != 0 && !(fd->fd_sqlflags & FHS_UPDATED)) {
    fd->fd_sqlflags |= FHS_UPDATED;
    write_header_word(fd, FH_SQLFLAGS, fd->fd_sqlflags, DBcurkey, true);
  }

  const std::int64_t latched = keep_leaf_release_path(fd);
  int result = DBR_DONE;
  if (fd->fd_indexes != nullptr) {
    if (!indexed) {
      fd->fd_idxflags |= FHF_INDEX_STALE;
      write_header_word(fd, FH_FLAGS, fd->fd_idxflags, DBcurkey, true);
    } else {
      const STR key = DBcurkey;
      const int r = DBindex_update(fd, id, record, old);
      DBcurkey = key;
      if (r == DBR_REFUSED || r == DBR_LOCKED) {
        DBwsemv(fd, latched);
        return r;
      }
      if (MFcheck(&fd->fd_mf) != 0) {
        warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path, std::strerror(errno));
        result = DBR_BLOCK;
      }
    }
  }
  if (DBqdr_pending)
    velmora::observers::replication().log_write(
        fd->fd_replid, fd->fd_replid, static_cast<int>(replication_txno()), 4, DBqdr_key, DBqdr_data);
  if (result == DBR_DONE) append_update_log(fd);
  release_leaf(fd, latched, DBcurkey, (flags & DBU_KEEPLOCK) != 0, split);
  return result;
}

KQ_EXPORT int DBdelete_t25(fdesc *fd, STR id, STR old, int flags) {
  CriticalSection cs(false);
  OperationEnd operation_end;
  int idx = 0, slotlen = 0, st = 0;
  unsigned char *slot = nullptr;
  bool own = false;
  BlockCursor leaf_block = BlockCursor::for_record(fd);
  const Descent dr =
      descend_for_update(fd, id, DBdelkey, kModeDeleteKeyed, 0, LK_READ, (flags & DBU_NOWAIT) != 0, cs, &idx,
                         &slot, &slotlen, &st, &own, false, leaf_block);
  if (dr == Descent::Locked) return DBR_LOCKED;
  if (dr == Descent::Refused) {
    if (st == T25_FAILED) warning(KQMSG_DESCENT_FAILED, fd->fd_mf.mf_path);
    return DBR_LOCKED;
  }
  T25Path &path = t25path();
  const std::int64_t leaf = path.addr[static_cast<std::size_t>(path.depth)];
  const bool single = Node(NodeFormat::of(fd), leaf_block.buf).count() == 1;
  const bool found = st == T25_FOUND;
  const bool indexed = fd->fd_indexes != nullptr && !(fd->fd_idxflags & FHF_INDEX_OFF);

  // A slot that cannot be taken out is a failed delete, not a deleted
  // record.
  int result = DBR_DONE;
  OwnedStr before;
  if (indexed && found && TX_active == nullptr) {
    if (DBt25getrec(fd, slot, slotlen, &before.s) != 0) {
      DBt25unlatch(fd);
      fatal_error(KQMSG_BEFORE_IMAGE);
    }
    old = before.s;
  }
  if (found && t25_free_slot(fd, idx, 1, leaf_block) != 0) result = DBR_BLOCK;
  if (fd->fd_indexes != nullptr && !indexed && result == DBR_DONE) {
    fd->fd_idxflags |= FHF_INDEX_STALE;
    write_header_word(fd, FH_FLAGS, fd->fd_idxflags, DBdelkey, false);
  }
  keep_leaf_release_path(fd);
  if (indexed && found && result == DBR_DONE) {
    const STR key = DBdelkey;
    DBindex_update(fd, id, STR{0, nullptr}, old);
    DBdelkey = key;
  }
  DBdeleted = found && result == DBR_DONE ? 1 : 0;
  if (DBqdr_del_pending)
    velmora::observers::replication().log_delete(fd->fd_replid, fd->fd_replid,
                                                 static_cast<int>(replication_txno()), 5, DBqdr_del_key);
  if (DBdeleted) append_update_log(fd);
  release_leaf(fd, leaf, DBdelkey, (flags & DBU_KEEPLOCK) != 0, single);
  return result;
}

} // extern "C"
