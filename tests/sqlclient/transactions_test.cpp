// Transactions of connections: the "ODBC_server" resource manager driven by
// the engine's BASIC transactions over a server connection (whose server
// calls the test records) and the local connection together, the switch's
// answers when a call fails or nobody takes part, and the application's own
// transaction calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "client_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/sq_calls.h"
#include "velmora/tx.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// The server's answers and the calls it received.
struct Server {
  // Filled in call order by the three transaction handlers and emptied by taken(), so a check sees
  // just the calls made since the previous taken().
  std::vector<std::string> calls;
  // Returned by begin, commit and rollback alike after they record the call, so setting it nonzero
  // makes all three fail until it is set back to 0.
  int32_t status = 0;
};
// The handlers are plain functions with no context argument, so they reach the record through this
// global. Tests that use with_server change it in a child process, and nothing carries over to the
// next test.
Server g_server;

// Echoes the requested isolation back as the level. Connection 3, session 7 and isolation 1 are
// recorded as "begin c3 s7 iso1". The out-parameters are set even when the status reports a
// failure.
int32_t on_begin(int32_t conn, int16_t session, uint16_t isolation, int16_t *level, int32_t *error) {
  g_server.calls.push_back("begin c" + std::to_string(conn) + " s" + std::to_string(session) + " iso" +
                           std::to_string(isolation));
  *level = static_cast<int16_t>(isolation);
  *error = 0;
  return g_server.status;
}
// Records the session but not the connection, and answers level 0; on_rollback does the same under
// its own word.
int32_t on_commit(int32_t, int16_t session, int16_t *level, int32_t *error) {
  g_server.calls.push_back("commit s" + std::to_string(session));
  *level = 0;
  *error = 0;
  return g_server.status;
}
int32_t on_rollback(int32_t, int16_t session, int16_t *level, int32_t *error) {
  g_server.calls.push_back("rollback s" + std::to_string(session));
  *level = 0;
  *error = 0;
  return g_server.status;
}

// Joins the entries with ", " and empties the record. An empty result means that no begin, commit
// or rollback reached the server; calling it and ignoring the result discards what was recorded.
std::string taken() {
  std::string out;
  for (const std::string &c : g_server.calls)
    out += (out.empty() ? "" : ", ") + c;
  g_server.calls.clear();
  return out;
}

// The host of <far> is not the loopback address, and the tests expect its connection to be remote.
// <plain> has a DBMSTYPE other than VELMORA, which names a section of its own that holds no
// entries.
constexpr const char *kConfig = "[ODBC DATA SOURCES]\n"
                                "<localkq>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 127.0.0.1\n"
                                "<far>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 192.0.2.10\n"
                                "<plain>\nDBMSTYPE = MYDB\nNETWORK = TCP/IP\n"
                                "[MYDB]\n";

// Runs body in a process of its own attached to an engine, with the server
// calls recorded and an environment holding the configuration above.
template <class F> void with_server(F body) {
  // Checks that fail in the child are not counted by the parent's gtest, so the result travels as
  // the exit code: 0 for success, 1 for a failed check, 2 when the engine could not be attached.
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    velmora::test::TempDir dir;
    const auto path = dir.write("kqodbc.config", kConfig);
    SqlEnvHandle *env = nullptr;
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
    // The handlers are never put back, because the table they are written to ends with the child
    // process.
    remote_calls().tx_begin = on_begin;
    remote_calls().commit = on_commit;
    remote_calls().rollback = on_rollback;
    body(env);
    // A failing ASSERT inside body returns from body only, so the outcome is read from gtest's own
    // record.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

} // namespace

// Goes through the engine's TXbegin, TXcommit and TXrollback only, in two rounds: one transaction
// that is committed and one that is rolled back. After each round both connections must be back at
// depth 0.
TEST(OdbcServerRm, ABasicTransactionBeginsCommitsAndRollsBackOnTheServerAndLocalConnections) {
  with_server([](SqlEnvHandle *env) {
    SqlConnHandle *far = loaded_connection(env, "far");
    SqlConnHandle *local = local_connection(env);
    ASSERT_EQ(far->remote, 1);
    ASSERT_EQ(local->remote, 0);
    // Done before the first TXbegin: registration is what lets the engine's transaction calls
    // reach the two connections.
    ASSERT_EQ(KQSQLRegisterRM(nullptr), 0);

    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    EXPECT_EQ(taken(), "begin c3 s7 iso1") << "the local connection shares the engine's transaction";
    // Both connections change state although the server saw a single begin. The commit below has
    // to undo all three changes: depth, open flag and auto-commit.
    for (SqlConnHandle *c : {far, local}) {
      EXPECT_EQ(c->tx_depth, 1);
      EXPECT_TRUE(c->flags_b & kTxOpen);
      EXPECT_FALSE(c->flags_b & kAutoCommit);
    }
    // Counts transactions, not participants: two connections take part and the count is 1.
    EXPECT_EQ(global_transactions(), 1);
    EXPECT_TRUE(velmora::tx_external_in_use()) << "a remote server takes part: line input is refused";
    // Allocated just to read its starting flags, and freed before the commit so that the checks
    // after it concern far and local alone.
    SqlConnHandle *late = nullptr;
    ASSERT_EQ(KQSQLAllocConnect(env, &late, nullptr, nullptr), 0);
    EXPECT_FALSE(late->flags_b & kAutoCommit) << "allocated inside a global transaction";
    ASSERT_EQ(KQSQLFreeConnect(late, nullptr), 0);

    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(taken(), "commit s7");
    for (SqlConnHandle *c : {far, local}) {
      EXPECT_EQ(c->tx_depth, 0);
      EXPECT_FALSE(c->flags_b & kTxOpen);
      EXPECT_TRUE(c->flags_b & kAutoCommit);
    }
    EXPECT_EQ(global_transactions(), 0);
    EXPECT_FALSE(velmora::tx_external_in_use());

    // The record is not read between begin and rollback, so the next taken() returns both entries
    // in one string, in order.
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    ASSERT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(taken(), "begin c3 s7 iso1, rollback s7");
    EXPECT_EQ(far->tx_depth, 0);
    EXPECT_EQ(local->tx_depth, 0);
    release(env);
  });
}

// Calls the switch's functions directly instead of going through TXbegin, so that their return
// codes can be checked one by one.
TEST(OdbcServerRm, FailingServerCallsGiveTheXaCodesAndAnEndWithoutParticipantsGivesMinusFour) {
  with_server([](SqlEnvHandle *env) {
    // Makes sure this environment is the only one in the chain. It has no connections yet, so none
    // from elsewhere can take part in the end below.
    ASSERT_EQ(environment_chain(), env);
    ASSERT_EQ(env->next, nullptr);
    EXPECT_EQ(KQSQLTxEnd(nullptr, 1, 0), -4) << "no connection took part";

    SqlConnHandle *far = loaded_connection(env, "far");
    ASSERT_EQ(KQSQLTxStart(nullptr, 1, 0), 0);
    ASSERT_EQ(far->tx_depth, 1);
    g_server.status = 81002;
    // The caller gets 101, not the server's 81002; that number appears only in the text of the
    // second diagnostic.
    EXPECT_EQ(KQSQLTxCommit(nullptr, 1, 0), 101);
    EXPECT_EQ(far->tx_depth, 1) << "a failing commit keeps the depth";
    // Diagnostics come off one at a time: state_of takes 08007, and next_diag then finds IM985
    // behind it.
    EXPECT_EQ(state_of(nullptr, far, nullptr), "08007");
    const Diag d = next_diag(nullptr, far, nullptr);
    EXPECT_EQ(d.state, "IM985");
    EXPECT_EQ(d.text, "[Orvik][SQL Client][RPC] error code = 81002");
    EXPECT_EQ(KQSQLTxRollback(nullptr, 1, 0), 101);
    EXPECT_EQ(far->tx_depth, 0) << "a failing rollback still lowers it";

    // A begin that fails leaves the global count as it was.
    EXPECT_EQ(KQSQLTxStart(nullptr, 1, 0), SQLCLIENT_ERROR);
    EXPECT_EQ(global_transactions(), 1) << "only the first start counted";
    // The count is still 1 from the first start, since neither the failed commit nor the failed
    // rollback lowered it. The end is the call that brings it to 0.
    EXPECT_EQ(KQSQLTxEnd(nullptr, 1, 0), 0);
    EXPECT_EQ(global_transactions(), 0);
    g_server.status = 0;
    // Discards the calls recorded so far, so that the empty record expected further down speaks
    // only for what follows.
    taken();

    // A connection of no kind whose options use the TGI transaction.
    SqlConnHandle *plain = loaded_connection(env, "plain");
    ASSERT_TRUE(plain->options->flags_a & kOptUseTgiTx);
    // Takes far out of the next transaction, which leaves plain as the one connection whose depth
    // rises.
    far->flags_b |= kAppControlled;
    ASSERT_EQ(KQSQLTxStart(nullptr, 1, 0), 0);
    EXPECT_EQ(plain->tx_depth, 1);
    // The server status is 0 again and no call is recorded, so this error comes from the client
    // itself, with IM984 as its reason.
    EXPECT_EQ(KQSQLTxCommit(nullptr, 1, 0), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(nullptr, plain, nullptr), "IM984");
    EXPECT_EQ(taken(), "") << "an application-controlled connection is left alone";
    EXPECT_EQ(KQSQLTxEnd(nullptr, 1, 0), -4);
    release(env);
  });
}

// Follows the depth of one connection through KQSQLTransact: 0 at first, 3 after three begins, 2
// after a rollback, and still 2 after a commit under application control.
TEST(OdbcServerRm, TheApplicationsOwnTransactCalls) {
  with_server([](SqlEnvHandle *env) {
    SqlConnHandle *far = loaded_connection(env, "far");
    EXPECT_EQ(KQSQLTransact(nullptr, nullptr, SQLCLIENT_TX_COMMIT, 1), SQLCLIENT_INVALID_HANDLE);
    EXPECT_EQ(KQSQLTransact(nullptr, far, SQLCLIENT_TX_COMMIT, 1), 0);
    EXPECT_EQ(taken(), "") << "depth 0: nothing to commit";
    // 6 is not an operation the call accepts; it is refused with S1012 and the connection stays
    // usable for the begins below.
    EXPECT_EQ(KQSQLTransact(nullptr, far, 6, 1), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(nullptr, far, nullptr), "S1012");

    // The first begin goes out at this default, 2. The same call repeated inside the open
    // transaction sends 42, and operation 11 sends 4.
    far->default_isolation = 2;
    EXPECT_EQ(KQSQLTransact(nullptr, far, SQLCLIENT_TX_BEGIN, 1), 0);
    EXPECT_EQ(KQSQLTransact(nullptr, far, SQLCLIENT_TX_BEGIN, 1), 0);
    EXPECT_EQ(KQSQLTransact(nullptr, far, 11, 1), 0);
    EXPECT_EQ(taken(), "begin c3 s7 iso2, begin c3 s7 iso42, begin c3 s7 iso4");
    EXPECT_EQ(far->tx_depth, 3);
    // With a null connection the call works through the environment, whose one connection is far.
    // One rollback lowers the depth by one level, from 3 to 2.
    EXPECT_EQ(KQSQLTransact(env, nullptr, SQLCLIENT_TX_ROLLBACK, 1), 0);
    EXPECT_EQ(taken(), "rollback s7");
    EXPECT_EQ(far->tx_depth, 2);

    // Under the application's control a VELMORA connection stays in a
    // transaction after a commit.
    far->flags_b |= kAppControlled;
    EXPECT_EQ(KQSQLTransact(nullptr, far, SQLCLIENT_TX_COMMIT, 1), 0);
    // The commit lowers the depth from 2 to 1 and the begin that follows at once raises it to 2
    // again. That begin carries isolation 0, not the default of 2 set above.
    EXPECT_EQ(taken(), "commit s7, begin c3 s7 iso0");
    EXPECT_EQ(far->tx_depth, 2);

    // Forced by hand. The commit then stops with 08003, the SQLSTATE for a connection that is not
    // open.
    far->state = 2;
    EXPECT_EQ(KQSQLTransact(nullptr, far, SQLCLIENT_TX_COMMIT, 1), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(nullptr, far, nullptr), "08003");
    release(env);
  });
}

// Runs in the test's own process, with no engine attached and no configuration file set, so the
// options are the built-in defaults.
TEST(OdbcServerRm, TheImplicitUnitOfWorkIsRefusedWhereTheTgiTransactionIsUsed) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = local_connection(env);
  ASSERT_EQ(c->options->flags_a & kOptUseTgiTx, kOptUseTgiTx) << "from the GENERIC defaults";
  EXPECT_EQ(KQSQLWorkBegin(c), 0);
  EXPECT_TRUE(c->flags_b & kTxOpen);
  // The end fails but still clears kTxOpen, so the connection is ready for the second begin below.
  EXPECT_EQ(KQSQLWorkEnd(c), SQLCLIENT_ERROR);
  EXPECT_FALSE(c->flags_b & kTxOpen);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "IM984");
  c->options->flags_a &= ~kOptUseTgiTx;
  EXPECT_EQ(KQSQLWorkBegin(c), 0);
  EXPECT_EQ(KQSQLWorkDone(c, nullptr), 0);
  EXPECT_FALSE(c->flags_b & kTxOpen);
  EXPECT_EQ(KQSQLWorkEnd(nullptr), SQLCLIENT_INVALID_HANDLE);
  release(env);
}

namespace {

// A server that opens cursor 5, takes any text as a query of one column
// and runs it at the isolation its transaction was begun with (2).
constexpr int32_t kServerIsolation = 2;
int on_open(int, int16_t, const char *, int16_t *cursor, int32_t *error) {
  *cursor = 5;
  *error = 0;
  return 0;
}
// Reports zero parameters, so the statement can be executed without binding anything.
int on_associate(int, int16_t, const char *, int16_t *nparams, int32_t *error, int32_t *kind) {
  *nparams = 0;
  *error = 0;
  *kind = 2;
  return 0;
}
// Both the column array and its name are allocated with KQmalloc and handed over; the handler
// keeps no pointer to them.
int on_describe(int, int16_t, SqColumnDesc **columns, int16_t *count, int32_t *error, uint32_t) {
  auto *col = static_cast<SqColumnDesc *>(KQmalloc(sizeof(SqColumnDesc)));
  *col = SqColumnDesc{};
  col->attr[0] = 1;
  col->attr[1] = 10;
  // The length is 4, but five bytes are allocated and copied so that the name keeps its
  // terminating zero.
  col->a = SqText{4, static_cast<char *>(KQmalloc(5))};
  std::memcpy(col->a.text, "NAME", 5);
  *columns = col;
  *count = 1;
  *error = 0;
  return 0;
}
// The level reported here is the isolation the cursor counts as run at; a later fetch is held
// against it.
int on_exec(int, int16_t, int32_t, int32_t *rows, int32_t *level, int32_t *error) {
  *rows = 0;
  *level = kServerIsolation;
  *error = 0;
  return 0;
}
int on_close(int, int16_t, int32_t *error) {
  *error = 0;
  return 0;
}
// The server's text of a message number: "message <number>".
int on_error_message(int, int16_t, int32_t msgno, char *text, int32_t size, int32_t *out_msgno, int32_t *next) {
  // Gives "message 930149" for 930149, which is the text the test looks for in the refusal.
  std::snprintf(text, static_cast<size_t>(size), "message %d", msgno);
  *out_msgno = msgno;
  *next = 0;
  return 0;
}
// Column callback for KQSQLFetch that does nothing, as the test looks at the diagnostics and not
// at data.
int no_column(SqlStmtHandle *, void *) {
  return 0;
}

} // namespace

// Runs a statement at isolation 2, opens a nested transaction at 4 where the fetch must be
// refused, then rolls that one back and fetches again.
TEST(OdbcServerRm, AFetchAfterTheTransactionChangedIsolationIsRefused) {
  with_server([](SqlEnvHandle *env) {
    ServerCalls &calls = remote_calls();
    calls.open = on_open;
    calls.associate = on_associate;
    calls.describe = on_describe;
    calls.exec = on_exec;
    calls.close = on_close;
    calls.error_message = on_error_message;
    SqlConnHandle *far = loaded_connection(env, "far");
    ASSERT_EQ(KQSQLRegisterRM(nullptr), 0);
    // Begun at the same isolation that on_exec reports, so the cursor and its transaction agree
    // until the nested begin.
    ASSERT_EQ(TXbegin(TXM_USER, kServerIsolation), 0);
    SqlStmtHandle *s = nullptr;
    ASSERT_EQ(KQSQLAllocStmt(far, &s, nullptr, nullptr), 0);
    const std::string text = "SELECT NAME FROM CUST";
    ASSERT_EQ(KQSQLPrepare(s, text.c_str(), static_cast<int>(text.size())), 0) << state_of(nullptr, nullptr, s);
    ASSERT_EQ(KQSQLExecute(s, KQSQLParamToWire, nullptr), 0) << state_of(nullptr, nullptr, s);
    EXPECT_EQ(s->exec_depth, 1) << "executed inside the connection's transaction";

    // A nested transaction at another isolation: the cursor's rows are not
    // fetched under it.
    ASSERT_EQ(TXbegin(TXM_USER, 4), 0);
    EXPECT_EQ(KQSQLFetch(s, no_column), SQLCLIENT_ERROR);
    const Diag refused = next_diag(nullptr, nullptr, s);
    EXPECT_EQ(refused.state, "S1000");
    EXPECT_EQ(refused.native, 930149);
    EXPECT_NE(refused.text.find("message 930149"), std::string::npos) << refused.text;
    // Back at the isolation it ran at, the fetch goes to the server (which
    // this test does not reach).
    ASSERT_EQ(TXrollback(TX_active), 0);
    KQSQLFetch(s, no_column);
    EXPECT_NE(next_diag(nullptr, nullptr, s).native, 930149);
    // Ends the outer transaction; the rollback before it ended only the nested one.
    ASSERT_EQ(TXrollback(TX_active), 0);
    taken();
    release(env);
  });
}
