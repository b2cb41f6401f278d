// Following a file that was resized while it was open (DBfollowresize).
// The resize tool leaves the resize flag on the old file's groups and, when
// it moved the file, the new path in the header's resize-path field. A
// reader that meets the flag reopens the file: in place when the
// descriptor has one user and no group scan, otherwise through a follow-up
// descriptor attached to the old one, which a later read takes over once
// the descriptor has one user again.
#include <cstring>
#include <string>
#include <vector>

#include "read_steps.h"
#include "storage_internal.h"
#include "update_common.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"

extern "C" void DBclose(fdesc *fd);

namespace velmora::storage {
namespace {

char *dup_c(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

fdesc *new_descriptor() {
  auto *d = static_cast<fdesc *>(KQmalloc(sizeof(fdesc)));
  std::memset(d, 0, sizeof *d);
  return d;
}

std::string without_data30(std::string p) {
  const std::string suffix = "/DATA.30";
  if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
    p.resize(p.size() - suffix.size());
  return p;
}

// Closes a descriptor so that the process keeps its record locks on the
// file (the close obeys DBresize_follow); what the close leaves open is
// released here.
void close_for_follow(fdesc *fd) {
  DBresize_follow = 1;
  DBclose(fd);
  DBresize_follow = 0;
  if (fd->fd_isopen) release_opened(fd);
}

// Forgets a follow-up descriptor whose open failed: it holds nothing, and
// left attached it would be read through and never freed (a failed open
// leaves its use count at 1, so the close would keep it).
void drop_follow_up(fdesc *fd) {
  KQfree(fd->fd_resized);
  fd->fd_resized = nullptr;
}

} // namespace

// Follows a resized file for an update (reopened in place, or through the
// follow-up descriptor, whose header read latch the repeated update gives
// back once it holds its own group latch) and repeats the update there.
int follow_resize(fdesc *fd, STR id, int mode, const std::function<int(fdesc *, fdesc *)> &again) {
  fdesc *var = fd;
  int st = 0;
  if (!ResizeFollow::allowed() || DBfollowresize(fd, &var, &st) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path);
    return -1;
  }
  fdesc *old_fd = var != fd ? fd : nullptr;
  const int pre = DBpreupd(var, id, mode);
  if (pre != 0) {
    if (old_fd != nullptr) DBrsemv(old_fd, 0, nulstr, LK_READ);
    return pre;
  }
  ResizeFollow follow;
  return again(var, old_fd);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" KQ_EXPORT int DBfollowresize(fdesc *fd, fdesc **variable, int *status) {
  CriticalSection cs;
  const auto f94 = header_field(fd->fd_layout, FH_RESIZE_PATH);
  if (!f94 || !f94->present()) {
    cs.leave();
    fatal(KQMSG_HEADER_FIELD, 94);
    *status = 7;
    return 1;
  }
  if (DBrsemp(fd, 0, nulstr, LK_READ, LK_WAIT) != 0) {
    cs.leave();
    *status = 7;
    return 1;
  }
  bool latched = true;
  auto unlatch = [&] {
    if (latched) DBrsemv(fd, 0, nulstr, LK_READ);
    latched = false;
  };
  // The resize path, NUL-terminated within its field.
  unsigned char hdr[FH_SIZE] = {};
  if (mf_pread(&fd->fd_mf, 0, hdr, FH_SIZE) <= 0) {
    unlatch();
    mwarning(KQMSG_HANDLE_NOT_READY);
    *status = 7;
    return 1;
  }
  const char *field = reinterpret_cast<const char *>(hdr + f94->offset);
  const std::string resize_path(field, strnlen(field, static_cast<std::size_t>(f94->size)));
  const bool scan = (fd->fd_replflags & FDR_GROUPSCAN) != 0;

  if (fd->fd_resized == nullptr) {
    fdesc *target;
    char *path;
    if (resize_path.empty()) {
      // Resized where it lies: reopen the same path.
      const int serial = fd->fd_mf.mf_serial;
      target = (fd->fd_opencount > 1 || scan) ? (fd->fd_resized = new_descriptor()) : fd;
      std::string p = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
      if (fd->fd_type == 30) p = without_data30(p);
      path = dup_c(p);
      if (target == fd) {
        unlatch();
        close_for_follow(fd);
      }
      cs.leave();
      int st = 0;
      if (!DBopen(target, path, &st, DBO_KEEP_MANAGED)) {
        KQfree(path);
        if (target != fd) {
          unlatch();
          drop_follow_up(fd);
        }
        mwarning(KQMSG_HANDLE_NOT_READY);
        *status = 7;
        return 1;
      }
      *variable = target;
      MFul_repoint(serial, target);
    } else {
      // Moved: open the new path through a follow-up descriptor.
      fd->fd_resized = new_descriptor();
      path = dup_c(resize_path);
      int st = 0;
      if (!DBopen(fd->fd_resized, path, &st, DBO_KEEP_MANAGED)) {
        KQfree(path);
        drop_follow_up(fd);
        unlatch();
        cs.leave();
        mwarning(KQMSG_HANDLE_NOT_READY);
        *status = 7;
        return 1;
      }
      *variable = fd->fd_resized;
      cs.leave();
    }
  } else if (fd->fd_opencount == 1 && !scan && resize_path.empty()) {
    // Take the follow-up over into the caller's descriptor.
    const int serial = fd->fd_mf.mf_serial;
    unlatch();
    fdesc *follow = fd->fd_resized;
    fd->fd_resized = nullptr;
    std::string p = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
    if (fd->fd_type == 30 && follow->fd_type != 30) p = without_data30(p);
    if (follow->fd_type == 30 && fd->fd_type != 30) p += "/DATA.30";
    KQfree(follow->fd_mf.mf_path);
    follow->fd_mf.mf_path = dup_c(p);
    close_for_follow(fd);
    std::memcpy(fd, follow, sizeof *fd);
    DBrename_fdesc(follow, fd);
    MFreplace(&follow->fd_mf, &fd->fd_mf);
    KQfree(follow);
    MFul_repoint(serial, fd);
    cs.leave();
  } else {
    *variable = fd->fd_resized;
    cs.leave();
  }
  if (DBpreupd(*variable, STR{0, nullptr}, DBP_READ) != 0) {
    // The old descriptor's header latch is not left behind when the read
    // cannot go on through the follow-up.
    if (*variable != fd) unlatch();
    *status = 7;
    DBcurop = 0;
    return 1;
  }
  return 0;
}
