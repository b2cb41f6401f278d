// The session's @-variables, in the order of the @-variable table ATdef.
#include "velmora/atvar.h"

extern "C" {
KQ_EXPORT vdesc ATvar[AT_COUNT] = {};
}
