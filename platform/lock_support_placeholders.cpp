// Stand-ins for the critical-section counter and fatal_error until the
// signal emulation and the error layers provide them: Icritical is a plain
// per-process counter, and fatal_error unwinds with the code as its number.
#include "velmora/errors.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int Icritical = 0;

KQ_EXPORT __attribute__((noreturn)) void fatal_error(int code) {
  throw velmora::FatalError(code);
}
KQ_EXTERN_C_END
