// The least form of the trigger layer's row images that the row loop
// calls: no trigger call is ever in progress.
// docs/placeholders.md says what it still lacks.
#include "row_internal.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int TriggerRowImage(int, STR *, STR *) {
  return -1;
}

} // extern "C"
