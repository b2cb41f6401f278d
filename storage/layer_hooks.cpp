// The file layer's steps of a session's start and end
// (include/velmora/layer_hooks.h): its start-up, and at the end the group
// scan still open and every open file.
#include "velmora/layer_hooks.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/fdesc.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_storage = 0;
}

namespace {

using velmora::hooks::Step;

int end_group_scan(const kqconfig_rec *) {
  if (SHd_global.sh_fd != nullptr) DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, &SHd_global);
  return 0;
}

// Closes every descriptor of the open list that is this process's alone;
// the others only leave the list.
int close_open_files(const kqconfig_rec *) {
  while (DBopenlist) {
    DBopennode *node = DBopenlist;
    fdesc *fd = node->on_fd;
    if (fd && fd->fd_opencount == 1 && (fd->fd_magic >> 16) == 0xACEF) {
      DBclose(fd);
      if (DBopenlist == node) velmora::storage::openlist_remove(fd);
    } else {
      velmora::storage::openlist_remove(fd);
    }
  }
  return 0;
}

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  install(Step::Files, [](const kqconfig_rec *) { return DBinit(), 0; });
  install(Step::GroupScan, end_group_scan);
  install(Step::OpenFiles, close_open_files);
  return true;
}();

} // namespace
