// The least form of the report writer's break specification that the
// query-language sentences call, until the report writer is built
// (docs/placeholders.md).
#include "query_internal.h"
#include "velmora/query_parser.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int AddBreakSpec(outcol *column, int, STR, int) {
  if (column != nullptr) ++Curstmt->header->break_levels;
  return 0;
}

} // extern "C"
