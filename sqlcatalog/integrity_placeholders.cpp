// The SQL layer's row writes and deletes with their triggers, until the
// trigger layer exists: no delete or write trigger runs (the caller deletes
// or writes). Listed in docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int DBcheck_delete_integrity(fdesc *, STR, STR, STR, int) {
  return -1;
}
KQ_EXPORT int DBcheck_write_integrity(fdesc *, STR, STR, STR, int, int, int *) {
  return -1;
}
}
