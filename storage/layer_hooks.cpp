// The file layer's steps of a session's start and end
// (include/velmora/layer_hooks.h): its start-up, and at the end the group
// scan still open and every open file. Also where a dynamic file's records
// lie, which the lock manager's record probe and lock move ask, and the
// release of a BASIC value that holds a file, and the conversions' file
// access.
#include "velmora/layer_hooks.h"
#include "velmora/runtime_hooks.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/overflow.h"
#include "velmora/vdesc.h"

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

// The group a dynamic file's record hash maps to now (linear hashing).
int64_t group_of_hash(fdesc *fd, uint64_t hash) {
  return T30hash(fd, static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32));
}

// A record ID's hash by the routine of the file's hash type (item 1 of its
// information block); false when the descriptor carries no information
// block or its hash type names no routine.
bool hash_of_id(fdesc *fd, STR id, uint64_t *hash) {
  if (fd->fd_t30info == nullptr) return false;
  const int64_t hash_type = get_t30info(fd, fd->fd_t30info, 1, nullptr);
  const DBhashfn routine = velmora::storage::hash_routine(static_cast<int>(hash_type));
  if (routine == nullptr) return false;
  *hash = routine(id.length, id.data);
  return true;
}

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  velmora::lk::install_dynamic_groups({group_of_hash, hash_of_id});
  install(Step::Files, [](const kqconfig_rec *) { return DBinit(), 0; });
  install(Step::GroupScan, end_group_scan);
  install(Step::OpenFiles, close_open_files);
  // A file value closes its file, which it frees unless a select list
  // still reads it.
  // The conversions' file access (TRANS, dictionary references).
  install(velmora::hooks::FileAccess{DBopenfile, DBkeyfile, DBopen, DBread, DBclose, [] { return &VOC; }});
  velmora::hooks::install_value_release(VD_FILE, [](vdesc *v) {
    auto *f = static_cast<fdesc *>(v->w0.obj);
    if (f == nullptr) return;
    if (velmora::fdesc_open_flag(f)) DBclose(f);
    if (!velmora::fdesc_hand_over(f)) {
      KQfree(f);
      v->w0.obj = nullptr;
    }
  });
  return true;
}();

} // namespace
