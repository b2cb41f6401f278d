// Placeholder of the network layer's end of process: until remote files
// exist there are no connections to close.
#include "velmora/export.h"

extern "C" KQ_EXPORT __attribute__((weak)) void kqn_close_all(void) {}
