// The process's list of open descriptors and the small routines that change
// a descriptor: the write grant of an SQL table, the record cache's
// release, and the re-pointing of a list node when a layer moves a
// descriptor to other storage.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "velmora/fdesc.h"
#include "velmora/sqlinfo.h"

extern "C" {
KQ_EXPORT DBopennode *DBopenlist = nullptr;
KQ_EXPORT int DBcurop = 0;
// The lock manager's name for the same word: its trace lines and history
// entries show the file operation in progress.
KQ_EXPORT extern int DBop_code __attribute__((alias("DBcurop")));
}

namespace velmora::storage {

DBopennode *openlist_find(const fdesc *fd) {
  for (DBopennode *n = DBopenlist; n != nullptr; n = n->on_next)
    if (n->on_fd == fd) return n;
  return nullptr;
}

void openlist_add(fdesc *fd) {
  if (fd == nullptr || openlist_find(fd) != nullptr) return;
  auto *n = static_cast<DBopennode *>(KQmalloc(sizeof(DBopennode)));
  if (n == nullptr) return;
  n->on_fd = fd;
  n->on_prev = nullptr;
  n->on_next = DBopenlist;
  if (DBopenlist != nullptr) DBopenlist->on_prev = n;
  DBopenlist = n;
}

bool openlist_remove(fdesc *fd) {
  DBopennode *n = openlist_find(fd);
  if (n == nullptr) return false;
  if (n->on_prev != nullptr)
    n->on_prev->on_next = n->on_next;
  else
    DBopenlist = n->on_next;
  if (n->on_next != nullptr) n->on_next->on_prev = n->on_prev;
  KQfree(n);
  return true;
}

int max_key_for(int configured_max, int group_size) {
  return std::min(configured_max, group_size / 2);
}

} // namespace velmora::storage

extern "C" {

KQ_EXPORT int DBset_write(fdesc *fd) {
  const char *path = fd->fd_mf.mf_path;
  int r = path != nullptr ? ::access(path, W_OK) : -1;
  if (r == 0) fd->fd_mf.mf_mode |= MF_WRITE;
  // The table's write and delete rights are granted only with the
  // operating system's write access: a file that may not be written is
  // never made to look writable to the SQL layer.
  if (r == 0 && fd->fd_sqlinfo != nullptr) fd->fd_sqlinfo->si_access |= SQLA_WRITE | SQLA_DELETE;
  return r;
}

KQ_EXPORT void DBclear_reccache(fdesc *fd) {
  reccache_node *n = fd->fd_reccache;
  while (n != nullptr) {
    reccache_node *next = n->rc_next;
    KQfree(n->rc_key);
    KQfree(n->rc_rec);
    KQfree(n);
    n = next;
  }
  fd->fd_reccache = nullptr;
  fd->fd_cacheused = 0;
}

KQ_EXPORT void DBrename_fdesc(fdesc *old_fd, fdesc *new_fd) {
  DBopennode *n = velmora::storage::openlist_find(old_fd);
  if (n != nullptr) n->on_fd = new_fd;
}
}
