// Reading a record under a record lock (DBReadLock) and the process's chain
// of the record locks it took that way (MFulchn).
//
// The record lock is requested together with the group latch, in one
// request to the lock manager, so nothing can lock or change the record
// between the test and the read; the latch is released before the call
// returns and the record lock kept, whether or not the record exists, so
// that a later write of the record happens under it. Hashed and dynamic
// files lock under their group, directory files under pseudo-group 1,
// B-tree files under the record's leaf (btree_locked_read.cpp).
//
// A caller that needs only the read's status (is the record there, and
// locked) uses DBReadLock_status: the same lock and the same status, the
// record not copied out of a hashed or dynamic group.
#include <cstring>

#include "group_cache.h"
#include "read_steps.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/dirfile.h"
#include "velmora/encryption.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/locked_read_status.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/print_context.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT STR DBReadLock_key = {0, nullptr};
KQ_EXPORT int lockwait_limit = 3600;

// Services of layers present only when linked in.
}

namespace velmora::storage {
namespace {

constexpr int kStatUpdateRead = 1, kStatSharedRead = 15, kStatUpdateConflict = 10, kStatSharedConflict = 16;

STR remote_read(fdesc *fd, STR id, int *status, int kinds, int wait) {
  if (velmora::remote::ops().netDBReadLock != nullptr) return velmora::remote::ops().netDBReadLock(fd, id, status, kinds, wait);
  *status = 7;
  return STR{0, nullptr};
}

// The part number the partitioning algorithm gives an ID: 0 with status 21
// when it gives no whole number.
int part_of(void *algorithm, STR id, int *status) {
  *status = 21;
  std::int32_t whole = 0;
  if (algorithm == nullptr || !part_number(algorithm, id, &whole)) return 0;
  return whole;
}

MFulentry *find_entry(int serial, STR id) {
  for (MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
    if (e->ul_file == serial && STRdiff(STR{e->ul_keylen, e->ul_key}, id) == 0) return e;
  return nullptr;
}

void count_conflict(fdesc *fd, int kinds) {
  if (!(kinds & LK_KIND_MASK)) return;
  count_file_stat(fd, (kinds & LK_KIND_MASK) == LK_READL ? kStatSharedConflict : kStatUpdateConflict);
}

void add_watch(int kinds, int *status) {
  if ((kinds & LK_KIND_MASK) == LK_READU && watchlock) *status += 8;
}

STR read_hashed(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd, bool copy);
STR read_t30(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd, bool copy);

// A found item whose record continues in overflow buffers.
bool large_item(const fdesc *fd, const unsigned char *item) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  return (item_flags(item, l) & flag_bit(DBF_LARGE)) && load_le32(item + l.word4) != 0;
}

// Steps shared by the hashed and dynamic workers once the latch and the
// lock are granted on group. An error gives both back; a read that went
// through gives back the latch and keeps the lock.
STR read_locked(fdesc *fd, STR id, int *status, int kinds, int wait, std::int64_t group, ReadLatch &latch,
                CriticalSection &cs, bool copy) {
  STR rec = STR{0, nullptr};
  GroupCursor cur;
  cur.block = BlockCursor::for_record(fd);
  // The group is searched in its kept block itself; further blocks of the
  // group go to the file's block buffer.
  cur.further = cur.block.buf;
  if (rblok_kept_view(fd, group, cur.block) == -1) {
    *status = 7;
  } else if (get_flag(fd, cur.block.buf, DBF_RESIZED, nullptr) == 1) {
    latch.release();
    fdesc *var = fd;
    if (!ResizeFollow::allowed() || DBfollowresize(fd, &var, status) != 0) {
      *status = 7;
    } else {
      cs.leave();
      ResizeFollow follow;
      MFul_remove(fd->fd_mf.mf_serial, DBReadLock_key);
      fdesc *old = var != fd ? fd : nullptr;
      return var->fd_type == 30 ? read_t30(var, id, status, kinds, wait, old, copy)
                                : read_hashed(var, id, status, kinds, wait, old, copy);
    }
  } else {
    unsigned char *item = search_group(fd, id.length, id.data, 0, status, cur);
    // A status-only read leaves a record within its item where it is; a
    // large one is still copied, as its buffers may fail to read.
    const bool fetch = item != nullptr && item != DB_GROUP_BROKEN && (copy || large_item(fd, item));
    if (item == DB_GROUP_BROKEN || (fetch && copy_record(fd, item, cur, &rec) != 0)) {
      *status = 7;
    } else if (latch.release_latch() != 0) {
      KQfree(rec.data);
      rec = STR{0, nullptr};
      *status = 3;
    } else {
      add_watch(kinds, status);
    }
  }
  latch.release();
  cs.leave();
  DBcurop = 0;
  if (!copy) {
    KQfree(rec.data);
    rec = STR{0, nullptr};
  }
  return rec;
}

int lock_flags(int wait) {
  return wait ? LK_WAIT : 0;
}

STR read_hashed(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd, bool copy) {
  CallerLatch caller(old_fd);
  const DBhashfn fn = hash_routine(fd->fd_type);
  if (fn == nullptr) {
    *status = 7;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  CriticalSection cs;
  const std::int64_t group = hashed_offset(fd, fn(id.length, id.data));
  const int mode = kinds & (LK_LATCH_MASK | LK_KIND_MASK);
  if (DBrsemp(fd, group, DBReadLock_key, mode, lock_flags(wait)) != 0) {
    count_conflict(fd, kinds);
    *status = 3;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  ReadLatch latch(fd, group, DBReadLock_key, mode);
  caller.release();
  return read_locked(fd, id, status, kinds, wait, group, latch, cs, copy);
}

STR read_t30(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd, bool copy) {
  CallerLatch caller(old_fd);
  std::uint64_t h = 0;
  if (!t30_read_hash(fd, id, status, &h)) return STR{0, nullptr};
  const int mode = kinds & (LK_LATCH_MASK | LK_KIND_MASK);
  CriticalSection cs;
  ReadLatch latch;
  std::int64_t group = 0;
  if (!latch_current_group(fd, h, cs, latch, DBReadLock_key, mode, &group, [&](std::int64_t g) {
        return DBrsemp(fd, g, DBReadLock_key, mode, lock_flags(wait)) == 0;
      })) {
    count_conflict(fd, kinds);
    *status = 3;
    DBcurop = 0;
    return STR{0, nullptr};
  }
  caller.release();
  return read_locked(fd, id, status, kinds, wait, group, latch, cs, copy);
}

// The locked read; without copy only the status tells whether the record
// is there.
STR locked_read(fdesc *fd, STR id, int *status, int kinds, int wait, bool copy) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  DBcurop = 8;
  DBReadLock_key = id;
  struct CuropReset {
    ~CuropReset() { DBcurop = 0; }
  } curop_reset;
  STR rec = STR{0, nullptr};
  // Remote and partitioned files.
  if (remote_file(fd)) return remote_read(fd, id, status, kinds, wait);
  if (fd->fd_type == 27) {
    const int n = part_of(fd->fd_dfalg, id, status);
    if (n == 0) return rec;
    fdesc *part = nullptr;
    for (int i = 0; i < fd->fd_nparts && fd->fd_parts != nullptr; ++i)
      if (fd->fd_parts[i].fp_partno == n) part = fd->fd_parts[i].fp_fd;
    if (part == nullptr) {
      *status = 37;
      return rec;
    }
    fd = part;
    if (remote_file(fd)) return remote_read(fd, id, status, kinds, wait);
  }
  // A part file opened on its own takes only the IDs of its part.
  if (fd->fd_partno != 0 && fd->fd_partalg != nullptr) {
    const int n = part_of(fd->fd_partalg, id, status);
    if (n == 0) return rec;
    if (n != fd->fd_partno) {
      *status = 37;
      return rec;
    }
  }
  // The descriptor and the record ID are checked.
  *status = 3;
  if (const int refused = DBpreupd(fd, id, DBP_READ); refused != 0 || bad_record_id(id)) {
    *status = refused != 0 ? refused : -1;
  } else {
    // Counted as a shared or update-locked read.
    if (kinds & LK_KIND_MASK)
      count_file_stat(fd, (kinds & LK_KIND_MASK) == LK_READL ? kStatSharedRead : kStatUpdateRead);
    // The process's lock chain, or the transaction cache.
    bool pushed = false;
    bool served_by_tx = false;
    if (TX_active == nullptr) {
      if (find_entry(fd->fd_mf.mf_serial, id) == nullptr) {
        MFul_push(fd, id, kinds & LK_KIND_MASK);
        pushed = true;
      }
    } else {
      int served = 0;
      STR r =
          velmora::observers::transaction_cache().read(fd, id.length, id.data, status, kinds, &served, wait);
      if (served) {
        rec = r;
        served_by_tx = true;
      } else {
        KQfree(r.data);
      }
    }
    if (!served_by_tx) {
      // The ID in the file's stored form.
      const bool dir = fd->fd_type == 1 || fd->fd_type == 19;
      STR use = id;
      bool mapped = false;
      bool failed = false;
      if (NLSon && !dir && fd->fd_mapout != nullptr) {
        mapped = stored_id(fd, id, &use, status);
        failed = !mapped;
      }
      if (!failed) {
        // The read by file type.
        if (dir) {
          rec = DBReadLock_dir(fd, use, status, kinds, wait);
        } else if (fd->fd_type == 30) {
          rec = read_t30(fd, use, status, kinds, wait, nullptr, copy);
        } else if (fd->fd_type >= 2 && fd->fd_type <= 18) {
          rec = read_hashed(fd, use, status, kinds, wait, nullptr, copy);
        } else if (fd->fd_type == 25) {
          rec = DBReadLock_t25(fd, use, status, kinds, wait);
          // A refused B-tree lock leaves no entry on the chain.
          if (pushed && *status == 3) MFul_remove(fd->fd_mf.mf_serial, id);
        } else {
          *status = 7;
        }
        // The record to internal form.
        if (!dir && NLSon && rec.length > 0 && fd->fd_mapin != nullptr)
          rec = map_record_internal(fd, rec, status);
        // A transaction keeps the before-image of an update-locked record.
        if ((kinds & LK_KIND_MASK) == LK_READU && !(*status & 2) && !(*status & 4) && TX_active != nullptr)
          velmora::observers::transaction_cache().before(fd, use, rec, status);
      }
      if (mapped) KQfree(use.data);
      // A read that took no lock (refused, not waited for, unusable, or an
      // id that cannot be mapped) leaves no entry in the chain.
      if (pushed && (failed || (*status & 6) != 0)) MFul_remove(fd->fd_mf.mf_serial, id);
    }
  }
  // Decryption.
  if (velmora::observers::encryption().decrypt(fd, &rec, 1) < 0) {
    KQfree(rec.data);
    *status = 256;
    return STR{0, nullptr};
  }
  return rec;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT STR DBReadLock(fdesc *fd, STR id, int *status, int kinds, int wait) {
  return locked_read(fd, id, status, kinds, wait, true);
}

KQ_EXPORT int DBReadLock_status(fdesc *fd, STR id, int kinds, int wait) {
  int status = 0;
  // The record's bytes count where they are decrypted or mapped, or where
  // a transaction or another file may serve it: read whole there.
  const bool whole = remote_file(fd) || fd->fd_type == 27 || fd->fd_encdesc != nullptr || TX_active != nullptr ||
                     (NLSon && fd->fd_mapin != nullptr);
  STR rec = locked_read(fd, id, &status, kinds, wait, whole);
  KQfree(rec.data);
  return status;
}

KQ_EXPORT STR DBReadLock_bygroup(fdesc *fd, STR id, int *status, int kinds, int wait) {
  return fd->fd_type == 30 ? DBReadLock_t30(fd, id, status, kinds, wait, nullptr)
                           : DBReadLock_hashed(fd, id, status, kinds, wait, nullptr);
}

KQ_EXPORT STR DBReadLock_hashed(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd) {
  return read_hashed(fd, id, status, kinds, wait, old_fd, true);
}

KQ_EXPORT STR DBReadLock_t30(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd) {
  return read_t30(fd, id, status, kinds, wait, old_fd, true);
}

KQ_EXPORT STR DBReadLock_dir(fdesc *fd, STR id, int *status, int kinds, int wait) {
  CriticalSection cs;
  const int mode = kinds & (LK_LATCH_MASK | LK_KIND_MASK);
  STR rec = STR{0, nullptr};
  if (DBrsemp(fd, 1, DBReadLock_key, mode, lock_flags(wait)) != 0) {
    *status = 3;
  } else {
    ReadLatch latch(fd, 1, DBReadLock_key, mode);
    DBread_dirfile(fd, id, status, &rec);
    if (*status == 0 || *status == 1) {
      if (latch.release_latch() != 0) {
        KQfree(rec.data);
        rec = STR{0, nullptr};
        *status = 3;
      } else {
        add_watch(kinds, status);
      }
    }
  }
  DBcurop = 0;
  return rec;
}
}
