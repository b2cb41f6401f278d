// The session's @-variables. The values live here until the BASIC run
// machine brings its @-variable table.
#include "velmora/atvar.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) vdesc ATvar[AT_COUNT] = {};
}
