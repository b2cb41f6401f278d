// Connection records: allocation with their options and network records,
// release, the engine's own local connection "localkq", and the table of
// server calls a connection's calls go through (the remote stubs, or the
// engine's local server routines).
#include <new>

#include "client_records.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"

namespace velmora::sqlclient {
namespace {

// Creates and frees connection records and chooses the table their server calls go through.
// KQSQLAllocConnect builds a record, chains it on its environment and gives it a driver manager
// handle; KQSQLFreeConnect undoes this once the connection is disconnected and its last holder is
// gone. KQSQLLocalConnect runs environment, connection, connect and statement in that order to
// give the engine a connection to itself. The remote field of a record selects between the two
// call tables.
constexpr int kConnAllocated = 2;
constexpr int kConnected = 3;
constexpr int kLocaleCategories = 5;
constexpr std::array<uint8_t, 5> kDefaultMarks = {255, 254, 253, 252, 251};

constexpr const char *kLocalSource = "localkq";

// Filled by position, so the entries must keep the order of the ServerCalls fields, here and in
// the local table.
ServerCalls g_remote = {SQTXBegin,      SQCommit,       SQRollback, SQClose,         SQErrorMessage,
                        SQOpen,         SQAssociate,    SQBind,     SQDefine,        SQExec,
                        SQnDescribe,    SQOutParams,    SQDefBindExec, SQConnectOpts, SQGetInfo,
                        SQLogoff};
// The first three entries, begin, commit and rollback, are null: code must not call them through
// calls_of for a connection whose remote is 0.
ServerCalls g_local = {nullptr,         nullptr,         nullptr,   LS_SQClose,        LS_SQErrorMessage,
                       LS_SQOpen,       LS_SQAssociate,  LS_SQBind, LS_SQDefine,       LS_SQExec,
                       LS_SQnDescribe,  LS_SQOutParams,  LS_SQDefBindExec, LS_SQConnectOpts, LS_SQGetInfo,
                       LS_SQLogoff};

// The name comes back in a block that is released here after copying. A failed lookup gives an
// empty name.
std::string locale_name(int category) {
  STR out{0, nullptr};
  if (NLSLCGetLocale(category, &out) != 0 || out.data == nullptr) return {};
  std::string name(reinterpret_cast<const char *>(out.data), static_cast<std::size_t>(out.length));
  KQfree(out.data);
  return name;
}

} // namespace

ServerCalls &remote_calls() {
  return g_remote;
}
ServerCalls &local_calls() {
  return g_local;
}
const ServerCalls &calls_of(const SqlConnHandle *c) {
  return c->remote != 0 ? g_remote : g_local;
}
int32_t connection_word(const SqlConnHandle *c) {
  return c->remote != 0 ? c->server_connection : 0;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int KQSQLAllocConnect(SqlEnvHandle *env, SqlConnHandle **out, SqlReleaseCallback release,
                                vdesc *holder) {
  SqlEnvHandle *e = valid_env(env);
  if (e == nullptr) return kInvalid;
  KQSQLFreeDiags(e->call_diags);
  if (out == nullptr) {
    push_pair(e->call_diags, KQMSG_ODB_NULL_OUTPUT);
    return kError;
  }
  SqlConnHandle *c = nullptr;
  try {
    // The options and network records are made with the connection, so a
    // short memory leaves no half-made record chained on the environment.
    auto options = std::make_unique<SqlDsnOptions>();
    auto network = std::make_unique<SqlNetAddress>();
    c = new_record<SqlConnHandle>();
    c->options = std::move(options);
    c->network = std::move(network);
  } catch (const std::bad_alloc &) {
    push_pair(e->call_diags, KQMSG_ODB_NO_MEMORY);
    return kError;
  }
  c->tag = kTagConn;
  c->env = e;
  // Only this one bit of the environment's flags passes to the connection.
  c->flags = e->flags & kEnvQci;
  KQSQLListAppend(e->connections, c);
  ++e->connection_count;
  c->state = kConnAllocated;
  c->null_mark = kDefaultNullMark;
  c->marks = kDefaultMarks;
  // Auto-commit starts on only when global_transactions() gives 0.
  c->flags_b = kSendIdentity | kOpt997 | kOpt999 | (global_transactions() == 0 ? kAutoCommit : 0);
  add_holder(*c, holder);
  c->release = release;
  *out = c;
  // The mark works once: it is cleared here, so only the next connection becomes local. A local
  // connection also skips the locale names.
  if (e->flags & kEnvLocalNext) {
    e->flags &= ~kEnvLocalNext;
    c->flags |= kConnLocal;
  } else if (NLSon && NLSlcmode) {
    // Locale categories are numbered from 1 and the array from 0.
    for (int i = 0; i < kLocaleCategories; ++i)
      c->locales[i] = locale_name(i + 1);
  }
  // By now the record is chained and stored in out, so after this failure the caller still holds a
  // handle to free.
  if (dm::alloc_connect(e->dm_env, &c->dm_conn) != 0) {
    push_pair_native(e->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kError;
  }
  return kOk;
}

KQ_EXPORT int KQSQLFreeConnect(SqlConnHandle *conn, vdesc *holder) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  KQSQLFreeDiags(c->call_diags);
  if (c->state == kConnected) {
    push_pair(c->call_diags, KQMSG_ODB_SEQUENCE);
    return kError;
  }
  // When detach_holder gives true the record is kept, and the call still succeeds.
  if (detach_holder(*c, holder)) return kOk;
  // Statements left on a disconnected handle go with it.
  while (SqlStmtHandle *s = c->statements) {
    s->holders.clear();
    // The holders and the local mark are removed first so that the drop concerns the statement
    // alone.
    s->stmt_flags = (s->stmt_flags & ~kLocalStmt) | kReleasing;
    // Stops when the drop fails or the same statement is still at the head, which would otherwise
    // loop forever.
    if (KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr) != 0 || c->statements == s) break;
  }
  // Read now because the count is lowered after the record is freed.
  SqlEnvHandle *e = c->env;
  KQSQLListRemove(e->connections, c);
  c->tag = 0;
  dm::free_connect(c->dm_conn);
  free_record(c);
  --e->connection_count;
  return kOk;
}

KQ_EXPORT int KQSQLLocalConnect(vdesc *henv, vdesc *hdbc, vdesc *hstmt) {
  SqlEnvHandle *e = nullptr;
  if (int rc = KQSQLAllocEnv(&e, nullptr, henv); rc != 0) return rc;
  // Must be set before KQSQLAllocConnect, which consumes it.
  e->flags |= kEnvLocalNext;
  SqlConnHandle *c = nullptr;
  if (int rc = KQSQLAllocConnect(e, &c, nullptr, hdbc); rc != 0) return rc;
  if (int rc = KQSQLConnect(c, kLocalSource, static_cast<int>(std::char_traits<char>::length(kLocalSource)),
                            "", 0, "", 0);
      rc != 0)
    return rc;
  SqlStmtHandle *s = nullptr;
  if (int rc = KQSQLAllocStmt(c, &s, nullptr, hstmt); rc != 0) return rc;
  s->stmt_flags |= kLocalStmt;
  // The caller's variables receive their handles only after the whole sequence succeeded.
  if (henv) henv->w0.obj = e;
  if (hdbc) hdbc->w0.obj = c;
  if (hstmt) hstmt->w0.obj = s;
  return kOk;
}
}
