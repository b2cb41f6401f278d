// Routines of later file-layer units that the write and delete call:
// secondary-index maintenance (no file has indexes yet), and the B-tree
// writer and deleter (such files are refused). Listed in
// docs/placeholders.md.
#include "velmora/dbwrite.h"
#include "velmora/errors.h"

namespace velmora::storage {
std::function<int(fdesc *, STR, STR, STR)> &index_update_stand_in() {
  static std::function<int(fdesc *, STR, STR, STR)> f;
  return f;
}
} // namespace velmora::storage

extern "C" {

KQ_EXPORT int DBindex_update(fdesc *fd, STR id, STR rec, STR old) {
  if (auto &f = velmora::storage::index_update_stand_in()) return f(fd, id, rec, old);
  return 0;
}
KQ_EXPORT int DBwrite_t25(fdesc *, STR, STR, STR, int, int *) {
  return 1;
}
KQ_EXPORT int DBdelete_t25(fdesc *, STR, STR, int) {
  return 1;
}
}
