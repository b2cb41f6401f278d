// Transactions on connections: the "ODBC_server" resource manager through
// which the engine's transaction manager begins, ends, commits and rolls
// back the matching transaction on every connection of every environment
// of the process; the per-kind begin, commit and rollback steps; the
// application's own transaction calls (KQSQLTransact); and the implicit
// unit of work the statement side marks around a statement.
//
// Which connections take part: a TARNIS server always, a VELMORA server and
// an ODBC data source unless the application controls its transactions
// itself (connection option 1004). A connection that is not connected has
// no session to begin anything on and takes part only by its depth, as a
// connection of no kind does.
#include <cstring>

#include "client_records.h"
#include "driver_manager.h"
#include "server_calls.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/tx.h"

namespace velmora::sqlclient {
namespace {

constexpr int kConnected = 3;
// Statement states, in rising order. reset_statements moves a statement from the last two back to
// one of the first two.
constexpr int kStmtAllocated = 1;
constexpr int kStmtPrepared = 2;
constexpr int kStmtExecuted = 3;
constexpr int kStmtFetched = 4;

// XA results of the switch entries.
constexpr int32_t kXaOk = 0;
// The switch entries join the results of several connections with a bitwise or, so only zero
// against nonzero is dependable there: 101 and 104 together give 109.
constexpr int32_t kXaCommFail = 101; // a server call failed
constexpr int32_t kXaOther = 104;    // the driver manager failed
constexpr int32_t kXaNotA = -4;      // end: no connection took part

// Sent to a server in place of a level; it lies outside the levels 0 to 4 and so cannot be taken
// for one of them.
constexpr uint16_t kKeepIsolation = 42;

// ODBC SQL_TXN_ISOLATION bit values of the engine's levels 1 to 4.
constexpr uint32_t kOdbcReadUncommitted = 1;
// One bit each, so that a wanted level can be tested against the set of levels a driver supports.
constexpr uint32_t kOdbcReadCommitted = 2;
constexpr uint32_t kOdbcRepeatableRead = 4;
constexpr uint32_t kOdbcSerializable = 8;

// Stays 0 until KQSQLRegisterRM succeeds.
int32_t g_rmid = 0;
void (*g_rollback_hook)() = nullptr;
// Raised by each switch_start that succeeds and lowered by switch_end, never below 0. The value 1
// marks the outermost transaction.
int32_t g_global_count = 0;
TXxid g_xid{};

bool connected(const SqlConnHandle *c) {
  return c->state == kConnected;
}
bool controlled(const SqlConnHandle *c) {
  return (c->flags_b & kAppControlled) != 0;
}
// A server connection that takes part through the server calls.
bool server_participant(const SqlConnHandle *c) {
  return connected(c) && ((c->flags_b & kTarnis) || ((c->flags_b & kVelmora) && !controlled(c)));
}
bool odbc_participant(const SqlConnHandle *c) {
  return connected(c) && (c->flags_b & kOdbc) && !controlled(c);
}

// Level 3 gives 4 and level 4 gives 8. A level outside 1 to 4, such as 0, falls back to read
// committed.
uint32_t odbc_isolation(int level) {
  switch (level) {
  case 1:
    return kOdbcReadUncommitted;
  case 3:
    return kOdbcRepeatableRead;
  case 4:
    return kOdbcSerializable;
  default:
    return kOdbcReadCommitted;
  }
}

// Visits the connections of each environment in chain order and has no early exit. The next
// pointer is read after f returns, so f must not unlink or free its connection.
template <class F> void each_connection(F f) {
  for (SqlEnvHandle *e = environment_chain(); e != nullptr; e = e->next)
    for (SqlConnHandle *c = e->connections; c != nullptr; c = c->next)
      f(e, c);
}

// Stops at 0, so an end without a matching begin cannot drive the depth negative.
void count_down(SqlConnHandle *c) {
  if (c->tx_depth > 0) --c->tx_depth;
}

// A server call's failure: 08007 and the connection's server-error pair
// with the call's status.
void push_call_failure(SqlConnHandle *c, int32_t status) {
  push_pair(c->call_diags, KQMSG_ODB_TX_FAILED);
  KQSQLPushDiag(c->call_diags, c->network->error_state, c->network->error_id, status, 0);
}

// Statements executed at the connection's current depth lose their result.
void reset_statements(SqlConnHandle *c) {
  for (SqlStmtHandle *s = c->statements; s != nullptr; s = s->next) {
    // A statement executed at an outer depth keeps its result when an inner transaction ends.
    if (s->exec_depth != c->tx_depth) continue;
    if (s->stmt_flags & (kResultSet | kProcCall)) {
      // The cursor is recorded as closed only if closing it worked, but the result flags go in
      // either case, so nothing more is fetched from it.
      if (close_cursor(s) == 0) cursor_closed(s);
      s->stmt_flags &= ~(kResultSet | kProcCall);
    }
    // A statement executed directly has no prepared form to go back to and becomes merely
    // allocated; a prepared one can be executed again.
    if (s->state == kStmtExecuted || s->state == kStmtFetched)
      s->state = (s->stmt_flags & kExecDirect) ? kStmtAllocated : kStmtPrepared;
  }
}

} // namespace

int32_t global_transactions() {
  return g_global_count;
}

void (*rollback_hook())() {
  return g_rollback_hook;
}

// A server connection counts only when remote is set, because begin and end on a local one make no
// call. An ODBC source counts whenever it takes part and has a transaction open.
bool external_transaction_in_use() {
  if (g_global_count == 0) return false;
  bool external = false;
  each_connection([&](SqlEnvHandle *, SqlConnHandle *c) {
    if ((c->flags_b & kTxOpen) && ((server_participant(c) && c->remote != 0) || odbc_participant(c)))
      external = true;
  });
  return external;
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

// Begins one more level on a server connection. A local connection (remote is 0) only counts.
// Depth and kTxOpen change after the server has agreed, so a begin that failed needs no matching
// end.
int KQSQLSrvTxBegin(SqlConnHandle *c, int32_t *status) {
  if (status) *status = 0;
  if (c->remote != 0) {
    int16_t level = 0;
    int32_t error = 0;
    const int32_t rc =
        calls_of(c).tx_begin(connection_word(c), c->server_session, c->next_isolation, &level, &error);
    if (rc != 0) {
      push_call_failure(c, rc);
      if (status) *status = rc;
      return kError;
    }
    // rc says whether the call itself got through, error is the server's own answer; either one
    // means that no transaction was begun.
    if (error != 0) {
      push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
      if (status) *status = error;
      return kError;
    }
    // The level the server reports is kept for the next begin. transact_one relies on it where it
    // begins again without choosing a level.
    c->next_isolation = static_cast<uint16_t>(level);
  }
  ++c->tx_depth;
  c->flags_b |= kTxOpen;
  return kOk;
}

namespace {

// Ends one level. A call that fails gives kXaCommFail, a refusal by the server kXaOther, and in
// both cases the statements keep their state.
int srv_end(SqlConnHandle *c, bool rollback, int32_t *status) {
  if (status) *status = 0;
  if (c->remote != 0) {
    int16_t level = 0;
    int32_t error = 0;
    const ServerCalls &calls = calls_of(c);
    const int32_t rc =
        (rollback ? calls.rollback : calls.commit)(connection_word(c), c->server_session, &level, &error);
    if (rc != 0) {
      push_call_failure(c, rc);
      // After a rollback whose call failed the level is given up. A failed commit leaves the depth
      // as it was, so a rollback can still be matched to it.
      if (rollback) count_down(c);
      if (status) *status = rc;
      return kXaCommFail;
    }
    if (error != 0) {
      push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
      if (status) *status = error;
      return kXaOther;
    }
  }
  // Must come before count_down. At depth 2 the statements marked 2 are the ones to reset; after
  // the count they would be compared with 1.
  reset_statements(c);
  count_down(c);
  // Ending depth 2 leaves the flag set, ending depth 1 clears it.
  if (c->tx_depth == 0) c->flags_b &= ~kTxOpen;
  return kOk;
}

} // namespace

int KQSQLSrvTxCommit(SqlConnHandle *c, int32_t *status) {
  return srv_end(c, false, status);
}

int KQSQLSrvTxRollback(SqlConnHandle *c, int32_t *status) {
  return srv_end(c, true, status);
}

// Takes the engine's level if the driver supports it, else the driver's own. Level 3 wants bit 4;
// with isolation_options of 3 the test gives 0, and driver_isolation is used. If that is 0 too,
// the level is not set at all.
int KQSQLOdbcTxBegin(SqlConnHandle *c) {
  const uint32_t wanted = odbc_isolation(KQSQLIsolationLevel());
  const uint32_t level = (static_cast<uint32_t>(c->isolation_options) & wanted)
                             ? wanted
                             : static_cast<uint32_t>(c->driver_isolation);
  // ODBC has no begin call: turning autocommit off is the begin. The isolation goes first, since
  // ODBC does not let it change while a transaction is open. If it fails, autocommit is not
  // touched.
  if ((level != 0 && dm::set_connect_option(c->dm_conn, dm::kTxnIsolation, level) != 0) ||
      dm::set_connect_option(c->dm_conn, dm::kAutoCommit, 0) != 0) {
    push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kXaOther;
  }
  ++c->tx_depth;
  c->flags_b |= kTxOpen;
  return kOk;
}

namespace {

// With restore, as the switch calls it, the depth is counted down and autocommit returns at depth
// 0. Without it, as KQSQLTransact calls it, the connection stays in manual commit mode with its
// depth unchanged.
int odbc_end(SqlConnHandle *c, bool rollback, bool restore) {
  if (dm::transact(c->env->dm_env, c->dm_conn, rollback ? dm::kRollback : dm::kCommit) != 0) {
    push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kXaOther;
  }
  if (restore) {
    count_down(c);
    if (c->tx_depth == 0) {
      if (dm::set_connect_option(c->dm_conn, dm::kAutoCommit, 1) != 0) {
        push_pair_native(c->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
        return kXaOther;
      }
      c->flags_b &= ~kTxOpen;
    }
  }
  return kOk;
}

// Commit or rollback entry of the switch.
int32_t switch_finish(bool rollback) {
  int32_t result = kXaOk;
  each_connection([&](SqlEnvHandle *, SqlConnHandle *c) {
    if (c->flags_b & kServer) {
      // Failures are collected and the walk goes on, so one failed connection does not keep the
      // others from being ended.
      if (server_participant(c)) result |= srv_end(c, rollback, nullptr);
    } else if (c->flags_b & kOdbc) {
      if (odbc_participant(c)) result |= odbc_end(c, rollback, true);
    } else {
      // A connection of no kind has no work to end and is only counted. With kOptUseTgiTx set it
      // reports that it cannot take part, and kError replaces the codes collected so far.
      count_down(c);
      c->flags_b &= ~kTxOpen;
      if (c->options->flags_a & kOptUseTgiTx) {
        push_pair(c->call_diags, KQMSG_ODB_NOT_CAPABLE);
        result = kError;
      }
    }
  });
  return result;
}

// Begins on each participant even after one has failed. On failure the global count and
// transaction id stay as they were, while connections that did begin keep their raised depth.
int32_t switch_start(TXxid *xid, int32_t rmid, int32_t) {
  int32_t result = kXaOk;
  for (SqlEnvHandle *e = environment_chain(); e != nullptr; e = e->next) {
    e->rmid = rmid;
    for (SqlConnHandle *c = e->connections; c != nullptr; c = c->next) {
      if (server_participant(c)) {
        // Set before the begin, which sends this field to the server.
        c->next_isolation = static_cast<uint16_t>(KQSQLIsolationLevel());
        result |= KQSQLSrvTxBegin(c, nullptr);
      } else if (odbc_participant(c)) {
        result |= KQSQLOdbcTxBegin(c);
      } else if (!(c->flags_b & kVelmora)) {
        // Connections that are only counted arrive here, among them ODBC sources under application
        // control. A VELMORA connection that takes no part keeps its depth.
        ++c->tx_depth;
      }
      // result covers the connections visited so far, so after a failure the later ones keep their
      // autocommit flag.
      if (result == kXaOk && !controlled(c)) c->flags_b &= ~kAutoCommit;
    }
  }
  if (result != kXaOk) return result;
  if (xid != nullptr) std::memcpy(&g_xid, xid, sizeof g_xid);
  ++g_global_count;
  return kXaOk;
}

// Commits and rolls back nothing: it hands the autocommit flags back and lowers the global count.
// The work itself waits for the commit or rollback entry.
int32_t switch_end(TXxid *, int32_t, int32_t) {
  int counted = 0;
  each_connection([&](SqlEnvHandle *, SqlConnHandle *c) {
    if (c->flags_b & kServer) {
      if (server_participant(c)) {
        ++counted;
        // Tested before the count is lowered below: at 2 an inner transaction is ending and the
        // flag stays off, at 1 the outermost one is. Moving the decrement above the walk would
        // break this.
        if (g_global_count == 1) c->flags_b |= kAutoCommit;
      }
    } else if (!controlled(c)) {
      c->flags_b |= kAutoCommit;
      // Without kTxOpen, switch_start had only raised the depth, and it is taken down here. With
      // the flag the depth waits for the commit or rollback.
      if (c->flags_b & kTxOpen)
        ++counted;
      else
        count_down(c);
    }
  });
  if (g_global_count > 0) --g_global_count;
  g_xid = TXxid{};
  return counted > 0 ? kXaOk : kXaNotA;
}

int32_t switch_rollback(TXxid *, int32_t, int32_t) {
  return switch_finish(true);
}

int32_t switch_commit(TXxid *, int32_t, int32_t) {
  return switch_finish(false);
}

// The entries follow the order of the XA switch. The prepare entry is null, so work is committed
// in one step. The table is static because registration hands out its address.
const TXxa_switch kSwitch = {
    "ODBC_server", 0,       0,       nullptr, nullptr, switch_start, switch_end, switch_rollback, nullptr,
    switch_commit, nullptr, nullptr, nullptr,
};

// The isolation level an operation code of KQSQLTransact asks for, or -1.
int operation_level(int operation) {
  // Code 7 gives level 3, for instance, and code 6 gives -1, by which KQSQLTransact recognises an
  // operation it must refuse.
  switch (operation) {
  case 1:
  case 2:
    return 0;
  case 3:
    return kKeepIsolation; // the default level, decided per connection
  case 4:
    return 1;
  case 5:
    return 2;
  case 7:
    return 3;
  case 11:
    return 4;
  default:
    return -1;
  }
}

// Null and the address with all bits set both mean that the handle was not given.
bool unused(const void *h) {
  return h == nullptr || h == reinterpret_cast<const void *>(~uintptr_t{0});
}

int transact_one(SqlConnHandle *c, int operation, bool explicit_call) {
  const bool commit = operation == SQLCLIENT_TX_COMMIT;
  const bool rollback = operation == SQLCLIENT_TX_ROLLBACK;
  // Whatever is neither commit nor rollback is a begin; the code then differs only in the level it
  // asks for.
  auto step = [&]() -> int {
    if (commit) return KQSQLSrvTxCommit(c, nullptr);
    if (rollback) return KQSQLSrvTxRollback(c, nullptr);
    return KQSQLSrvTxBegin(c, nullptr);
  };
  if (!(c->flags_b & kOdbc)) {
    if (explicit_call && controlled(c)) {
      // Under application control a TARNIS connection does nothing on an explicit call and reports
      // success.
      if (!(c->flags_b & kVelmora)) return kOk;
      if (int rc = step(); rc != 0) return rc;
      // The connection stays in a transaction of its own.
      return KQSQLSrvTxBegin(c, nullptr);
    }
    // A begin inside an open transaction keeps the running level; outside one it takes the
    // connection's default. Other codes carry their level with them, and it has to be set before
    // step() sends it.
    if (operation == SQLCLIENT_TX_BEGIN)
      c->next_isolation = (c->flags_b & kTxOpen) ? kKeepIsolation : c->default_isolation;
    else
      c->next_isolation = static_cast<uint16_t>(operation_level(operation));
    return step();
  }
  // An ODBC source answers only to explicit calls under application control. In other cases this
  // is a success without work, as the switch drives its transactions.
  if (!(explicit_call && controlled(c))) return kOk;
  if (commit || rollback) return odbc_end(c, rollback, false);
  return KQSQLOdbcTxBegin(c);
}

} // namespace

extern "C" {

// The hook is stored before registration and stays stored if that fails.
KQ_EXPORT int KQSQLRegisterRM(void (*rollback_hook)(void)) {
  g_rollback_hook = rollback_hook;
  g_rmid = TXregister_xa(&kSwitch);
  return g_rmid != 0 ? kOk : kError;
}

// This entry and the next three make the switch functions callable by name, without going through
// the registered table.
KQ_EXPORT int KQSQLTxStart(TXxid *xid, int32_t rmid, int32_t flags) {
  return switch_start(xid, rmid, flags);
}
KQ_EXPORT int KQSQLTxEnd(TXxid *xid, int32_t rmid, int32_t flags) {
  return switch_end(xid, rmid, flags);
}
KQ_EXPORT int KQSQLTxCommit(TXxid *xid, int32_t rmid, int32_t flags) {
  return switch_commit(xid, rmid, flags);
}
KQ_EXPORT int KQSQLTxRollback(TXxid *xid, int32_t rmid, int32_t flags) {
  return switch_rollback(xid, rmid, flags);
}

KQ_EXPORT int KQSQLInTransaction(void) {
  return TX_active != nullptr ? 1 : 0;
}

// The active transaction's level, or the default one when no transaction is active.
KQ_EXPORT int KQSQLIsolationLevel(void) {
  if (TX_active != nullptr) return TX_active->isolation;
  return TXget_isolation_default();
}

// Works in two passes: it first checks each target connection, then acts, so a refused connection
// means that nothing was begun or ended on the others. If both handles are given, the connection
// decides and the environment is not looked at.
KQ_EXPORT int KQSQLTransact(SqlEnvHandle *env, SqlConnHandle *conn, int operation, int explicit_call) {
  if (unused(env) && unused(conn)) return kInvalid;
  std::vector<SqlConnHandle *> targets;
  SqlEnvHandle *e = nullptr;
  int depth = 0;
  if (!unused(conn)) {
    SqlConnHandle *c = valid_conn(conn);
    if (c == nullptr) return kInvalid;
    // Cleared first, so that what is queued afterwards belongs to this call.
    KQSQLFreeDiags(c->call_diags);
    if (c->state != kConnected) {
      push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
      return kError;
    }
    // The flag is set while a server call is under way, as server_fetch does around a fetch.
    if (c->flags_b & kBusy) {
      push_pair(c->call_diags, KQMSG_ODB_SEQUENCE);
      return kError;
    }
    depth = c->tx_depth;
    targets.push_back(c);
  } else {
    e = valid_env(env);
    if (e == nullptr) return kInvalid;
    KQSQLFreeDiags(e->call_diags);
    if (e->connections == nullptr) {
      push_pair(e->call_diags, KQMSG_ODB_NOT_CONNECTED);
      return kError;
    }
    for (SqlConnHandle *c = e->connections; c != nullptr; c = c->next) {
      KQSQLFreeDiags(c->call_diags);
      if (c->state != kConnected) {
        push_pair(c->call_diags, KQMSG_ODB_NOT_CONNECTED);
        return kError;
      }
      if (c->flags_b & kBusy) {
        push_pair(c->call_diags, KQMSG_ODB_SEQUENCE);
        return kError;
      }
      depth += c->tx_depth;
      targets.push_back(c);
    }
  }
  if (operation_level(operation) < 0) {
    for (SqlConnHandle *c : targets)
      push_pair(c->call_diags, KQMSG_ODB_BAD_TX_OPERATION);
    return kError;
  }
  // Nothing open on the targets makes commit and rollback a success without a call. The depths are
  // summed: with 0 and 2 the sum is 2, and both connections get the step. Since the operation was
  // checked before, an unknown code is refused even at depth 0.
  if ((operation == SQLCLIENT_TX_COMMIT || operation == SQLCLIENT_TX_ROLLBACK) && depth == 0) return kOk;
  // Stops at the first failure; connections already handled are not undone.
  for (SqlConnHandle *c : targets)
    if (int rc = transact_one(c, operation, explicit_call != 0); rc != 0) return rc;
  return kOk;
}

// Marks the transaction as open by the flag alone, with no server call and no change of depth.
KQ_EXPORT int KQSQLWorkBegin(SqlConnHandle *conn) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  c->flags_b |= kTxOpen;
  return kOk;
}

// Clears the mark whatever the depth is, and does so before the option is tested, so it is gone
// even when kError is returned.
KQ_EXPORT int KQSQLWorkEnd(SqlConnHandle *conn) {
  SqlConnHandle *c = valid_conn(conn);
  if (c == nullptr) return kInvalid;
  c->flags_b &= ~kTxOpen;
  if (c->options->flags_a & kOptUseTgiTx) {
    push_pair(c->call_diags, KQMSG_ODB_NOT_CAPABLE);
    return kError;
  }
  return kOk;
}

KQ_EXPORT int KQSQLWorkDone(SqlConnHandle *conn, SqlStmtHandle *) {
  return KQSQLWorkEnd(conn);
}
}
