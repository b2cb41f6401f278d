// Routines of the record layers that the header and handle code calls,
// until those layers are built: no update suspension exists yet, so the
// wait returns at once.
#include "storage_internal.h"
#include "velmora/fdesc.h"

extern "C" {

KQ_EXPORT int AK_update = 0;

KQ_EXPORT void DBsuspend(void) {}
}
