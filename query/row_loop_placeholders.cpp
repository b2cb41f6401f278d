// The least forms of the engine's later parts that the row loop calls:
// rows are read by key without isolation locks.
// docs/placeholders.md says what each still lacks.
#include "row_internal.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) STR DMLReadRow(tableref *table, STR key, int *status, int) {
  return DBread(table->fd, key, status);
}

KQ_EXPORT __attribute__((weak)) int DMLRowIsolationLock(queryblock *, int) {
  return 0;
}

} // extern "C"
