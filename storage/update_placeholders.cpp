// A word of the record layers that the header and handle code reads, until
// the index layer that owns it is built: no index update is ever in
// progress.
#include "storage_internal.h"
#include "velmora/fdesc.h"

extern "C" {

KQ_EXPORT int AK_update = 0;
}
