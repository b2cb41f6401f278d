// CALL of a catalogued program as an SQL procedure: the grammar's actions
// that compile the call, the execution that runs the program with its
// output captured, and the fetch of the captured lines.
#pragma once

#include "velmora/compile_context.h"
#include "velmora/query_block.h"

namespace velmora::query {

// CALL: kind 19, the procedure name and the text after it kept; 0, or
// non-zero to end the parse after the warning.
int call_verb(CompileContext &cx);
// One argument of a parenthesised list: the saved literal, or a "?" marker;
// 0, or non-zero to end the parse.
int call_literal_argument(CompileContext &cx);
int call_marker_argument(CompileContext &cx);
// Frees what the CALL actions hung on a statement header.
void FreeCallArguments(stmthdr *header);

// The CALL's own statement handle on the session's local connection (the
// one in @HDBC), reached through the SQL client's hooks:
// - AllocCallHandle makes it once per statement, with the CALL mark; false
//   when it cannot be made (no client, no connection, or the client
//   refused). FreeCallHandle clears the mark first.
// - UseCallHandle makes it @HSTMT (one more holder of the handle) after the
//   caller's @HSTMT was put aside; the swap back releases that holder.
// - CallHandleResult is 1 when the procedure executed a statement with a
//   result on the handle (that result is the CALL's); CloseCallResult
//   closes such a result before the procedure runs again.
// - CallHandleDiags is 1 when the handle or its connection holds queued
//   diagnostics; ReportCallDiags delivers both kinds to the session.
// - FreeCallHandle gives the handle up with the statement.
bool AllocCallHandle(sqlstmt *stmt);
// 1 while a CALL's procedure runs (the session's CALL nesting count is not
// 0): a CALL prepared then is refused.
int CallRunning();
void UseCallHandle(sqlstmt *stmt);
int CallHandleResult(const sqlstmt *stmt);
void CloseCallResult(sqlstmt *stmt);
int CallHandleDiags(const sqlstmt *stmt);
void ReportCallDiags(const sqlstmt *stmt);
void FreeCallHandle(sqlstmt *stmt);

namespace exec {
// The CALL road of StmtExecute, inside the statement's scope: 0 or -2.
int execute_call(sqlstmt *stmt);
// The CALL road of StmtFetch: 0 a row, -1 the end.
int fetch_call_row(sqlstmt *stmt);
} // namespace exec

} // namespace velmora::query
