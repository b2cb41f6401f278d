// Lock release: DBrelease gives back this process's record lock on one
// record ID of an open file (under the group's READ latch, following a
// resized or split file to the group that holds the ID now); DBclrlock and
// its worker DBclrrlocks give back, in one sweep of the shared tables, every
// record and file lock of this process, or those of one file, or those of
// one record ID; clrRUflchn frees the chain of update locks kept for closed
// files; release_held_locks gives back the latches of the held-latch table
// after a fatal error.
#include "lock_tables.h"

#include "../../storage/read_steps.h"

#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"

#include <cstring>

using namespace velmora::lk;

KQ_EXTERN_C_BEGIN
KQ_EXPORT int RLS_ALL = 0;
KQ_EXPORT int DBrelease_type(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXPORT int DBrelease_hashed(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXPORT int DBrelease_t30(fdesc *file, STR id, int *status, fdesc *previous);
KQ_EXPORT int DBclrrlocks(const char *path, uint32_t inode, uint32_t device, int idlen,
                          const unsigned char *id);
KQ_EXPORT void clrRUflchn(void);
KQ_EXTERN_C_END

namespace {

constexpr int kReleaseMode = LK_READ | LK_READL | LK_READU;

// The record ID as the caller named it: every latch and release of one
// DBrelease names the record by it, while the group comes from the ID in
// the file's stored form.
thread_local STR g_release_id{0, nullptr};

// Gives back the READ latch with this process's lock on the ID, checking
// the group block for a resize first. P: a resized file's old descriptor.
int release_latched(fdesc *fd, STR mapped, int *status, fdesc *previous, int64_t group,
                    velmora::CriticalSection &cs) {
  if (previous) DBrsemv(previous, 0, STR{0, nullptr}, LK_READ);
  velmora::storage::point_block_buffer(fd);
  if (DBrblok(fd, group) == -1) {
    DBrsemv(fd, group, g_release_id, kReleaseMode);
    *status = 7;
    return -1;
  }
  if (get_flag(fd, DBbuf, DBF_RESIZED, nullptr) != 1) return DBrsemv(fd, group, g_release_id, kReleaseMode);
  DBrsemv(fd, group, g_release_id, kReleaseMode);
  if (DBresize_follow) return 0;
  fdesc *var = fd;
  if (!velmora::storage::ResizeFollow::allowed() || DBfollowresize(fd, &var, status) != 0) {
    *status = 7;
    return -1;
  }
  cs.leave();
  velmora::storage::ResizeFollow follow;
  return DBrelease_type(var, mapped, status, var != fd ? fd : nullptr);
}

// Whether a record entry holds this process's lock (READU owner, or a
// holder of a READL). A process without a signature owns nothing.
bool entry_is_mine(int r, const unsigned char *e) {
  const int32_t me = my_sig();
  if (me == 0) return false;
  if (u32(e, RL_STATE) & kReadU) return i32(e, RL_OWNER) == me;
  return DBlist_find(record_list(r), static_cast<int>(u32(e, RL_OWNER)), me) == 1;
}

bool id_matches(int r, int i, const RecordId &id) {
  const unsigned char *e = record_entry(r, i);
  if (long_ids()) return i32(e, RL_IDLEN) == id.len && std::memcmp(e + RL_ID, id.bytes, size_t(id.len)) == 0;
  if (std::memcmp(e + RL_DIGEST, id.digest, kDigest) != 0) return false;
  // A B-tree file's long ID: its continuation entries must match too.
  if (continuation_run(r, i) > 0) return DBlongkeyt25c(id.len - 63, id.bytes + 63, r, i + 1) == 1;
  return true;
}

// Removes this process from the file-lock entry i of section s (FS: its
// holder node; other modes: the entry); true when the entry was removed.
bool release_file_entry(int s, int i) {
  unsigned char *sec = _ULFKPTR + size_t(s) * _LFKOFF;
  unsigned char *e = sec + size_t(i) * FL_SIZE;
  auto remove = [&] {
    int last = i;
    for (int k = i + 1; k < _ULFKNUM && u32(sec + size_t(k) * FL_SIZE, FL_INODE) != 0; ++k)
      last = k;
    if (last != i) std::memcpy(e, sec + size_t(last) * FL_SIZE, FL_SIZE);
    std::memset(sec + size_t(last) * FL_SIZE, 0, FL_SIZE);
  };
  const int32_t me = my_sig();
  if (me == 0) return false;
  const uint32_t mode = u32(e, FL_MODE) & LK_FMODE_MASK;
  if (mode != LK_FS) {
    if ((static_cast<uint32_t>(i32(e, FL_OWNER)) & 0x0FFFFFFF) != (static_cast<uint32_t>(me) & 0x0FFFFFFF))
      return false;
    remove();
    return true;
  }
  const uint32_t count = u32(e, FL_MODE) & 0x7FFF;
  const int head = static_cast<int>(u32(e, FL_OWNER));
  unsigned char *list = file_list(s);
  if (count == 0 || DBlist_find(list, head, me) != 1) return false;
  const int nh = DBlist_delete(list, head, me);
  if (nh > 0) {
    put<uint32_t>(e, FL_OWNER, static_cast<uint32_t>(nh));
    put<uint32_t>(e, FL_MODE, LK_FS | (count - 1));
    return false;
  }
  remove();
  return true;
}

} // namespace

extern "C" KQ_EXPORT int DBrelease_hashed(fdesc *fd, STR id, int *status, fdesc *previous) {
  const DBhashfn fn = velmora::storage::hash_routine(fd->fd_type);
  if (fn == nullptr) {
    *status = 7;
    return -1;
  }
  const int64_t group = DBhash(fd, fn(id.length, id.data));
  velmora::CriticalSection cs;
  if (DBrsemp(fd, group, g_release_id, LK_READ, LK_WAIT) != 0) return -1;
  return release_latched(fd, id, status, previous, group, cs);
}

extern "C" KQ_EXPORT int DBrelease_t30(fdesc *fd, STR id, int *status, fdesc *previous) {
  const DBhashfn fn = velmora::storage::t30_hash_routine(fd);
  if (fn == nullptr) {
    *status = 7;
    return -1;
  }
  const uint64_t h = fn(id.length, id.data);
  auto group_of = [&] { return T30hash(fd, static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)); };
  int64_t group = group_of();
  velmora::CriticalSection cs;
  for (;;) {
    if (DBrsemp(fd, group, g_release_id, LK_READ, LK_WAIT) != 0) return -1;
    const int64_t now = group_of();
    if (now == group) break;
    // A split or merge moved the ID while the latch was awaited.
    DBrsemv(fd, group, STR{0, nullptr}, LK_READ);
    cs.leave();
    cs.enter();
    group = now;
  }
  return release_latched(fd, id, status, previous, group, cs);
}

extern "C" KQ_EXPORT int DBrelease_type(fdesc *fd, STR id, int *status, fdesc *previous) {
  return fd->fd_type == 30 ? DBrelease_t30(fd, id, status, previous)
                           : DBrelease_hashed(fd, id, status, previous);
}

extern "C" KQ_EXPORT int DBrelease(fdesc *fd, STR id) {
  if (!fd || !fd->fd_isopen) {
    warning(KQMSG_FILE_NOT_OPEN);
    return -1;
  }
  const STR saved = g_release_id;
  g_release_id = id;
  struct Restore {
    STR saved;
    ~Restore() { g_release_id = saved; }
  } restore{saved};
  // A partitioned file releases in the part that holds the ID.
  if (fd->fd_type == 27) {
    int32_t part = 0;
    if (!velmora::storage::part_number(fd->fd_dfalg, id, &part)) return -4;
    fdesc *p = velmora::storage::part_descriptor(fd, part);
    if (!p) return -8;
    fd = p;
  } else if (fd->fd_partno != 0) {
    int32_t part = 0;
    if (!velmora::storage::part_number(fd->fd_partalg, id, &part) || part != fd->fd_partno) return -8;
  }
  MFul_remove(fd->fd_mf.mf_serial, id);
  STR mapped = id;
  bool copied = false;
  if (NLSon) {
    int status = 0;
    if (!velmora::storage::stored_id(fd, id, &mapped, &status)) return status;
    copied = mapped.data != id.data;
  }
  int rc = -1;
  int status = 0;
  if (fd->fd_type == 1 || fd->fd_type == 19) {
    velmora::CriticalSection cs;
    if (DBrsemp(fd, 1, id, LK_READ, LK_WAIT) == 0) rc = DBrsemv(fd, 1, id, kReleaseMode);
  } else if (fd->fd_type == 25) {
    // Under the READ latch of the record's leaf, which keys its lock.
    rc = velmora::storage::t25_release_lock(fd, mapped, id);
  } else {
    rc = DBrelease_type(fd, mapped, &status, nullptr);
  }
  if (copied) KQfree(mapped.data);
  return rc;
}

extern "C" KQ_EXPORT int DBclrrlocks(const char *path, uint32_t inode, uint32_t device, int idlen,
                                     const unsigned char *idbytes) {
  RecordId id;
  const bool by_id = idbytes != nullptr;
  if (by_id) make_id(id, STR{idlen, const_cast<unsigned char *>(idbytes)});
  for (int r = 0; r < _USEMNUM; ++r) {
    const int S = _FSEMNUM + r;
    if (sem_take(S) != 0) continue;
    unsigned char *list = record_list(r);
    for (int i = 0; i < RUCHUNK;) {
      unsigned char *e = record_entry(r, i);
      if (!entry_used(e)) break;
      const bool match = (long_ids() || i64(e, RL_GROUP) != kContinuationGroup) && entry_is_mine(r, e) &&
                         (!path || (u32(e, RL_INODE) == inode && u32(e, RL_DEV) == device)) &&
                         (!by_id || id_matches(r, i, id));
      if (!match) {
        ++i;
        continue;
      }
      if (!(u32(e, RL_STATE) & kReadU)) {
        const int head = static_cast<int>(u32(e, RL_OWNER));
        const uint32_t count = u32(e, RL_STATE) & 0x7FFF;
        const int nh = DBlist_delete(list, head, my_sig());
        if (nh > 0) {
          put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
          put<uint32_t>(e, RL_STATE, count > 0 ? count - 1 : 0);
          ++i;
          continue;
        }
      }
      remove_record_in_order(r, i); // the next entry moved into slot i
    }
    sem_give(S);
  }
  if (by_id) return 0;
  if (path) {
    fdesc f{};
    f.fd_ino = inode;
    f.fd_dev = device;
    f.fd_mf.mf_path = const_cast<char *>(path);
    DBfsemv(&f);
    return 0;
  }
  for (int s = 0; s < _FSEMNUM; ++s) {
    if (sem_take(s) != 0) continue;
    unsigned char *sec = _ULFKPTR + size_t(s) * _LFKOFF;
    for (int i = 0; i < _ULFKNUM;) {
      if (u32(sec + size_t(i) * FL_SIZE, FL_INODE) == 0) break;
      if (release_file_entry(s, i))
        i = 0; // the last entry moved into slot i: scan again from the front
      else
        ++i;
    }
    sem_give(s);
  }
  return 0;
}

extern "C" KQ_EXPORT void clrRUflchn(void) {
  RUfile *f = RUflchn;
  RUflchn = nullptr;
  while (f) {
    for (RUkey *k = f->rf_keys; k;) {
      RUkey *next = k->rk_next;
      KQfree(k->rk_key);
      KQfree(k);
      k = next;
    }
    RUfile *next = f->rf_next;
    KQfree(f->rf_path);
    KQfree(f);
    f = next;
  }
}

extern "C" KQ_EXPORT int DBclrlock(const char *path, int idlen, const unsigned char *id) {
  if (NET_signature == 0) DBinit();
  velmora::CriticalSection cs;
  uint32_t inode = 0, device = 0;
  if (path) {
    kq_stat_rec st{};
    if (kq_stat(path, &st) != 0) return -1;
    inode = st.st_ino;
    device = st.st_dev;
  } else if (idlen == 0 || !id) {
    while (MFulentry *e = MFulchn) {
      MFulchn = e->ul_next;
      KQfree(e->ul_key);
      KQfree(e);
    }
    RLS_ALL = 1;
    clrRUflchn();
  }
  if (!DBshmseg || _USEMNUM <= 0) return 0;
  return DBclrrlocks(path, inode, device, idlen, id);
}

namespace velmora {
// Gives back, newest first, every latch of the held-latch table: after a
// fatal error the latches of the interrupted operation would otherwise
// stay in the shared tables.
void release_held_locks() {
  while (DBlatchcnt > 0) {
    const int before = DBlatchcnt;
    const DBlatch l = DBlatchtab[before - 1];
    if (l.file) {
      if (l.mode == LK_WRITE)
        DBwsemv(l.file, l.group);
      else
        DBrsemv(l.file, l.group, STR{0, nullptr}, l.mode);
    }
    if (DBlatchcnt == before) lk::latch_remove(before - 1);
  }
}
} // namespace velmora
