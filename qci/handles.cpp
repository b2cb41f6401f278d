// The handles: the one environment of the process, its connections and
// their statements, allocated and freed in the calling order the states
// allow.
//
// Shared contract: every export checks its handle first (-2, nothing
// recorded, when it is not one of its kind); a refusal queues one
// diagnostic on the handle and returns -1.
#include <algorithm>
#include <cstring>
#include <memory>

#include "qci_internal.h"
#include "velmora/clntrace.h"
#include "velmora/sq_calls.h"

using namespace velmora::qci;

namespace {

// The process's one environment (null when none exists).
SqlEnvHandle *g_environment = nullptr;

constexpr const char *kClientTraceComponent = "QCI";

template <class T> void unlink_from(std::vector<T *> &list, T *item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

namespace velmora::qci {

int close_cursor(SqlStmtHandle *stmt) {
  SqlConnHandle *conn = stmt->conn;
  int rc = 0;
  if (stmt->cursor != 0 && conn->rpc != 0) {
    // The close request ends the server's cursor; the next run opens one
    // again and gives it the statement text.
    int32_t error = 0;
    const int status = SQClose(conn->rpc, stmt->cursor, &error);
    if (status != 0) {
      set_rpc_error(stmt->diags, *conn, status);
      rc = -1;
    }
  }
  stmt->cursor = 0;
  stmt->result_set = false;
  stmt->rows.clear();
  stmt->row.clear();
  stmt->more_rows = false;
  stmt->end_of_data = false;
  if (stmt->state >= 3) stmt->state = stmt->executed_directly ? 1 : 2;
  return rc;
}

void drop_statement(SqlStmtHandle *stmt) {
  close_cursor(stmt);
  unlink_from(stmt->conn->statements, stmt);
  stmt->tag = 0;
  delete stmt;
}

} // namespace velmora::qci

extern "C" {

KQ_EXPORT QCI_RETURN SQLAllocEnv(QCI_HENV *henv) {
  if (!henv) return -2;
  if (g_environment) {
    // One environment per process: a second request naming it is refused
    // on it.
    if (*henv == g_environment) {
      set_error(g_environment->diags, Odb::EnvironmentExists);
      return -1;
    }
    return -2;
  }
  auto env = std::make_unique<SqlEnvHandle>();
  env->via_alloc_env = true;
  g_environment = env.release();
  *henv = g_environment;
  trace_begin();
  if (tracing()) trace_line("SQLAllocEnv phenv %s\n", trace_ptr(henv).c_str());
  // The client-trace level and log of this library's component.
  static bool client_trace_read = false;
  if (!client_trace_read) {
    client_trace_read = true;
    clntrace_level = clntrace_init(kClientTraceComponent, clntrace_path);
  }
  return 0;
}

KQ_EXPORT QCI_RETURN SQLFreeEnv(QCI_HENV henv) {
  SqlEnvHandle *env = as_env(henv);
  if (!env) return -2;
  if (tracing()) trace_line("SQLFreeEnv henv %s\n", trace_ptr(henv).c_str());
  trace_end();
  env->diags.clear();
  QCI_RETURN rc = 0;
  if (!env->connections.empty()) {
    set_error(env->diags, Odb::FunctionSequence);
    rc = -1;
  } else {
    if (env == g_environment) g_environment = nullptr;
    env->tag = 0;
    delete env;
  }
  free_message_catalogue();
  return rc;
}

KQ_EXPORT QCI_RETURN SQLAllocConnect(QCI_HENV henv, QCI_HDBC *hdbc) {
  SqlEnvHandle *env = as_env(henv);
  if (!env) return -2;
  if (tracing())
    trace_line("SQLAllocConnect henv %s phdbc %s\n", trace_ptr(henv).c_str(), trace_ptr(hdbc).c_str());
  env->diags.clear();
  if (!hdbc) {
    set_error(env->diags, Odb::NullPointer);
    return -1;
  }
  auto conn = std::make_unique<SqlConnHandle>();
  conn->env = env;
  conn->via_alloc_env = env->via_alloc_env;
  conn->state = 2;
  conn->marks = Marks{};
  conn->options.send_identity = true;
  conn->truncation_warns = true;
  // The client's character map and locale categories: the process's own.
  conn->options.nls_map = "NONE";
  env->connections.push_back(conn.get());
  *hdbc = conn.release();
  return 0;
}

KQ_EXPORT QCI_RETURN SQLFreeConnect(QCI_HDBC hdbc) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing()) trace_line("SQLFreeConnect hdbc %s\n", trace_ptr(hdbc).c_str());
  conn->diags.clear();
  if (conn->state == 3) {
    set_error(conn->diags, Odb::FunctionSequence);
    return -1;
  }
  while (!conn->statements.empty())
    drop_statement(conn->statements.back());
  explicit_bzero(conn->password.data(), conn->password.size());
  explicit_bzero(conn->options.ssl_password.data(), conn->options.ssl_password.size());
  explicit_bzero(conn->options.wallet_password.data(), conn->options.wallet_password.size());
  if (conn->env) unlink_from(conn->env->connections, conn);
  conn->tag = 0;
  delete conn;
  return 0;
}

KQ_EXPORT QCI_RETURN SQLAllocStmt(QCI_HDBC hdbc, QCI_HSTMT *hstmt) {
  SqlConnHandle *conn = as_conn(hdbc);
  if (!conn) return -2;
  if (tracing())
    trace_line("SQLAllocStmt hdbc %s phstmt %s\n", trace_ptr(hdbc).c_str(), trace_ptr(hstmt).c_str());
  conn->diags.clear();
  if (!hstmt) {
    set_error(conn->diags, Odb::NullPointer);
    return -1;
  }
  if (conn->state != 3) {
    set_error(conn->diags, Odb::NotConnected);
    return -1;
  }
  auto stmt = std::make_unique<SqlStmtHandle>();
  stmt->conn = conn;
  stmt->state = 1;
  conn->statements.push_back(stmt.get());
  *hstmt = stmt.release();
  return 0;
}

KQ_EXPORT QCI_RETURN SQLFreeStmt(QCI_HSTMT hstmt, uint16_t option) {
  SqlStmtHandle *stmt = as_stmt(hstmt);
  if (!stmt) return -2;
  if (tracing()) trace_line("SQLFreeStmt hstmt %s fOption %d\n", trace_ptr(hstmt).c_str(), option);
  stmt->diags.clear();
  switch (option) {
  case QCI_CLOSE:
    return static_cast<QCI_RETURN>(close_cursor(stmt));
  case QCI_DROP:
    drop_statement(stmt);
    return 0;
  case QCI_UNBIND:
    // The value positions of the current row stay for SQLGetData.
    for (auto &[column, b] : stmt->bound_columns) {
      b.bound = false;
      b.kind = BindKind::Plain;
      b.buffer = nullptr;
      b.length = nullptr;
      b.array_out = nullptr;
    }
    return 0;
  case QCI_RESET_PARAMS:
    stmt->params.clear();
    return 0;
  default:
    set_error(stmt->diags, Odb::BadFreeOption);
    return -1;
  }
}

} // extern "C"
