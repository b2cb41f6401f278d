// The least forms of the compiler's and engine's later parts that the
// statement driver calls. docs/placeholders.md says what each still lacks.
#include "query_internal.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"

extern "C" {

KQ_EXPORT __attribute__((weak)) int FlushUpdateRow(queryblock *, tableref *, STR) {
  return 0;
}

KQ_EXPORT __attribute__((weak)) void SwapParserState(stmthdr *, tableref *, int) {}

} // extern "C"
