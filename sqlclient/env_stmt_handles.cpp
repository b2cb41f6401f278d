// Environment and statement handles: allocation, validation, the holder
// lists, the process chain of environments, freeing a statement by its
// four options, cancel, cursor names and statement time-outs.
#include <cstring>
#include <new>
#include <unordered_set>

#include "client_records.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "velmora/message_numbers.h"

namespace velmora::sqlclient {
namespace {

// States are compared as numbers as well as for equality. KQSQLAllocStmt accepts a connection
// whose state is at least kConnected, so a new connection state must be numbered below 3 if
// statements are to be refused there.
constexpr int kEnvAllocated = 1;
constexpr int kConnected = 3;
// States 1 and 2 are the ones in which cursor names and time-outs may be touched. close_result
// takes 3 and 4 back to one of them.
constexpr int kStmtAllocated = 1;
constexpr int kStmtPrepared = 2;
constexpr int kStmtExecuted = 3;
constexpr int kStmtFetched = 4;

// Message numbers of the pairs this unit queues.

std::unordered_set<const void *> &live() {
  // Built on the first call, so records can be registered even while other static objects are
  // still being initialised. The set holds addresses only and owns nothing.
  static std::unordered_set<const void *> records;
  return records;
}

SqlEnvHandle *g_environments = nullptr;

// The order of the tests matters. The pointer is looked up by address before the tag is read,
// because a stale handle may point at freed memory. The tag then rejects a live record of another
// kind, such as a connection passed as a statement.
template <class T> T *valid(T *h, int32_t tag) {
  if (h == nullptr || h == reinterpret_cast<T *>(~uintptr_t{0}) || !live_record(h) || h->tag != tag)
    return nullptr;
  return h;
}

// Statement kinds of the associate step: procedure call, query, third kind.
bool open_result(const SqlStmtHandle *s) {
  return (s->stmt_flags & (kResultSet | kProcCall)) != 0;
}

// The callback gets its cookie before both are cleared, so unbinding the same node twice calls it
// once. The node itself stays in the list; freeing it is the caller's job.
void unbind_column(SqlColumnNode *col) {
  if (col->release != nullptr) col->release(col->cookie);
  col->release = nullptr;
  col->cookie = nullptr;
  col->bound = nullptr;
  col->flags = (col->flags & ~bit(22)) | bit(24);
}

void unbind_param(SqlParamNode *p) {
  if (p->release != nullptr) p->release(p->cookie);
  p->release = nullptr;
  p->cookie = nullptr;
  p->bound = nullptr;
}

// Closing the open result, shared by close, drop and cancel: the state is
// put back. -1 when closing failed and the statement is not being released.
int close_result(SqlStmtHandle *s, bool drop) {
  // With neither flag set there is nothing to close, so this counts as success and the connection
  // is left alone.
  if (!open_result(s)) return kOk;
  SqlConnHandle *c = s->conn;
  const bool releasing = (s->stmt_flags & kReleasing) != 0;
  // Under auto-commit, without the transaction behaviour option, the pending work is finished
  // before the cursor is closed. A failure is queued on the connection, not on the statement, and
  // stops the close unless the statement is being released.
  if ((c->flags_b & kAutoCommit) && !(c->options->flags_a & kOptTxBehavior)) {
    if (KQSQLWorkDone(c, s) != 0) {
      push_pair(c->call_diags, KQMSG_ODB_TX_FAILED);
      if (!releasing) return kError;
    }
  }
  // The close is attempted in both cases; releasing only means that its failure is ignored.
  if (close_cursor(s) != 0 && !releasing) return kError;
  cursor_closed(s);
  // A plain close or a cancel keeps kResultSet. Only a drop clears it and asks for a new associate
  // step.
  if (drop) {
    s->call_flags |= kAssociateAgain;
    s->stmt_flags &= ~kResultSet;
  }
  s->stmt_flags &= ~kProcCall;
  // The state returns to where execution began. A prepared statement that was fetched goes from 4
  // to 2 and can be executed again without a new prepare, while a directly executed one goes from
  // 3 to 1, having no prepared form to return to.
  if (s->state == kStmtExecuted || s->state == kStmtFetched || (s->stmt_flags & kThirdKind))
    s->state = (s->stmt_flags & kExecDirect) ? kStmtAllocated : kStmtPrepared;
  return kOk;
}

// Steps 5 to 8 of a full release: the server cursor dropped, columns,
// parameters and texts freed; the local statement stays allocated.
void release_all(SqlStmtHandle *s) {
  // Outside ODBC, cursor_closed has already cleared this flag if close_result closed the cursor,
  // so it is not closed a second time here.
  if (s->call_flags & kCursorAssociated) {
    close_cursor(s);
    s->server_cursor = 0;
    s->call_flags = (s->call_flags & ~kCursorAssociated) | kAssociateAgain;
    s->stmt_flags &= ~kResultSet;
  }
  // Each node is unbound first, so its release callback runs, and its successor is read before the
  // node is freed.
  while (SqlColumnNode *col = s->columns) {
    unbind_column(col);
    s->columns = col->next;
    free_record(col);
  }
  s->highest_bound = s->columns_bound = 0;
  s->result_columns = 0;
  while (SqlParamNode *p = s->params) {
    unbind_param(p);
    s->params = p->next;
    free_record(p);
  }
  s->input_params = s->output_params = 0;
  s->stmt_flags &= ~(kParamRows | kPrepared | kDescribed);
  // One row is also the value KQSQLAllocStmt starts with.
  s->param_rows = 1;
  s->row_report = nullptr;
  s->cursor_name.clear();
  s->text.clear();
  s->sent_text.clear();
  s->fetch_index.clear();
  s->fetch_data.clear();
}

} // namespace

void register_record(const void *record) {
  live().insert(record);
}
void unregister_record(const void *record) {
  live().erase(record);
}
bool live_record(const void *record) {
  return live().count(record) != 0;
}

SqlEnvHandle *valid_env(SqlEnvHandle *h) {
  return valid(h, kTagEnv);
}
SqlConnHandle *valid_conn(SqlConnHandle *h) {
  return valid(h, kTagConn);
}
SqlStmtHandle *valid_stmt(SqlStmtHandle *h) {
  return valid(h, kTagStmt);
}

// The caller passes an untyped pointer, so all three tags are accepted. The cast relies on the
// common head lying at the very address that was registered.
SqlHandleHead *valid_handle(void *handle) {
  if (handle == nullptr || !live_record(handle)) return nullptr;
  auto *h = static_cast<SqlHandleHead *>(handle);
  return h->tag == kTagEnv || h->tag == kTagConn || h->tag == kTagStmt ? h : nullptr;
}

// Returned by reference so that the list calls can replace the head pointer itself.
SqlEnvHandle *&environment_chain() {
  return g_environments;
}

// A null holder is not stored. The same holder may be added more than once, and each entry then
// needs its own detach.
void add_holder(SqlHandleHead &h, vdesc *holder) {
  if (holder != nullptr) h.holders.push_back(holder);
}

// Removes at most one entry and reports whether holders remain. With A listed twice, detaching A
// leaves one entry and returns true, so the caller keeps the handle. A null holder removes nothing
// and only asks the question.
bool detach_holder(SqlHandleHead &h, vdesc *holder) {
  if (holder != nullptr) {
    for (auto it = h.holders.begin(); it != h.holders.end(); ++it) {
      if (*it == holder) {
        h.holders.erase(it);
        break;
      }
    }
    if (h.release != nullptr) h.release(holder);
  }
  return !h.holders.empty();
}

int close_cursor(SqlStmtHandle *s) {
  SqlConnHandle *c = s->conn;
  if (c->flags_b & kOdbc) {
    if (dm::free_stmt(s->dm_stmt, dm::kClose) != 0) {
      push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
      return kError;
    }
    return kOk;
  }
  const ServerCalls &calls = calls_of(c);
  // A server interface without a close entry has nothing to call, which counts as success.
  if (calls.close == nullptr) return kOk;
  int32_t error = 0;
  // Two failures are told apart: a non-zero status is reported with the network's own error state
  // and id, while an error number delivered by a successful call is queued as a general error.
  const int32_t status = calls.close(connection_word(c), s->server_cursor, &error);
  if (status != 0) {
    KQSQLPushDiag(s->call_diags, c->network->error_state, c->network->error_id, status, 0);
    return kError;
  }
  if (error != 0) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
    return kError;
  }
  return kOk;
}

// ODBC statements keep their association. Others must be associated again before the next use.
void cursor_closed(SqlStmtHandle *s) {
  if (s->conn->flags_b & kOdbc) return;
  s->call_flags = (s->call_flags & ~kCursorAssociated) | kAssociateAgain;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int KQSQLAllocEnv(SqlEnvHandle **out, SqlReleaseCallback release, vdesc *holder) {
  SqlEnvHandle *e = nullptr;
  try {
    e = new_record<SqlEnvHandle>();
  } catch (const std::bad_alloc &) {
    // No handle exists yet to queue a message on, so the return code is all the caller gets.
    return kError;
  }
  e->tag = kTagEnv;
  e->state = kEnvAllocated;
  add_holder(*e, holder);
  e->release = release;
  KQSQLListAppend(environment_chain(), e);
  dm::alloc_env(&e->dm_env);
  if (out != nullptr) *out = e;
  return kOk;
}

KQ_EXPORT int KQSQLFreeEnv(SqlEnvHandle *env, vdesc *holder) {
  SqlEnvHandle *e = valid_env(env);
  if (e == nullptr) return kInvalid;
  KQSQLFreeDiags(e->call_diags);
  // Tested before the holder is detached, so a refused call leaves the holder list as it was.
  if (e->state != kEnvAllocated || e->connection_count != 0) {
    push_pair(e->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  if (detach_holder(*e, holder)) return kOk;
  free_env_config(e);
  e->tag = 0;
  KQSQLListRemove(environment_chain(), e);
  dm::free_env(e->dm_env);
  free_record(e);
  return kOk;
}

KQ_EXPORT int KQSQLAllocStmt(SqlConnHandle *conn, SqlStmtHandle **out, SqlReleaseCallback release,
                             vdesc *holder) {
  // Until the statement exists, failures are queued on the connection, whose old messages are
  // cleared first.
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  KQSQLFreeDiags(c->call_diags);
  if (out == nullptr) {
    push_pair(c->call_diags, KQMSG_ODB_NULL_OUTPUT);
    return kError;
  }
  if (c->state < kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
    return kError;
  }
  SqlStmtHandle *s = nullptr;
  try {
    s = new_record<SqlStmtHandle>();
  } catch (const std::bad_alloc &) {
    push_pair(c->call_diags, KQMSG_ODB_NO_MEMORY);
    return kError;
  }
  s->tag = kTagStmt;
  s->state = kStmtAllocated;
  s->flags = c->flags & kConnQci;
  s->param_rows = 1;
  s->current_row = -1;
  s->conn = c;
  s->release = release;
  add_holder(*s, holder);
  KQSQLListAppend(c->statements, s);
  ++c->statement_count;
  if (c->flags_b & kOdbc) velmora::sqlclient::dm::alloc_stmt(c->dm_conn, &s->dm_stmt);
  *out = s;
  return kOk;
}

// Close keeps the bindings, unbind and reset each clear one kind of binding, and drop releases
// everything once the last holder has gone.
KQ_EXPORT int KQSQLFreeStmt(SqlStmtHandle *stmt, int option, vdesc *holder) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  // The range test relies on close being the lowest option value and reset the highest.
  if (option < SQLCLIENT_CLOSE || option > SQLCLIENT_RESET_PARAMS) {
    push_pair(s->call_diags, KQMSG_ODB_BAD_FREE_OPTION);
    return kError;
  }
  SqlConnHandle *c = s->conn;
  const bool local = (s->stmt_flags & kLocalStmt) != 0;
  const bool releasing = (s->stmt_flags & kReleasing) != 0;
  // A busy connection refuses a close unless this statement's own call is in progress or it is
  // being released. The other options are not held back here.
  if (option == SQLCLIENT_CLOSE && !releasing && !(s->call_flags & kCallInProgress) && (c->flags_b & kBusy)) {
    push_pair(s->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  if (option == SQLCLIENT_DROP) {
    const bool others = detach_holder(*s, holder);
    s->stmt_flags &= ~kParamRows;
    s->param_rows = 1;
    s->row_report = nullptr;
    // Other holders still use the statement, so it stays open; only its parameter row settings
    // have been reset.
    if (others) return kOk;
  }
  if (option == SQLCLIENT_CLOSE || option == SQLCLIENT_DROP) {
    if (int rc = close_result(s, option == SQLCLIENT_DROP); rc != 0) return rc;
    s->call_flags &= ~kEndOfData;
    // Closing a local statement goes on to the full release below, while any other keeps its
    // columns, parameters and text.
    if (option == SQLCLIENT_CLOSE && !local) return kOk;
  }
  if (option == SQLCLIENT_UNBIND) {
    // The nodes stay in the list, unlike the parameters below, which are freed.
    for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next)
      unbind_column(col);
    s->highest_bound = s->columns_bound = 0;
    if (c->flags_b & kOdbc) dm::free_stmt(s->dm_stmt, dm::kUnbind);
    s->call_flags &= ~kColumnsOnDm;
    return kOk;
  }
  if (option == SQLCLIENT_RESET_PARAMS) {
    while (SqlParamNode *p = s->params) {
      unbind_param(p);
      s->params = p->next;
      free_record(p);
    }
    s->input_params = s->output_params = 0;
    if (c->flags_b & kOdbc) dm::free_stmt(s->dm_stmt, dm::kResetParams);
    s->stmt_flags &= ~kParamRows;
    s->param_rows = 1;
    s->row_report = nullptr;
    return kOk;
  }
  // The full release: drop, or close of the local statement.
  release_all(s);
  // A local statement keeps its record, tag and place in the connection's list, even on a drop,
  // and is ready for use again.
  if (local) {
    s->state = kStmtAllocated;
    return kOk;
  }
  s->tag = 0;
  KQSQLListRemove(c->statements, s);
  --c->statement_count;
  // The driver's statement goes with it (it was left allocated on the
  // driver's connection, which then refused to disconnect).
  if (s->dm_stmt != nullptr) dm::free_stmt(s->dm_stmt, dm::kDrop);
  free_record(s);
  return kOk;
}

KQ_EXPORT int KQSQLCancel(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  const bool releasing = (s->stmt_flags & kReleasing) != 0;
  if (!releasing && !(s->call_flags & kCallInProgress) && (s->conn->flags_b & kBusy)) {
    push_pair(s->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  if (int rc = close_result(s, false); rc != 0) return rc;
  if (!(s->stmt_flags & kLocalStmt)) return kOk;
  release_all(s);
  s->state = kStmtAllocated;
  return kOk;
}

KQ_EXPORT int KQSQLSetCursorName(SqlStmtHandle *stmt, const char *name, int length) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  if (s->state != kStmtAllocated && s->state != kStmtPrepared) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  if (name == nullptr || length < 1 || length > kCursorNameMax) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_NAME_LENGTH);
    return kError;
  }
  const std::string wanted(name, static_cast<std::size_t>(length));
  // Names must be unique within one connection, compared byte for byte. The statement itself is
  // skipped, so setting its present name again succeeds.
  for (SqlStmtHandle *o = s->conn->statements; o != nullptr; o = o->next) {
    if (o != s && o->cursor_name == wanted) {
      push_pair(s->call_diags, KQMSG_ODB_CURSOR_NAME_IN_USE);
      return kError;
    }
  }
  try {
    s->cursor_name = wanted;
  } catch (const std::bad_alloc &) {
    push_pair(s->call_diags, KQMSG_ODB_NO_MEMORY);
    return kError;
  }
  return kOk;
}

KQ_EXPORT int KQSQLGetCursorName(SqlStmtHandle *stmt, char *buffer, int size) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  if (buffer == nullptr || size < 0) {
    push_pair(s->call_diags, KQMSG_ODB_BAD_BUFFER);
    return kError;
  }
  if (s->cursor_name.empty()) {
    push_pair(s->call_diags, KQMSG_ODB_NO_CURSOR_NAME);
    return kError;
  }
  // Without room for even the terminator nothing is written, and the subtraction below would wrap
  // round.
  if (size == 0) return kOkInfo;
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  // A five-character name and a size of 4 give room for 3 characters plus the terminator, and
  // kOkInfo reports the cut. A size of 6 holds it all and gives kOk.
  const std::size_t n = std::min(room, s->cursor_name.size());
  std::memcpy(buffer, s->cursor_name.data(), n);
  buffer[n] = '\0';
  return n < s->cursor_name.size() ? kOkInfo : kOk;
}

KQ_EXPORT int KQSQLSetStmtTimeOut(SqlStmtHandle *stmt, int seconds) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  if (s->state != kStmtAllocated && s->state != kStmtPrepared) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  s->timeout = static_cast<uint16_t>(seconds);
  return kOk;
}

KQ_EXPORT int KQSQLGetStmtTimeOut(SqlStmtHandle *stmt, int *seconds) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  KQSQLFreeDiags(s->call_diags);
  if (s->state != kStmtAllocated && s->state != kStmtPrepared) {
    push_pair(s->call_diags, KQMSG_ODB_CURSOR_STATE);
    return kError;
  }
  if (seconds != nullptr) *seconds = s->timeout;
  return kOk;
}

KQ_EXPORT int KQSQLAddVarRef(void *handle, vdesc *variable) {
  SqlHandleHead *h = valid_handle(handle);
  if (h == nullptr) return kInvalid;
  add_holder(*h, variable);
  return kOk;
}

// Unlike detach_holder, this does not call the release callback, and the handle stays allocated
// even when its last holder goes. One matching entry is removed per call; an unknown variable
// gives kError.
KQ_EXPORT int KQSQLDropVarRef(void *handle, vdesc *variable) {
  SqlHandleHead *h = valid_handle(handle);
  if (h == nullptr) return kInvalid;
  for (auto it = h->holders.begin(); it != h->holders.end(); ++it) {
    if (*it == variable) {
      h->holders.erase(it);
      return kOk;
    }
  }
  return kError;
}
}
