// Stand-in for switching the terminal back to engine mode until the
// terminal layer is built: the engine does not change terminal modes yet,
// so there is nothing to restore.
#include "velmora/export.h"

extern "C" KQ_EXPORT void ttykq(void) {}
