// The session's @-variables and the release of named COMMON. The values
// live here until the BASIC run machine brings its @-variable table; no
// named COMMON block exists before it either.
#include "velmora/atvar.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) vdesc ATvar[AT_COUNT] = {};
}

namespace velmora {
// Releases every variable of every named COMMON block.
__attribute__((weak)) void named_common_release_all() {}
} // namespace velmora
