// What the row loop's files share: the routines of other parts of the
// engine that they call (criteria, isolation reads, sort records, the
// statement layer; the trigger call's rows come from velmora/sql_triggers.h),
// and the lock-abort bit of the per-process mode word.
#pragma once

#include <cstddef>

#include "velmora/query_block.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_triggers.h"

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
/* The statement layer's hand-over of a row to the statement whose
 * compiled statement this is (row empty: built from the output columns). */
KQ_EXPORT int StmtDeliverRow(queryblock *compiled, STR row);

KQ_EXTERN_C_END

namespace velmora::query {
// The lock-abort bit of the per-process mode word.
bool lock_aborted();
void set_lock_aborted(bool on);
// Whether the optimizer trace of the no-wait scan is on, and its lines.
extern int trace_optimscan;
void trace_line(const char *format, int value);

// The current row of a reference (row_fetch.cpp): free_row drops the
// owned record; own_key makes key the reference's owned current key;
// own_record makes a copy of record its owned current record; read_row
// reads the current key under the isolation level (0 a row, 1 missing,
// -1 a lock abort); end_of_path gives the null row of an outer join (0),
// else the end (-1).
void free_row(tableref *t);
void own_key(tableref *t, STR key);
void own_record(tableref *t, STR record);
// ReadWorkListLine with the line buffer's size kept in *room (0: not
// known, then asked of the allocator), so a reused buffer needs no query.
int read_work_line(sellist *list, STR *line, int32_t *room, STR *id, int64_t *position, int copy);
int read_row(tableref *t);
int end_of_path(tableref *t);

// The access paths of row_paths.cpp; each answers as GetNextRow does (0 a
// row, -1 the end or a lock abort, -8 a stop) and is told whether this is
// the source's first fetch.
int inquire_step(queryblock *block, rowsource *src, bool first);
int inquire_retry(queryblock *block, rowsource *src);
int primary_row_step(queryblock *block, rowsource *src, bool first);
int trigger_row_step(rowsource *src, int path, bool first);
int key_values_step(queryblock *block, rowsource *src, bool first);
int index_join_step(queryblock *block, rowsource *src, bool first);
int generated_key_step(queryblock *block, rowsource *src, bool first);
int merge_primary_step(queryblock *block, rowsource *src, bool first);
int merge_secondary_step(queryblock *block, rowsource *src, bool first);
// Frees the records a sort/merge work list keeps beside its lines; the
// row of owner (the side's table reference), when one is lent from them,
// is dropped with them.
void free_merge_records(mergecursor *c, tableref *owner = nullptr);

// Loads one record-list row held in memory (the n bytes a list holds for
// it, without the separator), a row of kept_record_list_row's form when
// kept is true: each table's row taken from the record it carries, or read
// by key where none was carried, as ReadListRow reads it; *missing as
// ReadListRow sets it.
void load_list_row(queryblock *block, const unsigned char *row, std::size_t n, bool kept, int *missing);

} // namespace velmora::query
