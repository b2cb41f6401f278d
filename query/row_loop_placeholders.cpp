// The least forms of the engine's later parts that the row loop calls:
// rows are read by key without isolation locks, no trigger call is ever
// in progress, and no sub-query is answered ahead of its block.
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

KQ_EXPORT __attribute__((weak)) int TriggerRowImage(int, STR *, STR *) {
  return -1;
}

KQ_EXPORT __attribute__((weak)) int FoldUncorrelatedSubquery(queryblock *) {
  return 0;
}

} // extern "C"
