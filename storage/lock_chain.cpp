// The process's chain of update-locked records (MFulchn) and the release
// of one record lock: what the locked read adds to, and the write, the
// delete, the close and the resize follow-up take from.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "storage_internal.h"
#include "update_common.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/print_context.h"

extern "C" {
KQ_EXPORT MFulentry *MFulchn = nullptr;
// The lock manager's release of one record lock, when it is linked in.
int DBrelease(fdesc *fd, STR key) __attribute__((weak));
}

namespace velmora::storage {

// The record lock of key on a hashed or dynamic file is keyed by the
// key's group; releases it (shared or update) when the lock manager's own
// release routine is not linked in.
void release_record_lock(fdesc *fd, int len, const unsigned char *key) {
  STR k{len, const_cast<unsigned char *>(key)};
  if (DBrelease != nullptr) {
    DBrelease(fd, k);
    return;
  }
  std::int64_t group = 1;
  if (fd->fd_type == FT_DYNAMIC) {
    const DBhashfn fn =
        fd->fd_t30info != nullptr
            ? hash_routine(static_cast<int>(get_t30info(fd, fd->fd_t30info, T30_HASHTYPE, nullptr)))
            : nullptr;
    if (fn == nullptr) return;
    const std::uint64_t h = fn(len, key);
    group = T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
    DBrsemv(fd, group, k, LK_READU | LK_READL);
    // A split or merge in another process may be moving the lock between
    // the group the key had and the one it has now: the lock is also looked
    // for in the groups the key maps to one split before or after.
    const std::int64_t B = get_t30info(fd, fd->fd_t30info, T30_BASE, nullptr);
    const std::int64_t M = get_t30info(fd, fd->fd_t30info, T30_MODULUS, nullptr);
    const std::int64_t G = fd->fd_grpsize;
    const std::uint64_t low = h & 0x7FFFFFFFu;
    std::int64_t tried[4] = {group, -1, -1, -1};
    int n = 1;
    for (const std::int64_t m : {B / 2, B, 2 * B}) {
      if (m <= 0) continue;
      const std::int64_t g = static_cast<std::int64_t>(low % static_cast<std::uint64_t>(m));
      const std::int64_t at = fd->fd_datastart + g * G;
      if (g > M || std::find(std::begin(tried), std::end(tried), at) != std::end(tried)) continue;
      DBrsemv(fd, at, k, LK_READU | LK_READL);
      tried[n++] = at;
    }
    return;
  } else if (fd->fd_type != FT_DIRECTORY && fd->fd_type != FT_DIRECTORY_OS) {
    const DBhashfn fn = hash_routine(fd->fd_type);
    if (fn == nullptr) return;
    group = DBhash(fd, fn(len, key));
  }
  DBrsemv(fd, group, k, LK_READU | LK_READL);
}

namespace {
// Entries taken off the chain are kept, key buffer and all, for the next
// locked reads: a write that takes and gives back a few locks a row then
// makes no allocation for them. They stay reachable until the process
// ends, as the chain's own entries do.
constexpr int kSpareEntries = 8;
struct SpareEntries {
  MFulentry *first = nullptr;
  int count = 0;
};
SpareEntries &spare_entries() {
  static constinit SpareEntries spares;
  return spares;
}

MFulentry *take_entry(int keylen) {
  const std::size_t need = keylen > 0 ? static_cast<std::size_t>(keylen) : 1;
  SpareEntries &spares = spare_entries();
  if (MFulentry *e = spares.first) {
    spares.first = e->ul_next;
    --spares.count;
    if (velmora::block_capacity(e->ul_key) < need) {
      KQfree(e->ul_key);
      e->ul_key = static_cast<unsigned char *>(KQmalloc(need));
    }
    return e;
  }
  auto *e = static_cast<MFulentry *>(KQmalloc(sizeof(MFulentry)));
  e->ul_key = static_cast<unsigned char *>(KQmalloc(need));
  return e;
}

void give_entry(MFulentry *e) {
  SpareEntries &spares = spare_entries();
  if (spares.count >= kSpareEntries) {
    KQfree(e->ul_key);
    KQfree(e);
    return;
  }
  e->ul_next = spares.first;
  spares.first = e;
  ++spares.count;
}
} // namespace

void forget_chained_lock(fdesc *fd, STR id) {
  MFul_remove(fd->fd_mf.mf_serial, id);
  if (fd->fd_resized != nullptr) MFul_remove(fd->fd_resized->fd_mf.mf_serial, id);
}

} // namespace velmora::storage

extern "C" {

KQ_EXPORT void MFul_push(const fdesc *fd, STR id, int kind) {
  MFulentry *e = velmora::storage::take_entry(id.length);
  unsigned char *key = e->ul_key;
  std::memset(e, 0, sizeof *e);
  e->ul_key = key;
  e->ul_file = fd->fd_mf.mf_serial;
  e->ul_level = EXElevel;
  e->ul_ino = fd->fd_ino;
  e->ul_dev = fd->fd_dev;
  e->ul_keylen = id.length;
  if (id.length > 0) std::memcpy(e->ul_key, id.data, static_cast<std::size_t>(id.length));
  e->ul_kind = kind;
  e->ul_next = MFulchn;
  MFulchn = e;
}

KQ_EXPORT VELMORA_HOT void MFul_remove(int serial, STR id) {
  for (MFulentry **link = &MFulchn; *link != nullptr; link = &(*link)->ul_next) {
    MFulentry *e = *link;
    if (e->ul_file == serial && STRdiff(STR{e->ul_keylen, e->ul_key}, id) == 0) {
      *link = e->ul_next;
      velmora::storage::give_entry(e);
      return;
    }
  }
}

KQ_EXPORT void MFul_repoint(int serial, fdesc *fd) {
  for (MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
    if (e->ul_file == serial) {
      e->ul_file = fd->fd_mf.mf_serial;
      e->ul_ino = fd->fd_ino;
    }
}
}
