// The SQL layer's referential checks around writes and deletes, until the
// catalog's integrity code exists: nothing refers to anything, so every
// check passes, no locks are taken and no delete or write trigger runs (the
// caller deletes or writes). Listed in docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int DBcheck_refer(fdesc *, STR, STR, int, int) {
  return 0;
}
KQ_EXPORT int DBcheck_referenced(fdesc *, STR, STR, STR, STR, int, int) {
  return 0;
}
KQ_EXPORT void DBrelease_ri_locks(void) {}
KQ_EXPORT int DBcheck_delete_integrity(fdesc *, STR, STR, STR, int) {
  return -1;
}
KQ_EXPORT int DBcheck_write_integrity(fdesc *, STR, STR, STR, int, int, int *) {
  return -1;
}
}
