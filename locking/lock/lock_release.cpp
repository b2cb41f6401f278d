// Lock release: DBclrlock and its worker DBclrrlocks give back, in one
// sweep of the shared tables, every record and file lock of this process,
// or those of one file, or those of one record ID; clrRUflchn frees the
// chain of update locks kept for closed files; release_held_locks gives
// back the latches of the held-latch table after a fatal error. The release
// of one record's lock (DBrelease) is the file layer's (storage/).
#include "lock_tables.h"

#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"
#include "velmora/remote_locks.h"
#include "velmora/service.h"

#include <cstring>

using namespace velmora::lk;

KQ_EXTERN_C_BEGIN
KQ_EXPORT int RLS_ALL = 0;
KQ_EXPORT int DBclrrlocks(const char *path, uint32_t inode, uint32_t device, int idlen,
                          const unsigned char *id);
KQ_EXPORT void clrRUflchn(void);
KQ_EXTERN_C_END

namespace {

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
  if (std::memcmp(e + RL_DIGEST, id.digest(), kDigest) != 0) return false;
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
  // A file on another host: its host gives back this process's locks.
  if (path && velmora::lock::remote_locks_on()) {
    const int connection = velmora::lock::remote_locks().connection(path);
    if (connection > 0)
      return velmora::lock::remote_locks().operation(8, nullptr, connection, nullptr, 0, 0, path, idlen, id);
  }
  // Every lock: the hosts this process is connected to first.
  const int remote =
      !path && velmora::lock::remote_locks_on() ? velmora::lock::remote_locks().clear_all() : 0;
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
  if (!DBshmseg || _USEMNUM <= 0) return remote;
  const int local = DBclrrlocks(path, inode, device, idlen, id);
  return remote != 0 ? remote : local;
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
