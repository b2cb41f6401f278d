// Closing a sequential file held by a BASIC value. Sequential files come
// with the BASIC statements; until then closing has nothing to do.
#include "velmora/vdesc.h"

struct seqdesc;

extern "C" KQ_EXPORT void SEQclose(seqdesc *) {}
