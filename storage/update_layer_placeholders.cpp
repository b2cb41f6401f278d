// A routine of a later file-layer unit that the write and delete call:
// secondary-index maintenance (no file has indexes yet). Listed in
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
}
