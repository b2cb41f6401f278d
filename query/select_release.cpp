// Closing a select list held by a BASIC value. Select lists come with the
// query layer; until then there is nothing to close.
#include "velmora/export.h"

struct sellist;

extern "C" KQ_EXPORT void SELclose(sellist *) {}
