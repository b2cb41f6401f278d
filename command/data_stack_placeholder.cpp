// The DATA stack belongs to the terminal input; until it is built, emptying
// it has nothing to empty.
#include "velmora/export.h"

extern "C" KQ_EXPORT __attribute__((weak)) void DATAclear(void) {}
