// Routines of the record layers that the header and handle code calls,
// until those layers are built: no descriptor can be opened by path yet, so a
// reopen in place fails (a replaced file is then refused, never followed).
#include "storage_internal.h"
#include "velmora/fdesc.h"

extern "C" {

KQ_EXPORT int AK_update = 0;

KQ_EXPORT int DBreopen(fdesc *, int *status, int) {
  if (status != nullptr) *status = -1;
  return 0;
}
}
