// The least forms of the engine's later parts that the row loop calls: no
// trigger call is ever in progress.
// docs/placeholders.md says what each still lacks.
#include "row_internal.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int TriggerRowImage(int, STR *, STR *) {
  return -1;
}

} // extern "C"
