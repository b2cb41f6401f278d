/* Statement execution and fetch, and the sub-statements of SQL views: a
 * prepared statement (sql_statement.h) runs and hands its result to its
 * caller one row per fetch, in its own engine context, so that several
 * statements and the session's own sentence interleave.
 *
 * Results: StmtExecute 0 (the statement is open), -1 a view statement it
 * reads could not run, -2 after a warning, 950251 a lock conflict, 950259
 * a table lock refused under NOWAIT, 1 a result list that could not be
 * saved, else the engine's result; StmtFetch 0 a row (the record's row, in
 * client form), -1 no more rows (again on every later call), -8 the end of
 * a group (the caller may commit before fetching on), -2 after warning
 * 930153, 950251 a lock conflict, else the engine's result. */
#ifndef VELMORA_SQL_EXECUTE_H
#define VELMORA_SQL_EXECUTE_H

#include "velmora/kqstr.h"
#include "velmora/query_block.h"

struct fdesc;

KQ_EXTERN_C_BEGIN

KQ_EXPORT int StmtExecute(sqlstmt *stmt);
KQ_EXPORT int StmtFetch(sqlstmt *stmt);

/* View sub-statements: prepared for every view a compiled statement reads
 * (0 or the first failure), executed innermost first (0 or the first
 * failure), and released with the view's descriptor (0). */
KQ_EXPORT int PrepareViewStatements(queryblock *block, int argument);
KQ_EXPORT int PrepareViewStatement(queryblock *block, tableref *view, int argument);
KQ_EXPORT int ExecuteViewStatements(sqlstmt *stmt, queryblock *block);
KQ_EXPORT int FreeViewStatement(struct fdesc *fd);

/* The signatures of a block's table references (a new string) and of
 * their current rows (over a buffer the next call reuses). */
KQ_EXPORT STR TableListSignature(queryblock *block);
KQ_EXPORT STR RowSignature(queryblock *block);

KQ_EXTERN_C_END

#endif
