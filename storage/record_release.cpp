// The release of one record's lock (DBrelease): this process's record lock
// on one record ID of an open file is given back under the group's READ
// latch, after following a resized or split file to the group that holds
// the ID now. A partitioned file releases in the part that holds the ID; a
// directory file under pseudo-group 1; a B-tree file under the record's leaf
// (t25_release_lock).
#include "group_cache.h"
#include "read_steps.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/remote_files.h"
#include "velmora/held_lock_release.h"
#include "velmora/kqlock.h"
#include "velmora/nlstext.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int DBrelease_type(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXPORT int DBrelease_hashed(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXPORT int DBrelease_t30(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXTERN_C_END

namespace velmora::storage {
namespace {

// The group latch together with any lock of this process on the ID.
constexpr int kReleaseMode = LK_READ | LK_READL | LK_READU;

// The record ID as the caller named it: every latch and release of one
// DBrelease names the record by it, while the group comes from the ID in
// the file's stored form.
thread_local STR g_release_id{0, nullptr};

// Gives back the READ latch with this process's lock on the ID, checking
// the group block for a resize first.
int release_latched(fdesc *fd, STR mapped, int *status, std::int64_t group, ReadLatch &latch,
                    CriticalSection &cs) {
  BlockCursor block = BlockCursor::for_record(fd);
  if (rblok_kept(fd, group, block) == -1) {
    latch.release();
    *status = 7;
    return -1;
  }
  if (get_flag(fd, block.buf, DBF_RESIZED, nullptr) != 1) return latch.release();
  latch.release();
  if (DBresize_follow) return 0;
  fdesc *var = fd;
  if (!ResizeFollow::allowed() || DBfollowresize(fd, &var, status) != 0) {
    *status = 7;
    return -1;
  }
  cs.leave();
  ResizeFollow follow;
  return DBrelease_type(var, mapped, status, var != fd ? fd : nullptr);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBrelease_hashed(fdesc *fd, STR id, int *status, fdesc *previous) {
  CallerLatch caller(previous);
  const DBhashfn fn = hash_routine(fd->fd_type);
  if (fn == nullptr) {
    *status = 7;
    return -1;
  }
  const std::int64_t group = DBhash(fd, fn(id.length, id.data));
  velmora::CriticalSection cs;
  // A lock held under the ID's group is given back there in one request;
  // the group is read under its latch only when none is (the file may have
  // been resized since the lock was taken).
  if (previous == nullptr && DBrsemv_held(fd, group, g_release_id) == 1) return 0;
  if (DBrsemp(fd, group, g_release_id, LK_READ, LK_WAIT) != 0) return -1;
  ReadLatch latch(fd, group, g_release_id, kReleaseMode);
  caller.release();
  return release_latched(fd, id, status, group, latch, cs);
}

KQ_EXPORT int DBrelease_t30(fdesc *fd, STR id, int *status, fdesc *previous) {
  CallerLatch caller(previous);
  const DBhashfn fn = t30_hash_routine(fd);
  if (fn == nullptr) {
    *status = 7;
    return -1;
  }
  const std::uint64_t h = fn(id.length, id.data);
  velmora::CriticalSection cs;
  ReadLatch latch;
  std::int64_t group = 0;
  if (!latch_current_group(fd, h, cs, latch, STR{0, nullptr}, LK_READ, &group, [&](std::int64_t g) {
        return DBrsemp(fd, g, g_release_id, LK_READ, LK_WAIT) == 0;
      }))
    return -1;
  latch.hold(fd, group, g_release_id, kReleaseMode);
  caller.release();
  return release_latched(fd, id, status, group, latch, cs);
}

KQ_EXPORT int DBrelease_type(fdesc *fd, STR id, int *status, fdesc *previous) {
  return fd->fd_type == 30 ? DBrelease_t30(fd, id, status, previous) : DBrelease_hashed(fd, id, status, previous);
}

KQ_EXPORT int DBrelease(fdesc *fd, STR id) {
  if (!fd || !fd->fd_isopen) {
    warning(KQMSG_FILE_NOT_OPEN);
    return -1;
  }
  // A file on another host: its host gives the lock back.
  if (remote_file(fd)) return velmora::remote::ops().netDBrelease(fd, id);
  const STR saved = g_release_id;
  g_release_id = id;
  struct Restore {
    STR saved;
    ~Restore() { g_release_id = saved; }
  } restore{saved};
  // A partitioned file releases in the part that holds the ID.
  if (fd->fd_type == 27) {
    std::int32_t part = 0;
    if (!part_number(fd->fd_dfalg, id, &part)) return -4;
    fdesc *p = part_descriptor(fd, part);
    if (!p) return -8;
    fd = p;
    if (remote_file(fd)) return velmora::remote::ops().netDBrelease(fd, id);
  } else if (fd->fd_partno != 0) {
    std::int32_t part = 0;
    if (!part_number(fd->fd_partalg, id, &part) || part != fd->fd_partno) return -8;
  }
  MFul_remove(fd->fd_mf.mf_serial, id);
  STR mapped = id;
  bool copied = false;
  if (NLSon) {
    int status = 0;
    if (!stored_id(fd, id, &mapped, &status)) return status;
    copied = mapped.data != id.data;
  }
  int rc = -1;
  int status = 0;
  if (fd->fd_type == 1 || fd->fd_type == 19) {
    velmora::CriticalSection cs;
    if (DBrsemp(fd, 1, id, LK_READ, LK_WAIT) == 0) rc = ReadLatch(fd, 1, id, kReleaseMode).release();
  } else if (fd->fd_type == 25) {
    // Under the READ latch of the record's leaf, which keys its lock.
    rc = t25_release_lock(fd, mapped, id);
  } else {
    rc = DBrelease_type(fd, mapped, &status, nullptr);
  }
  if (copied) KQfree(mapped.data);
  return rc;
}
}
