// The least forms of grouping and DISTINCT while their own code is being
// built: no control break is run, and every row counts as new.
// docs/placeholders.md says what each still lacks.
#include "sql_grouping.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int GroupBreak(queryblock *, int) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) void RunSetFunctions(queryblock *, int) {}

KQ_EXPORT __attribute__((weak)) int SortGroupedRows(queryblock *) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) int BuildSortKey(queryblock *, STR *) {
  return 1;
}

} // extern "C"
