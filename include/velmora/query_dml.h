/*
 * SQL data changes: the checks the parser's INSERT and UPDATE rules run,
 * the record of one INSERT row, the per-record actions of INSERT, UPDATE
 * and DELETE, and the row writers beneath them with the key generator.
 *
 * Shared contract of the routines here:
 *   - A refusal is a warning with its message number; the routine then
 *     returns -1, 1 or the message number as its line says, and the parser
 *     or the row loop abandons the statement. Nothing is written by a
 *     refused row.
 *   - Keys and records handed in stay the caller's; a counted string handed
 *     back is new (KQmalloc) and the caller frees it.
 *   - The row writers change rows only inside a transaction (the
 *     statement's own or the caller's): the change goes to the transaction
 *     cache and reaches the file when the outermost transaction commits, so
 *     a statement that fails part way leaves the file as it was.
 *   - Checks and triggers see the row in its clear form; the record is
 *     encrypted after them, just before it enters the cache.
 */
#ifndef VELMORA_QUERY_DML_H
#define VELMORA_QUERY_DML_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

/* The source of an INSERT row (BuildInsertRecord, InsertRow). */
#define DML_SOURCE_VALUES 'E'
#define DML_SOURCE_SELECT 'L'
#define DML_SOURCE_SUPPLIED 'O'
#define DML_SOURCE_UPDATE 'U'

/* Kinds of AddAssignment. */
#define DML_SET_VALUE 'V'
#define DML_SET_ASSOC_ROW 'R'
#define DML_SET_DEFAULT 'D'
#define DML_SET_SELF 'E'

/* Write modes of the row writers: replace an existing row, or write a new
 * one. */
#define DML_WRITE_REPLACE 1
#define DML_WRITE_NEW 2

/* Writer statuses (out status): the key exists or a row check refused it,
 * the triggers failed, the referential actions failed, too many fields,
 * the record could not be encrypted. */
#define DML_STATUS_VIEW_REFUSED 1 /* a view's row operation refused it (its own warning) */
#define DML_STATUS_REFUSED (-3)
#define DML_STATUS_TRIGGERS (-4)
#define DML_STATUS_ACTIONS (-5)
#define DML_STATUS_TOO_MANY_FIELDS (-7)
#define DML_STATUS_ENCRYPT (-9)

/* NextAvailableKey: mode 1 gives the empty string when the table has no
 * "&NEXT.AVAILABLE&" record instead of starting at 1. */
#define DML_KEY_NO_DEFAULT 1

KQ_EXTERN_C_BEGIN

/* One SET assignment of an UPDATE: the target column's node and the
 * value's expression (both owned), the kind it was made with, the name as
 * written. The target's column descriptor is target->column (for @ASSOC_ROW
 * its location is LOC_ASSOC_ROW). */
typedef struct dmlassign {
  struct dmlassign *next;
  exprnode *target;
  exprnode *value;
  int32_t kind;
  STR name;         /* owned */
  int16_t not_null; /* the SQL table's column may not be null */
} dmlassign;

/* The parser's checks. */
KQ_EXPORT int AddInsertValue(queryblock *block, exprnode *value);
KQ_EXPORT int CheckInsertSelect(queryblock *block);
KQ_EXPORT int AddAssignment(queryblock *block, colref *ref, exprnode *value, int kind);
KQ_EXPORT int CheckUpdateTarget(queryblock *block);

/* The record of one INSERT row, into the block's new key and record:
 * 0, -1 or a message number. */
KQ_EXPORT int BuildInsertRecord(queryblock *block, int source);
/* A value brought into a column's internal form; *refused is set (and the
 * value returned unchanged) when the conversion rejects it. */
KQ_EXPORT STR InputConvertValue(STR value, STR conversion, int value_count, int type, int *refused);
/* The key cut for a message: at most 60 bytes, the last four "....". */
KQ_EXPORT STR TruncateForMessage(STR key);

/* The row writers of the per-record actions. */
/* DeleteRow and DMLDeleteRow: the new key and record are those of a
 * key-changing UPDATE whose delete half this is (empty for a DELETE). */
KQ_EXPORT int DeleteRow(queryblock *block, tableref *table, STR key, STR record, STR newkey, STR newrec);
KQ_EXPORT int WriteUpdatedRow(queryblock *block, tableref *table, STR oldkey, STR oldrec, STR newkey, STR newrec);

/* Per-record actions: 0, or -1 (1 from UpdateCurrentRow: refused by the
 * column check). DMLRowAction is the dispatcher's entry by statement kind. */
KQ_EXPORT int InsertRow(queryblock *block, int source);
KQ_EXPORT int DeleteCurrentRow(queryblock *block);
KQ_EXPORT int UpdateCurrentRow(queryblock *block);
KQ_EXPORT int DMLRowAction(queryblock *block, int kind);

/* The SQL row writers: 0 written, 1 nothing to write, -1 or a check code
 * on failure (status says why). */
KQ_EXPORT int DMLInsertRow(fdesc *fd, queryblock *block, tableref *table, STR oldkey, STR oldrec, STR key, STR record,
                           int mode, int *status);
KQ_EXPORT int DMLUpdateRow(fdesc *fd, queryblock *block, tableref *table, STR oldkey, STR oldrec, STR key, STR record,
                           int mode, int *status);
KQ_EXPORT int DMLDeleteRow(fdesc *fd, queryblock *block, tableref *table, STR key, STR record, STR newkey,
                           STR newrec, int *status);
KQ_EXPORT STR NextAvailableKey(tableref *table, int mode);
KQ_EXPORT void DMLRememberFile(fdesc *fd);
KQ_EXPORT void DMLCloseFiles(void);

/* Association rows (the rows of an association table, each a value
 * position of the association's fields in a base record). Operations of
 * ApplyAssocRowChange: */
#define DML_ASSOC_DELETE 'D'
#define DML_ASSOC_INSERT 'I'
#define DML_ASSOC_UPDATE 'U'
#define DML_ASSOC_PENDING 'P'
/* Applies one row's change to the pending base record of key (made from
 * record when none is pending yet; for 'I' and 'U' the row's values are
 * the member fields of record) and writes the record: 0 done, 1 refused
 * with a warning, -1 failed. The table's current association row is the
 * row deleted or updated. */
KQ_EXPORT int ApplyAssocRowChange(queryblock *block, tableref *table, STR key, STR record, int operation);
/* The @ASSOC_ROW number the statement gives the row being written (0:
 * none). */
KQ_EXPORT void SetAssocRowNumber(int32_t row);
/* 1 when every association key field of record (every member field when
 * the association has no key) is empty at the value position. */
KQ_EXPORT int KeyFieldsEmpty(tableref *table, STR record, int position);
/* The association key values at a value position (0: the whole fields),
 * numbers canonical, the last key column first, joined by value marks. */
KQ_EXPORT STR BuildAssocKey(tableref *table, STR record, int position);
/* 1 when no value position of other but own carries the association key
 * of values; 0 (warning 950175 when report is set) for a duplicate. */
KQ_EXPORT int CheckAssocKeyUnique(queryblock *block, tableref *table, STR values, STR other, int own, int report);
/* An association row's identity: the record key, a text mark, then its
 * key values joined by text marks (the last first), or the position. */
KQ_EXPORT STR BuildRowIdentity(tableref *table, STR key, STR record, int position);
/* Writes the statement's pending base records of association rows but the
 * one of keep (every one when keep names none) and drops them: 0, or -1
 * when a write failed. */
KQ_EXPORT int FlushUpdateRow(queryblock *block, tableref *table, STR keep);
/* Exchanges the pending-row state with the one the statement header set
 * aside (the table's current association row and depth go with it); with
 * copy set, the table's current row becomes the pending record set aside. */
KQ_EXPORT void SwapParserState(stmthdr *header, tableref *table, int copy);
/* Drops the statement's pending association records. */
KQ_EXPORT void ResetAssocRows(void);
/* 1 when the association row being inserted (the block's new key and
 * record) is new to the statement, 0 when the statement wrote the same row
 * (the same record key, association key values and row) before. */
KQ_EXPORT int RegisterRowKey(queryblock *block);

/* The statement's DML records (SET list, INSERT target), freed with it. */
KQ_EXPORT void DMLReleaseStatement(queryblock *stmt);

KQ_EXTERN_C_END

#endif
