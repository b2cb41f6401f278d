// The least form of the grammar's check of set functions mixed with plain
// columns, until the compiling actions land (docs/placeholders.md).
#include "velmora/query_parser.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int CheckSetFunctionMix(queryblock *) {
  return 1;
}

} // extern "C"
