// Routines of later file-layer units that the write and delete call: the
// dynamic file's split and merge (the triggers only count them as due),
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
std::function<int(fdesc *)> &split_stand_in() {
  static std::function<int(fdesc *)> f;
  return f;
}
long &splits_due() {
  static long n = 0;
  return n;
}
long &merges_due() {
  static long n = 0;
  return n;
}
} // namespace velmora::storage

extern "C" {

KQ_EXPORT int DBsplit30(fdesc *fd) {
  ++velmora::storage::splits_due();
  if (auto &f = velmora::storage::split_stand_in()) return f(fd);
  return 0;
}
KQ_EXPORT int DBmerget30(fdesc *) {
  ++velmora::storage::merges_due();
  return 0;
}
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
