// The BSCAN statement's scans: one caller-state B-tree scan per scanned
// file (the file itself, or one of its secondary indexes), kept in a
// process list until the file is closed. The key and record returned are
// copies the caller owns. Switching direction returns the key returned last
// once more before going on the other way.

#include <cstring>

#include "btree_internal.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/errors.h"
#include "velmora/idxdesc.h"
#include "velmora/mf.h"
#include "velmora/remote_files.h"

namespace velmora::storage {
namespace {

constexpr int kFlagBuilt = 1;

struct SavedScans {
  bscanent *head = nullptr;
  bscanent *current = nullptr;
};
SavedScans &saved() {
  static SavedScans s;
  return s;
}

void unlink(bscanent *e) {
  SavedScans &l = saved();
  if (e->bs_prev != nullptr)
    e->bs_prev->bs_next = e->bs_next;
  else
    l.head = e->bs_next;
  if (e->bs_next != nullptr) e->bs_next->bs_prev = e->bs_prev;
  if (l.current == e) l.current = nullptr;
}

STR copy_of(STR s) {
  STR out{s.length, static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(s.length) + 1))};
  if (s.length > 0) std::memcpy(out.data, s.data, static_cast<std::size_t>(s.length));
  return out;
}

bool same_name(const idxdesc *ix, STR name) {
  return ix->ix_namelen == name.length &&
         std::memcmp(ix->ix_name, name.data, static_cast<std::size_t>(name.length)) == 0;
}

} // namespace

void end_saved_scans(fdesc *fd) {
  SavedScans &l = saved();
  for (bscanent *e = l.head; e != nullptr;) {
    bscanent *next = e->bs_next;
    if (e->bs_serial == fd->fd_mf.mf_serial) {
      STR k{0, nullptr}, r{0, nullptr};
      DBscant25(reinterpret_cast<fdesc *>(static_cast<std::intptr_t>(-1)), &k, &r, T25SCAN_CALLER, 1, fd, e);
      unlink(e);
      KQfree(e);
    }
    e = next;
  }
  fd->fd_t25scan = 0;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int32_t bscan(fdesc *fd, STR index, STR start, STR *key, STR *record, STR direction, int flags) {
  if (fd == nullptr || fd->fd_isopen == 0) {
    warning(KQMSG_FILE_NOT_OPEN);
    return -1;
  }
  // A file on another host is scanned there.
  if (velmora::remote::on() && fd->fd_mf.mf_remote) {
    const int connection = velmora::remote::ops().netfile(fd->fd_mf.mf_path);
    fd->fd_mf.mf_conn = static_cast<std::uint16_t>(connection > 0 ? connection : 0);
    if (connection > 0) return velmora::remote::ops().netDBreadbscan(fd, index, start, key, record, direction, flags);
  }
  // The direction.
  int dir;
  if (direction.length == 0 || (direction.length == 1 && direction.data[0] == 'A'))
    dir = 0;
  else if (direction.length == 1 && direction.data[0] == 'D')
    dir = 1;
  else
    return BSCAN_BAD_DIRECTION;
  // The descriptor scanned: the file, or the index named.
  fdesc *scanned = fd;
  if (flags & BSCAN_INDEX) {
    if (fd->fd_indexes == nullptr) return BSCAN_NOT_BTREE;
    if (fd->fd_type == FT_PARTITIONED) return BSCAN_PARTITIONED;
    idxdesc *ix = fd->fd_indexes;
    while (ix != nullptr && !same_name(ix, index))
      ix = ix->ix_next;
    if (ix == nullptr) return BSCAN_NO_INDEX;
    if (ix->ix_flags[kFlagBuilt] == 'N') return BSCAN_NOT_BUILT;
    scanned = &ix->ix_fd;
  } else if (fd->fd_type != FT_BTREE) {
    return BSCAN_NOT_BTREE;
  }
  // The scan's entry in the process list.
  SavedScans &l = saved();
  bscanent *e = l.head;
  while (e != nullptr && e->bs_serial != scanned->fd_mf.mf_serial)
    e = e->bs_next;
  if (e == nullptr) {
    e = static_cast<bscanent *>(KQcalloc(1, sizeof(bscanent)));
    e->bs_serial = scanned->fd_mf.mf_serial;
    e->bs_pos = T25SCAN_UNSTARTED;
    e->bs_dir = dir;
    e->bs_nodebuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
    e->bs_ovbuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
    e->bs_next = l.head;
    if (l.head != nullptr) l.head->bs_prev = e;
    l.head = e;
    scanned->fd_t25scan = 1;
  }
  l.current = e;
  if (flags & BSCAN_RESTART) {
    e->bs_pos = T25SCAN_UNSTARTED;
    e->bs_dir = dir;
  }
  int mode = T25SCAN_CALLER | (start.length > 0 ? T25SCAN_ATKEY : 0) | (dir == 1 ? T25SCAN_BACKWARD : 0);
  const bool started = e->bs_pos != T25SCAN_UNSTARTED && e->bs_pos != T25SCAN_ENDED;
  // A change of direction steps back over the key returned last, so that
  // it comes once more.
  if (dir != e->bs_dir && started) {
    e->bs_pos += dir == 1 ? -1 : 1;
    e->bs_dir = dir;
  }
  if (MFcheck(&scanned->fd_mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY, scanned->fd_mf.mf_path);
    return -1;
  }
  // A scan ended by its file's close starts again with fresh buffers.
  if (e->bs_nodebuf == nullptr) e->bs_nodebuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
  if (e->bs_ovbuf == nullptr) e->bs_ovbuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
  STR k{0, nullptr}, r{0, nullptr};
  const int keys_only = (flags & BSCAN_RECORD) ? 0 : 1;
  int result;
  if (started && start.length == 0) {
    result = DBscant25(nullptr, &k, &r, mode, keys_only, scanned, e);
  } else {
    if (start.length > 0) k = start;
    if (e->bs_pos == T25SCAN_ENDED) e->bs_pos = T25SCAN_UNSTARTED;
    result = DBscant25(scanned, &k, &r, mode, keys_only, scanned, e);
  }
  if (result == -1) return BSCAN_FAILED;
  *key = copy_of(k);
  if (flags & BSCAN_RECORD) *record = copy_of(r);
  return result;
}
}
