/* The SQL statement layer: one statement of a client (a cursor of the local
 * cursor table) prepared, bound, declared, closed and freed, each with its
 * own engine context, so that several statements and the session's own
 * sentence interleave in one process.
 *
 * Shared contract of the routines below: a null statement is answered 0;
 * a refusal gives its warning and returns -2 (-1 where a prepare found no
 * verb or a DDL statement failed); every call puts the caller's compiled
 * statement, query block, statement-layer statement, output list and sort
 * back on every way out, a fatal error included, and then passes that
 * error on. */
#ifndef VELMORA_SQL_STATEMENT_H
#define VELMORA_SQL_STATEMENT_H

#include <stdint.h>

#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

/* The statement-layer statement whose compiled statement is current; null
 * while the session's own sentence runs. */
KQ_EXPORT extern sqlstmt *CurSqlStmt;

/* Prepares text (verb empty: its first word looked up in the VOC) into the
 * statement, which must be in state 'I'. *call_kind becomes 1 for CALL, 2
 * for a query, 3 for a modification and stays 0 for a DDL statement, which
 * is run at once. 0, -1 or -2. */
KQ_EXPORT int StmtPrepare(sqlstmt *stmt, STR text, STR verb, int amode, int32_t *call_kind);
/* Binds value to marker n: 0 or -2. */
KQ_EXPORT int StmtBind(sqlstmt *stmt, int32_t n, STR value);
/* Declares marker n's ODBC SQL type and direction: 0 or -2. */
KQ_EXPORT int StmtDefine(sqlstmt *stmt, int32_t n, int32_t sql_type, int32_t direction);
/* Drops the result of a statement; with change_state an open statement
 * becomes closed. 0. */
KQ_EXPORT int StmtCloseCursor(sqlstmt *stmt, int change_state);
/* Rewinds an exhausted result list. 0. */
KQ_EXPORT int StmtRewindResult(sqlstmt *stmt);
/* Releases everything the statement holds and returns it to state 'I':
 * 0, or -2 after warning 930153. */
KQ_EXPORT int StmtFree(sqlstmt *stmt);
/* Frees a statement tree: the operands of a UNION node first, then each
 * statement with StmtFree and the cursor table's CursorFree. */
KQ_EXPORT void FreeStmtTree(sqlstmt *stmt);
/* Compiles a statement tree again from its stored texts: 0 or -1. */
KQ_EXPORT int ReprepareTree(sqlstmt *stmt);
/* The marker node numbered n (-1: any marker) in a tree, the kind of the
 * operator above it left in *above (0 none); null when none. */
KQ_EXPORT exprnode *FindParamMarkerNode(exprnode *node, int32_t n, int32_t *above);

/* The context swap (query/sql/sql_engine_context.cpp). SaveEngineContext keeps
 * the session's current values in block (and the @HSTMT handle for a CALL
 * statement) and clears the output list; RestoreEngineContext puts them
 * back and empties block. SaveSortState keeps the open sort's keys in
 * block and ends that sort; RestoreSortState opens a sort with them. */
KQ_EXPORT void SaveEngineContext(enginectx *block, int call_statement);
KQ_EXPORT void RestoreEngineContext(enginectx *block, int call_statement);
KQ_EXPORT void SaveSortState(enginectx *block);
KQ_EXPORT void RestoreSortState(enginectx *block);
/* Non-zero while a sort is open (between sortinit and sortfin). */
KQ_EXPORT int SortIsOpen(void);

/* A CALL of a catalogued program (query/sql/sql_call.cpp). StmtRunCommand runs
 * the procedure with its output captured: 0 its output (or its own
 * statement) is the result, 1 it reported messages and its output was
 * dropped. StmtReadCapturedRow makes the next captured line (at most 255
 * characters) the current row: 0, or -1 at the end. CloseCallCapture closes
 * and removes the capture file. */
KQ_EXPORT int StmtRunCommand(sqlstmt *stmt);
KQ_EXPORT int StmtReadCapturedRow(sqlstmt *stmt);
KQ_EXPORT void CloseCallCapture(sqlstmt *stmt);

KQ_EXTERN_C_END

#endif
