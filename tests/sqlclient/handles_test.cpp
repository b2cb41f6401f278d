// Environment, connection and statement handles as a caller uses them:
// allocation and free in their order, the holder variables, validation,
// the four free options, cursor names and the session's local connection.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client_support.h"
#include "velmora/vdesc.h"

using namespace sqltest;
using namespace velmora::sqlclient;

// Each test builds a small tree of handles, an environment with connections and statements under
// it, and checks a call twice: by its return code and by the diagnostic state queued on the handle
// that carries the error. Tests that need a connected handle mostly take one from
// local_connection, and most end by passing the environment to release. Some set state and flag
// fields by hand to reach a condition without running a statement. The list of released holders is
// shared at namespace scope, so a test that reads it has to clear it first.
[[maybe_unused]] ::testing::Environment *const g_no_installation =
    ::testing::AddGlobalTestEnvironment(new sqltest::NoInstallation);

namespace {

// The release callback receives nothing but the holder variable, so what it sees has to be kept
// outside the test body. Order is preserved, which lets a test check the sequence of releases as
// well as their number.
std::vector<vdesc *> g_released;
void on_release(vdesc *v) {
  g_released.push_back(v);
}

} // namespace

TEST(Handles, AnEnvironmentWithAConnectionIsNotFreedUntilTheConnectionGoes) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  // The refusal leaves the environment valid, so its diagnostic can still be read and the same
  // handle freed once the connection is gone.
  EXPECT_EQ(KQSQLFreeEnv(env, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(env, nullptr, nullptr), "S1010");
  EXPECT_EQ(KQSQLFreeConnect(c, nullptr), 0);
  EXPECT_EQ(KQSQLFreeEnv(env, nullptr), 0);
  EXPECT_EQ(KQSQLFreeEnv(env, nullptr), SQLCLIENT_INVALID_HANDLE) << "a freed record is refused, not read";
}

TEST(Handles, InvalidHandlesGiveMinusTwoWithNothingQueued) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  // All bits set gives a non-null pointer to no record, a case that a null check alone would let
  // through.
  auto *ones = reinterpret_cast<SqlStmtHandle *>(~uintptr_t{0});
  EXPECT_EQ(KQSQLFreeStmt(nullptr, SQLCLIENT_DROP, nullptr), SQLCLIENT_INVALID_HANDLE);
  EXPECT_EQ(KQSQLFreeStmt(ones, SQLCLIENT_DROP, nullptr), SQLCLIENT_INVALID_HANDLE);
  // This pointer leads to a live record of the wrong kind, so being allocated is not enough to
  // pass as a statement.
  EXPECT_EQ(KQSQLFreeStmt(reinterpret_cast<SqlStmtHandle *>(env), SQLCLIENT_DROP, nullptr),
            SQLCLIENT_INVALID_HANDLE)
      << "an environment is no statement";
  EXPECT_EQ(KQSQLAllocStmt(reinterpret_cast<SqlConnHandle *>(env), nullptr, nullptr, nullptr),
            SQLCLIENT_INVALID_HANDLE);
  // The environment was passed twice under a false type; its empty queue shows that neither
  // refusal left a diagnostic on the record behind the pointer.
  EXPECT_EQ(next_diag(env, nullptr, nullptr).rc, SQLCLIENT_NO_DATA);
  release(env);
}

TEST(Handles, ANewConnectionHasTheDefaultMarksAndRefusesStatementsUntilConnected) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = nullptr;
  // With no output pointer there is no new handle to carry the error, so it is queued on the
  // parent environment.
  EXPECT_EQ(KQSQLAllocConnect(env, nullptr, nullptr, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(env, nullptr, nullptr), "S1009");
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  EXPECT_EQ(c->marks, (std::array<uint8_t, 5>{255, 254, 253, 252, 251}));
  EXPECT_EQ(c->null_mark, 128);
  EXPECT_EQ(c->state, 2);
  // Equality, not a bit test: one extra default flag would fail here as surely as a missing one.
  EXPECT_EQ(c->flags_b, kSendIdentity | kOpt997 | kOpt999 | kAutoCommit);
  EXPECT_EQ(c->flags & kConnQci, 0u) << "the engine never marks its connections as the call interface's";
  SqlStmtHandle *s = nullptr;
  EXPECT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "08003");
  // The connection is still unconnected, yet the state is S1009 and not 08003: the missing output
  // pointer is reported ahead of the missing connection.
  EXPECT_EQ(KQSQLAllocStmt(c, nullptr, nullptr, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "S1009");

  // Connected, it cannot be freed, and stays usable.
  ASSERT_EQ(KQSQLConnect(c, "localkq", 7, "", 0, "", 0), 0);
  EXPECT_EQ(KQSQLFreeConnect(c, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "S1010");
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  EXPECT_EQ(s->state, 1);
  EXPECT_EQ(s->current_row, -1);
  EXPECT_EQ(s->param_rows, 1u);
  EXPECT_EQ(c->statement_count, 1);
  release(env);
}

TEST(Handles, AHandleHeldByTwoVariablesGoesWithTheLastDrop) {
  SqlEnvHandle *env = nullptr;
  vdesc henv1{}, henv2{}, hstmt1{}, hstmt2{};
  g_released.clear();
  ASSERT_EQ(KQSQLAllocEnv(&env, on_release, &henv1), 0);
  ASSERT_EQ(KQSQLAddVarRef(env, &henv2), 0);
  SqlConnHandle *c = local_connection(env);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, on_release, &hstmt1), 0);
  ASSERT_EQ(KQSQLAddVarRef(s, &hstmt2), 0);
  EXPECT_EQ(KQSQLDropVarRef(s, &henv1), SQLCLIENT_ERROR) << "not a holder of the statement";

  // Dropping takes away one holder at a time. After this call hstmt2 remains and the connection
  // still counts 1 statement; the next drop removes the last holder, and the count falls to 0.
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_DROP, &hstmt1), 0);
  EXPECT_NE(valid_stmt(s), nullptr) << "the second holder keeps it";
  EXPECT_EQ(c->statement_count, 1);
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_DROP, &hstmt2), 0);
  EXPECT_EQ(valid_stmt(s), nullptr);
  EXPECT_EQ(c->statement_count, 0);
  // The callback runs for each dropped holder, even when the record survives. It also runs for
  // hstmt2, which was added without a callback of its own.
  EXPECT_EQ(g_released, (std::vector<vdesc *>{&hstmt1, &hstmt2}));

  // State 2 is that of an unconnected handle; in state 3 the free would be refused with S1010.
  c->state = 2;
  ASSERT_EQ(KQSQLFreeConnect(c, nullptr), 0);
  // The return code is 0 whether or not the record goes away, so only the validity check tells the
  // two drops apart.
  EXPECT_EQ(KQSQLFreeEnv(env, &henv1), 0);
  EXPECT_NE(valid_env(env), nullptr);
  EXPECT_EQ(KQSQLFreeEnv(env, &henv2), 0);
  EXPECT_EQ(valid_env(env), nullptr);
}

TEST(Handles, CursorNamesAreOneToEighteenCharactersAndUniquePerConnection) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c1 = local_connection(env), *c2 = local_connection(env);
  SqlStmtHandle *a = nullptr, *b = nullptr, *other = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c1, &a, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLAllocStmt(c1, &b, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLAllocStmt(c2, &other, nullptr, nullptr), 0);

  const std::string n18(18, 'C'), n19(19, 'C');
  // The rows depend on their order. The first gives a its 18-character name, which b is then
  // refused with 3C000 on the same connection, while other may take it on the second connection.
  struct Case {
    SqlStmtHandle *stmt;
    const char *name;
    int length;
    int rc;
    const char *state;
  } cases[] = {
      {a, n18.c_str(), 18, 0, "00000"},
      {a, n19.c_str(), 19, SQLCLIENT_ERROR, "34000"},
      {a, "", 0, SQLCLIENT_ERROR, "34000"},
      {a, nullptr, 5, SQLCLIENT_ERROR, "34000"},
      {b, n18.c_str(), 18, SQLCLIENT_ERROR, "3C000"},
      {other, n18.c_str(), 18, 0, "00000"},
      {b, "ABCDEFGHIJ", 10, 0, "00000"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.name ? k.name : "(null)") + "/" + std::to_string(k.length));
    EXPECT_EQ(KQSQLSetCursorName(k.stmt, k.name, k.length), k.rc);
    EXPECT_EQ(next_diag(nullptr, nullptr, k.stmt).state, k.state);
  }
  EXPECT_EQ(a->cursor_name, n18) << "a refused name leaves the old one";

  char buf[32];
  // Five bytes hold four characters and the terminator, so ABCDEFGHIJ comes back as ABCD with the
  // code that marks a truncated result.
  EXPECT_EQ(KQSQLGetCursorName(b, buf, 5), SQLCLIENT_OK_INFO);
  EXPECT_STREQ(buf, "ABCD");
  EXPECT_EQ(KQSQLGetCursorName(b, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ABCDEFGHIJ");
  EXPECT_EQ(KQSQLGetCursorName(b, nullptr, 5), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, nullptr, b), "S1090");
  SqlStmtHandle *unnamed = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c2, &unnamed, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLGetCursorName(unnamed, buf, sizeof buf), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, nullptr, unnamed), "S1015");

  // In state 3 (executed) the name cannot change.
  a->state = 3;
  EXPECT_EQ(KQSQLSetCursorName(a, "X", 1), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, nullptr, a), "24000");
  a->state = 1;
  release(env);
}

TEST(Handles, FreeOptionsOutsideOneToFourChangeNothing) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = local_connection(env);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetCursorName(s, "KEEP", 4), 0);
  // These are the nearest values on either side of the valid range; the cursor name serves as
  // evidence that nothing was reset.
  for (int option : {0, 5}) {
    EXPECT_EQ(KQSQLFreeStmt(s, option, nullptr), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(nullptr, nullptr, s), "S1092");
    EXPECT_EQ(s->cursor_name, "KEEP");
  }
  // Close of an ordinary statement keeps it and its name; reset parameters
  // clears the parameter rows.
  s->stmt_flags |= kParamRows;
  s->param_rows = 5;
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_CLOSE, nullptr), 0);
  EXPECT_EQ(s->cursor_name, "KEEP");
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_RESET_PARAMS, nullptr), 0);
  EXPECT_EQ(s->param_rows, 1u);
  EXPECT_EQ(s->stmt_flags & kParamRows, 0u);
  // A statement of another call in progress on the connection: close waits.
  c->flags_b |= kBusy;
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_CLOSE, nullptr), SQLCLIENT_ERROR);
  EXPECT_EQ(state_of(nullptr, nullptr, s), "S1010");
  // A close is refused while this bit is set, so it is cleared before the handles are released.
  c->flags_b &= ~kBusy;
  release(env);
}

TEST(Handles, TheLocalConnectionFillsTheSessionVariablesAndItsStatementSurvivesDrop) {
  vdesc henv{}, hdbc{}, hstmt{};
  ASSERT_EQ(KQSQLLocalConnect(&henv, &hdbc, &hstmt), 0);
  // The call returns its handles only through the variables, and each pointer is validated before
  // its fields are read.
  auto *env = static_cast<SqlEnvHandle *>(henv.w0.obj);
  auto *c = static_cast<SqlConnHandle *>(hdbc.w0.obj);
  auto *s = static_cast<SqlStmtHandle *>(hstmt.w0.obj);
  ASSERT_NE(valid_env(env), nullptr);
  ASSERT_NE(valid_conn(c), nullptr);
  ASSERT_NE(valid_stmt(s), nullptr);
  EXPECT_EQ(env->holders, std::vector<vdesc *>{&henv});
  EXPECT_EQ(c->holders, std::vector<vdesc *>{&hdbc});
  EXPECT_EQ(c->state, 3);
  EXPECT_EQ(c->dsn, "localkq");
  EXPECT_EQ(c->dbms_type, "VELMORA");
  EXPECT_EQ(c->remote, 0) << "127.0.0.1 is served by the local routines";
  EXPECT_TRUE(c->flags & kConnLocal);
  EXPECT_TRUE(c->flags & kConnLocalHost);
  EXPECT_EQ(env->flags & kEnvLocalNext, 0u) << "moved to the connection";
  EXPECT_TRUE(s->stmt_flags & kLocalStmt);

  ASSERT_EQ(KQSQLSetCursorName(s, "MINE", 4), 0);
  s->text = "SELECT * FROM T";
  // Text and state are set by hand so that the reset has something to undo. Unlike a close, which
  // keeps the cursor name, this drop clears it too.
  s->state = 2;
  EXPECT_EQ(KQSQLFreeStmt(s, SQLCLIENT_DROP, &hstmt), 0);
  ASSERT_NE(valid_stmt(s), nullptr) << "the local statement is only reset";
  EXPECT_EQ(s->state, 1);
  EXPECT_TRUE(s->cursor_name.empty());
  EXPECT_TRUE(s->text.empty());
  // With the flag set a drop only resets the statement, so it is cleared to make the statement an
  // ordinary one before release.
  s->stmt_flags &= ~kLocalStmt;
  release(env);
}
