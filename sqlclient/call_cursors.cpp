// Procedure-call cursors. A CALL's own statement handle on the session's
// local connection carries the CALL mark while the CALL's statement lives
// (so closing its result releases its server cursor, as on the session's
// own statement). When the procedure executed a statement with a result on
// that handle, the handle's server cursor holds the CALL's result: the
// local server calls of the CALL's cursor count, describe and fetch
// through it.
#include "call_cursors.h"

#include "client_records.h"
#include "velmora/vdesc.h"

namespace velmora::sqlclient {
namespace {

constexpr int kStmtExecuted = 3;

SqlStmtHandle *handle_of(void *handle) { return valid_stmt(static_cast<SqlStmtHandle *>(handle)); }

// The session's count of procedure-call cursors being executed.
int g_calls_running = 0;

} // namespace

void call_mark(void *handle, int on) {
  SqlStmtHandle *s = handle_of(handle);
  if (s == nullptr) return;
  if (on != 0)
    s->stmt_flags |= kLocalStmt;
  else
    s->stmt_flags &= ~kLocalStmt;
}

int call_result(void *handle) {
  const SqlStmtHandle *s = handle_of(handle);
  return s != nullptr && s->state >= kStmtExecuted && (s->stmt_flags & kResultSet) != 0 && s->server_cursor > 0
             ? 1
             : 0;
}

SqlCursor *result_cursor(SqlCursor *c) {
  if (c == nullptr || !(c->stmt.flags & SQLCURSOR_CALL_RESULT)) return c;
  const auto *word = static_cast<const vdesc *>(c->stmt.own.hstmt);
  if (word == nullptr || word->type != VD_SQLHANDLE || call_result(word->w0.obj) == 0) return c;
  SqlCursor *r = CursorByNumber(handle_of(word->w0.obj)->server_cursor);
  return r != nullptr && r != c ? r : c;
}

ProcedureCallRunning::ProcedureCallRunning(const SqlCursor *c)
    : raised_(c != nullptr && (c->stmt.flags & SQLCURSOR_CALL_RESULT) != 0) {
  if (raised_) ++g_calls_running;
}

ProcedureCallRunning::~ProcedureCallRunning() {
  if (raised_) --g_calls_running;
}

int procedure_calls_running() { return g_calls_running; }

} // namespace velmora::sqlclient
