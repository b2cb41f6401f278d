// The CALL statement's own statement handle: made at prepare on the
// session's local connection with the CALL mark, made @HSTMT while the
// procedure runs, asked for the diagnostics and the result the procedure
// left, and given up with the statement.
// The SQL client lies above this layer: every step goes through the hooks
// the session installs at start-up, and a session without them has no
// handle to give (the prepare then refuses the CALL).
#include "sql_call.h"
#include "velmora/kqstr.h"
#include "velmora/local_statements.h"
#include "velmora/sql_client_hooks.h"
#include "velmora/sql_statement.h"
#include "velmora/vdesc.h"

extern "C" {
extern void (*hook_free_stmt)(void);
extern void (*hook_client_diags)(void);
extern void (*hook_report_diags)(void);
}

namespace velmora::query {
namespace {

// The client's forms of the hooks.
using FreeStmt = int (*)(void *stmt, int option, vdesc *holder);
using ClientDiags = int (*)(void *stmt);
using ReportDiags = int (*)(void *stmt, int which);

// KQSQLFreeStmt's option that closes the handle's result.
constexpr int kCloseResult = 1;
// KQSQLReportDiags's kinds: the user diagnostics, then the call diagnostics.
constexpr int kUserDiags = 1, kCallDiags = 2;

vdesc *own_word(const sqlstmt *stmt) {
  return static_cast<vdesc *>(stmt->own.hstmt);
}

void *own_handle(const sqlstmt *stmt) {
  return sqlcatalog::LocalStmtHandle(own_word(stmt));
}

} // namespace

bool AllocCallHandle(sqlstmt *stmt) {
  if (stmt->own.hstmt != nullptr) return true;
  stmt->own.hstmt = sqlcatalog::AllocLocalStmtWord();
  return stmt->own.hstmt != nullptr;
}

void UseCallHandle(sqlstmt *stmt) {
  sqlcatalog::UseLocalStmtWord(own_word(stmt), nullptr);
}

int CallHandleResult(const sqlstmt *stmt) {
  void *h = own_handle(stmt);
  const auto &client = hooks::sql_client();
  return h != nullptr && client.call_result != nullptr ? client.call_result(h) : 0;
}

void CloseCallResult(sqlstmt *stmt) {
  void *h = own_handle(stmt);
  if (h != nullptr && hook_free_stmt != nullptr && CallHandleResult(stmt) != 0)
    reinterpret_cast<FreeStmt>(hook_free_stmt)(h, kCloseResult, nullptr);
}

int CallHandleDiags(const sqlstmt *stmt) {
  void *h = own_handle(stmt);
  if (h == nullptr || hook_client_diags == nullptr) return 0;
  return reinterpret_cast<ClientDiags>(hook_client_diags)(h);
}

void ReportCallDiags(const sqlstmt *stmt) {
  void *h = own_handle(stmt);
  if (h == nullptr || hook_report_diags == nullptr) return;
  const auto report = reinterpret_cast<ReportDiags>(hook_report_diags);
  report(h, kUserDiags);
  report(h, kCallDiags);
}

void FreeCallHandle(sqlstmt *stmt) {
  vdesc *word = own_word(stmt);
  stmt->own.hstmt = nullptr;
  sqlcatalog::FreeLocalStmtWord(word);
}

} // namespace velmora::query
