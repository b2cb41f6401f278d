// The index layer's routines as the optimizer calls them, in their least
// form until the index access paths are built beside this folder's
// planning: no index serves a condition, so every table is read by its own
// path and a sort or grouping runs as it was compiled (docs/placeholders.md).
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_optimizer.h"

extern "C" {

// Mode 0 plans: no index condition is used, so REQUIRE.INDEX cannot be met.
KQ_EXPORT __attribute__((weak)) int ApplyIndexPredicates(queryblock *, tableref *table, int mode) {
  if (table == nullptr || table->outer || mode != 0) return 0;
  if (table->require_index == 1) {
    warning(KQMSG_REQUIRE_INDEX_UNMET);
    return -1;
  }
  return 0;
}

KQ_EXPORT __attribute__((weak)) int SortByIndex(void) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) void GroupByIndex(void) {}

} // extern "C"
