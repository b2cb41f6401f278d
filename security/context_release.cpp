// Freeing a security context held by a BASIC value; contexts come with the
// security layer.
#include "velmora/export.h"

extern "C" KQ_EXPORT void freeSctx(void *) {}
