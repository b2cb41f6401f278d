/*
 * Grouping, set functions, DISTINCT and sorted output of SQL queries.
 *
 * The parser's actions check a grouped query while it is read (each check
 * returns 1 when the query is acceptable, 0 after its warning, which the
 * parser turns into a failed statement) and record the GROUP BY keys. At
 * run time the per-record dispatcher feeds each qualifying row into the
 * group sort (or, when the rows arrive in group order, straight into
 * GroupBreak), and the row loop finishes the grouping at its end: the
 * group rows are built from the set functions' results, filtered by HAVING
 * and handed on (to the report writer, the statement layer, an enclosing
 * sub-query, the SQL per-record action, or a second sort when ORDER BY
 * asks for another order). DISTINCT drops repeated rows through
 * BuildSortKey.
 *
 * Shared contract: texts handed in are borrowed; a counted string
 * returned is the caller's to free unless said otherwise. Set-function
 * modes are those of EvalExpr: 0 evaluate and accumulate the current row,
 * 1 give the final results, 2 reset the accumulators.
 */
#ifndef VELMORA_QUERY_SQL_GROUPING_H
#define VELMORA_QUERY_SQL_GROUPING_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

/* Result-list flags of a query block (its result_list word). */
#define GROUP_HAS_GROUP_BY 0x1 /* the block has GROUP BY */
#define GROUP_SORT_OPEN 0x2    /* the group sort is open */
#define GROUP_IN_ORDER 0x4     /* the rows arrive in group order */
#define GROUP_NO_ROW_YET 0x8   /* in that mode no row has arrived yet */

/* Checks made while parsing. */
KQ_EXPORT int AddGroupKey(queryblock *block, colref *item);
KQ_EXPORT int CheckSetFunctionMix(queryblock *block);
KQ_EXPORT int CheckOutputGrouped(queryblock *block);
KQ_EXPORT int CheckGroupedColumns(exprnode *expression);
KQ_EXPORT int CheckGroupedItem(queryblock *block, exprnode *node, int flag);
KQ_EXPORT int FindGroupKey(queryblock *block, exprnode *node, int link);
KQ_EXPORT int CheckOrderByGrouped(queryblock *block);
/* 0 when the two dictionary items define the same value, else non-zero. */
KQ_EXPORT int CompareDictItems(STR a, STR b);
/* The node's table name, a dot and the name (owned by the caller). */
KQ_EXPORT STR QualifiedColumnName(exprnode *node, STR name);
KQ_EXPORT void WarnColumn(int message, exprnode *node, STR name);

/* Run-time routines. */
KQ_EXPORT void StartGroupSort(queryblock *block);
KQ_EXPORT int GroupBreak(queryblock *block, int final_call);
KQ_EXPORT int EmitGroupRow(queryblock *block, int regroup, int32_t *positions, int reset);
KQ_EXPORT int EmitLastGroup(queryblock *block);
KQ_EXPORT STR BuildGroupRow(queryblock *block);
KQ_EXPORT void RunSetFunctions(queryblock *block, int mode);
KQ_EXPORT void AccumulateSetFunctions(queryblock *block, exprnode *expression, int mode);
KQ_EXPORT void AccumulateHaving(prednode *predicate, int mode, queryblock *block);
/* counts[0] set functions, counts[1] table columns ('F'), counts[2] other
 * leaves. */
KQ_EXPORT void CountSetFunctions(exprnode *expression, int32_t counts[3]);
KQ_EXPORT int NeedsRegroupSort(queryblock *block, int32_t *positions);
KQ_EXPORT void OrderPositions(queryblock *block, int32_t *positions);
KQ_EXPORT int FindOutputColumn(queryblock *block, outcol *item);
KQ_EXPORT void SortInsertKeyed(STR row, const int32_t *positions);
KQ_EXPORT int SortGroupedRows(queryblock *block);
KQ_EXPORT void SortInsertByKeys(sqlstmt *stmt);
KQ_EXPORT int RunSortedRows(queryblock *block);
/* True when the row's DISTINCT key (the given row's fields, or without a
 * row the output columns' values) was not in the block's DISTINCT tree. */
KQ_EXPORT int BuildSortKey(queryblock *block, const STR *row);
/* The key text of a numeric value (borrowed: held by the statement header
 * until the next call). */
KQ_EXPORT STR NumericSortKey(STR value);
KQ_EXPORT int NeedsInputConversion(exprnode *expression);
KQ_EXPORT void EndGrouping(queryblock *block);
KQ_EXPORT void FreeBlockSelects(queryblock *block, struct sellist *list);

/* The dispatcher's step for a row of a grouped block (into the group
 * sort, or through GroupBreak in group order, or into the single group's
 * accumulators), and the row loop's end of a grouped block: 0 or the
 * first non-zero hand-over result. */
KQ_EXPORT int GroupDispatchRow(queryblock *block);
KQ_EXPORT int GroupFinish(queryblock *block);
/* The block's grouping state and HAVING tree released (with the block). */
KQ_EXPORT void FreeGroupState(queryblock *block);

KQ_EXTERN_C_END

#endif
