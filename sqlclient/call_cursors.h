// Procedure-call cursors: the CALL mark of a CALL's own statement handle,
// and the cursor that holds a CALL's result.
#pragma once

#include "velmora/sql_cursor.h"

namespace velmora::sqlclient {

// Sets (on 1) or clears (0) the CALL mark of a statement handle.
void call_mark(void *handle, int on);
// 1 when a statement executed on the handle holds a result (a SELECT the
// procedure ran on it), else 0.
int call_result(void *handle);
// The cursor holding c's result: for a procedure-call cursor whose own
// handle holds a result, that handle's server cursor; else c itself.
SqlCursor *result_cursor(SqlCursor *c);

// The count of procedure-call cursors being executed, raised for the life
// of the object when c is one.
class ProcedureCallRunning {
public:
  explicit ProcedureCallRunning(const SqlCursor *c);
  ~ProcedureCallRunning();
  ProcedureCallRunning(const ProcedureCallRunning &) = delete;
  ProcedureCallRunning &operator=(const ProcedureCallRunning &) = delete;

private:
  bool raised_;
};
// The count: while it is not 0 a fetch gives one row per call.
int procedure_calls_running();

} // namespace velmora::sqlclient
