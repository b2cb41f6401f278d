/*
 * The routines the two halves of the query engine call in each other: the
 * compiler and driver on one side, the row loop's dispatch, isolation
 * locking, sort records and the report writer on the other. Each goes by
 * the name of the code that defines it; docs/decisions.md maps the names
 * the calling side once used (statement transaction, sort record, unique
 * switch) onto these.
 *
 * Results: 0 success; -1 a failure already reported; other values are
 * message numbers unless a routine says otherwise.
 */
#ifndef VELMORA_QUERY_ENGINE_H
#define VELMORA_QUERY_ENGINE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/query_block.h"
#include "velmora/select.h"

KQ_EXTERN_C_BEGIN

/* Optimizes a compiled statement: 0, -1 on failure, -2 when there is
 * nothing to run. */
KQ_EXPORT int QueryOptimize(queryblock *stmt);
/* The row loop: 0, -1, -8 at the end of a group, or a message number. */
KQ_EXPORT int qengine(queryblock *stmt);
/* Prepares every block of a statement before its top block runs: 0, -1
 * after a warning, or 950051 when a statement-layer EXPLAIN was abandoned. */
KQ_EXPORT int PrepareQueryBlocks(queryblock *block);
/* Saves select list 0 under name through SAVE.LIST: 0, or -1 when the
 * verb failed. */
KQ_EXPORT int SaveResultList(queryblock *stmt, STR name);

/* The statement's own transaction: begins it when the statement needs one
 * (fatal when it cannot), and commits (commit 1) or rolls it back (0): the
 * commit's or rollback's result, 0 when the statement began none. */
KQ_EXPORT int DMLBeginStatementTx(queryblock *stmt);
KQ_EXPORT int DMLEndStatementTx(queryblock *stmt, int commit);

/* The report writer: the break and total lines at a level, and one
 * selected row of a report. */
KQ_EXPORT void ReportFormat(int level, void *break_node);
KQ_EXPORT int ReportRow(queryblock *block, STR prefix);
/* The report writer's row set-up for a writer that writes a whole record
 * itself (the TOXML writer), the steps ReportRow takes before it lays a row
 * out: the DISTINCT test of an SQL row, @NV, @NS and @NI, the columns'
 * values, and per value position the WHEN selection, the cells, the break
 * test and the totals. The number of value positions the record shows; 0
 * when it writes nothing. */
KQ_EXPORT int32_t ReportRowSetup(queryblock *block, STR row);
/* The record's value of an output column as the row set-up evaluated it
 * (borrowed until the next row; empty for a column the report lacks). */
KQ_EXPORT STR ReportColumnValue(queryblock *block, const outcol *column);
/* After a record was written: the report's line counter raised by the value
 * positions written (query-language statements only). */
KQ_EXPORT void ReportRowWritten(queryblock *block, int32_t positions);
/* The current record of an item listing (LIST.ITEM, SORT.ITEM) printed: 0. */
KQ_EXPORT int ReportItem(queryblock *block);

/* The sort's unique switch (SAVING UNIQUE, SELECT DISTINCT ... TO SLIST) is
 * the sorter's sortunique (select.h). */

KQ_EXTERN_C_END

#endif
