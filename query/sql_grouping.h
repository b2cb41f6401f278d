// Grouping, set functions, DISTINCT and sorted output of SQL queries: the
// routines the statement layer's execution and fetch call.
#pragma once

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN
/* The control break of a grouped block: 0, or the first non-zero result
 * of handing a group's row on. */
KQ_EXPORT int GroupBreak(queryblock *block, int final_group);
/* The set functions of a block: mode 0 accumulate the current row, 1 give
 * the final results, 2 reset. */
KQ_EXPORT void RunSetFunctions(queryblock *block, int mode);
/* The grouped rows sorted again for ORDER BY and handed on: 0, or the
 * first non-zero hand-over result. */
KQ_EXPORT int SortGroupedRows(queryblock *block);
/* Whether a row's DISTINCT key is new to the block (row null: the output
 * columns' values); non-zero when new. */
KQ_EXPORT int BuildSortKey(queryblock *block, STR *row);
KQ_EXTERN_C_END
