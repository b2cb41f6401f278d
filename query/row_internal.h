// What the row loop's files share: the routines of later parts of the
// engine that they call (criteria, isolation reads, sort records, the
// statement layer), whose least forms are in row_loop_placeholders.cpp,
// and the lock-abort bit of the per-process mode word.
#pragma once

#include "velmora/query_block.h"
#include "velmora/select.h"

KQ_EXTERN_C_BEGIN

/* The criteria of a block evaluated for its current rows: 1 true, 0 false
 * (unknown receives 1 when the answer is unknown). */
KQ_EXPORT int EvalCriteria(queryblock *block, prednode *tree, int mode, int a, int b, int *unknown, int c,
                           int d);
/* A row read by key under the statement's isolation level; status bit 0
 * set when the record is missing, low four bits 3 for a lock abort. */
KQ_EXPORT STR DMLReadRow(tableref *table, STR key, int *status, int mode);
/* The isolation locks of a block's current rows: 0 granted, else the
 * refusal (the lock-abort bit set when it was a conflict). */
KQ_EXPORT int DMLRowIsolationLock(queryblock *block, int wait);
/* Builds the current row's sort item and queues it (qinsert). */
KQ_EXPORT int QueueSortItem(queryblock *block);
/* The statement layer: run a prepared statement, fetch its next row (-1
 * at the end) and hand a row to its caller. Weak: null until the layer is
 * linked, when a block fed by a statement has no rows to give. */
KQ_EXPORT int StmtExecute(sqlstmt *stmt) __attribute__((weak));
KQ_EXPORT int StmtFetch(sqlstmt *stmt) __attribute__((weak));
KQ_EXPORT int StmtDeliverRow(queryblock *block) __attribute__((weak));

KQ_EXTERN_C_END

namespace velmora::query {
// The lock-abort bit of the per-process mode word.
bool lock_aborted();
void set_lock_aborted(bool on);
// Whether the optimizer trace of the no-wait scan is on, and its lines.
extern int trace_optimscan;
void trace_line(const char *format, int value);
} // namespace velmora::query
