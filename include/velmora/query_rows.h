/*
 * The query engine's row loop and what feeds it: the row sources of a
 * compiled block (file scans, select lists, explicit ids, key lists, typed
 * ids, work lists, the null row of an outer join), the per-record dispatch
 * by statement kind, the lock-conflict retry of a group, the COUNT and
 * SELECT short cuts, the record-list reader and the record-count statistic.
 *
 * Shared contract: every routine works on the block it is given and the
 * table references hanging on it; results are 0 for success, -1 for the
 * end of the rows or a failure already reported, -8 at the end of a group
 * of a stopping scan, and otherwise a message number. A lock conflict met
 * by a scan that does not wait reaches the loop through the lock-abort bit
 * (PPS_MODE_LOCK_ABORT) of the per-process mode word.
 */
#ifndef VELMORA_QUERY_ROWS_H
#define VELMORA_QUERY_ROWS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/query_block.h"
#include "velmora/select.h"

/* Row-source states. */
#define RS_NOT_STARTED 0
#define RS_FETCHING 1
#define RS_RETRY 8 /* read the held group (or the current row) again */

/* Bits of a scanned file's fd_replflags that the row loop keeps. The
 * group-stop, no-wait, quiet and restart bits are the scan's own
 * (dbscan.h). */
#define FDR_SAVEDSTOP 0x100u      /* the group-stop bit saved while the no-wait scan runs */
#define FDR_GROUPHELD 0x200u      /* the group latch was dropped, its position kept (FDR_SCANRESTART) */
#define FDR_GROUPOWNER 0x10000u   /* this file's group is the unit of the retry */
#define FDR_LOCKABORTED 0x20000u  /* a lock conflict aborted this file's scan */
#define FDR_ISOPENDING 0x80000u   /* isolation record locks to demote when the group is given up */
#define FDR_UPDATELOCKS 0x100000u /* the isolation level reads with update locks */
#define FDR_ISOLATION 0x200000u   /* rows read from this file take isolation record locks */

/* The search options of SEARCH and ESEARCH (stmthdr search_flags). */
#define SEARCH_ON 0x1u        /* the statement searches its records for strings */
#define SEARCH_ALL 0x2u       /* every string must occur */
#define SEARCH_NO 0x4u        /* keep the records in which none occurs */
#define SEARCH_POSITIONS 0x8u /* list the value positions of each occurrence */
#define SEARCH_PRINT 0x10u    /* print each id kept */
#define SEARCH_NO_LIST 0x20u  /* make no list */

/* Sort-mode bits of a block (its grouping word). */
#define SORT_MODE_OPEN 0x1    /* the block's sort is open */
#define SORT_MODE_GROUP 0x2   /* the block groups its rows */

/* Record lists: the header's mark and version. */
#define RECLIST_MARK 0xFFFFu
#define RECLIST_VERSION 1u

KQ_EXTERN_C_BEGIN

/* One side of a sort/merge join (a table reference's merge_cursor, paths
 * 'P' and 'M'): its work list of lines "join value, field mark, record
 * id" in join-value order, the position the next pass starts from, the
 * current line (its join value; owned) and whether it holds a row, and
 * the compare routine of the join column (its justification); a null
 * compare orders the values byte by byte. records holds the records the
 * list was made from, by line position, when they may stand for a read
 * again by id (null otherwise; owned by the row paths). line_room is
 * the number of bytes the line's buffer holds (0: not known). */
typedef struct mergecursor {
  struct sellist *work;
  int64_t start;
  STR line;
  int16_t has_row;
  int32_t line_room;
  int (*compare)(STR, STR, int);
  int16_t just;
  void *records;
} mergecursor;

/* Row fetch. */
KQ_EXPORT int NextQualifiedRow(queryblock *block, rowsource *source);
KQ_EXPORT int GetNextRow(queryblock *block, rowsource *source);
KQ_EXPORT int MakeNullRow(tableref *table);
KQ_EXPORT int ReadWorkListLine(sellist *list, STR *line, STR *id, int64_t *position, int copy);

/* Per-record dispatch. */
KQ_EXPORT int RecordDispatch(queryblock *block, sellist *list);
KQ_EXPORT void AccumulateTotals(queryblock *block);
KQ_EXPORT int SearchRecord(STR id, STR record, sellist *list);
KQ_EXPORT int ComputeWhenFlags(queryblock *block);
KQ_EXPORT int RecordChecksum(queryblock *block);
KQ_EXPORT int32_t ChecksumString(int32_t length, const unsigned char *bytes, int32_t *bits);

/* The row loop. */
KQ_EXPORT int cursor_qengine(queryblock *block, int flags);
KQ_EXPORT int onegroup(queryblock *block, int mode);
KQ_EXPORT int GroupMode(queryblock *block);
KQ_EXPORT void EndStatementScans(queryblock *block);
KQ_EXPORT void EndScans(tableref *tables);
KQ_EXPORT void EndTableScan(tableref *table);
KQ_EXPORT void ReleaseReadLocks(void);

/* The short cuts and record lists. */
KQ_EXPORT int CountRecords(void);
KQ_EXPORT int SelectToList(queryblock *block, tableref *table);
KQ_EXPORT int RewindSelect(sellist *list);
KQ_EXPORT int ListReadHeader(sellist *list);
KQ_EXPORT int32_t ListRead(int n, unsigned char *destination);
KQ_EXPORT STR ReadListRow(queryblock *block, int raw, sellist *list, int *missing);
KQ_EXPORT int ReportRecordList(queryblock *block);

/* The record-count statistic. */
KQ_EXPORT void StoreRecordCount(struct fdesc *fd, int64_t count);

/* Per-process state of the row loop. */
KQ_EXPORT extern int RunGroupMode;
KQ_EXPORT extern int CursorGroupMode;
KQ_EXPORT extern int GroupReplayPending;
KQ_EXPORT extern int GroupStopCopy;
/* SET SQL OPTIMSCAN: the retry of a conflicting group (on by default). */
KQ_EXPORT extern int OptimScan;

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::query {
// The record-list header of a block's table list (its table-list
// signature) and one row record of the current rows of its tables (its
// row signature, without the sort's tail); false, after warning, when a
// row does not fit its length fields.
std::string record_list_header(const queryblock *block);
bool record_list_row(const queryblock *block, std::string &out);
// A record-list row that also carries the current record of each table
// read whole (not a view's row nor a partitioned file's): after each key a
// byte, 1 when the record follows as a big-endian 32-bit length and its
// bytes, else 0. Its reader loads each table's row from the list, or reads
// the record by key where none was carried, as ReadListRow does; *missing
// as ReadListRow sets it.
bool kept_record_list_row(const queryblock *block, std::string &out);
void read_kept_list_row(queryblock *block, sellist *list, int *missing);
// The statement driver's short cuts: true when COUNT or SELECT was
// answered (StmtRecordCount holds the count).
bool run_short_cut(queryblock *stmt);
// The access path a table reference is read by: the letter the optimizer
// chose, else a select list ('S'), explicit ids ('E') or the file ('F').
int access_path(const tableref *t);
// Frees what the row sources of a block hold (scan handles, current rows).
void release_row_state(queryblock *block);
} // namespace velmora::query
#endif

#endif
