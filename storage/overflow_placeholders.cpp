// Stand-ins for the release of overflow buffers until space allocation
// exists: freeing a large record's item leaves its data buffers where
// they are (off the free chain, so nothing reuses them while the item's
// old words still name them). Listed in docs/placeholders.md.
#include "velmora/dbitem.h"

extern "C" {

KQ_EXPORT int DBrelover(fdesc *, unsigned char *, STR, int64_t) {
  return 0;
}

KQ_EXPORT int Post_DBrelover(fdesc *) {
  return 0;
}
}
