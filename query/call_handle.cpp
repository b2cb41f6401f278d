// The CALL statement's own statement handle: made at prepare on the
// session's local connection with the CALL mark, made @HSTMT while the
// procedure runs, asked for the diagnostics and the result the procedure
// left, and given up with the statement.
// The SQL client lies above this layer: every step goes through the hooks
// the session installs at start-up, and a session without them has no
// handle to give (the prepare then refuses the CALL).
#include <cstring>

#include "sql_call.h"
#include "velmora/atvar.h"
#include "velmora/kqstr.h"
#include "velmora/sql_client_hooks.h"
#include "velmora/sql_statement.h"
#include "velmora/vdesc.h"

extern "C" {
extern void (*hook_alloc_stmt)(void);
extern void (*hook_free_stmt)(void);
extern void (*hook_client_diags)(void);
extern void (*hook_report_diags)(void);
}

namespace velmora::query {
namespace {

// The client's forms of the hooks.
using AllocStmt = int (*)(void *conn, void **out, void (*release)(vdesc *), vdesc *holder);
using FreeStmt = int (*)(void *stmt, int option, vdesc *holder);
using ClientDiags = int (*)(void *stmt);
using ReportDiags = int (*)(void *stmt, int which);

// KQSQLFreeStmt's options that close the handle's result and drop the
// handle.
constexpr int kCloseResult = 1, kDropHandle = 2;
// KQSQLReportDiags's kinds: the user diagnostics, then the call diagnostics.
constexpr int kUserDiags = 1, kCallDiags = 2;

vdesc *own_word(const sqlstmt *stmt) {
  return static_cast<vdesc *>(stmt->own.hstmt);
}

void *own_handle(const sqlstmt *stmt) {
  const vdesc *v = own_word(stmt);
  return v != nullptr && v->type == VD_SQLHANDLE ? v->w0.obj : nullptr;
}

} // namespace

bool AllocCallHandle(sqlstmt *stmt) {
  if (stmt->own.hstmt != nullptr) return true;
  const vdesc &conn = ATvar[AT_HDBC];
  if (hook_alloc_stmt == nullptr || conn.type != VD_SQLHANDLE || conn.w0.obj == nullptr) return false;
  auto *word = static_cast<vdesc *>(KQmalloc(sizeof(vdesc)));
  *word = vdesc{};
  void *handle = nullptr;
  if (reinterpret_cast<AllocStmt>(hook_alloc_stmt)(conn.w0.obj, &handle, nullptr, word) != 0 || handle == nullptr) {
    KQfree(word);
    return false;
  }
  word->type = VD_SQLHANDLE;
  word->w0.obj = handle;
  word->imark = 1;
  stmt->own.hstmt = word;
  if (const auto &client = hooks::sql_client(); client.call_mark != nullptr) client.call_mark(handle, 1);
  return true;
}

void UseCallHandle(sqlstmt *stmt) {
  const vdesc *word = own_word(stmt);
  if (word == nullptr || word->type != VD_SQLHANDLE) return;
  vdesc &h = ATvar[AT_HSTMT];
  rel_var(&h);
  std::memcpy(&h, word, sizeof(vdesc));
  if (const auto &client = hooks::sql_client(); client.add_handle_ref != nullptr)
    client.add_handle_ref(h.w0.obj, &h);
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
  if (word == nullptr) return;
  void *h = own_handle(stmt);
  stmt->own.hstmt = nullptr;
  if (const auto &client = hooks::sql_client(); h != nullptr && client.call_mark != nullptr) client.call_mark(h, 0);
  if (h != nullptr && hook_free_stmt != nullptr) reinterpret_cast<FreeStmt>(hook_free_stmt)(h, kDropHandle, word);
  KQfree(word);
}

} // namespace velmora::query
