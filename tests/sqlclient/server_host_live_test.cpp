// The SQL server host kqsqld as a real process on loopback: a client logs
// on over RPC with its password, runs a SELECT over the demo CUST file and
// fetches its rows through the remote stubs; a table made by a client's
// CREATE TABLE takes rows and is listed in the catalog's tables of tables
// and of columns; a wrong or an empty password is refused over TCP; a
// client that has not logged on, or whose Logon was refused, gets nothing
// run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fetched_rows.h"
#include "sq_internal.h"
#include "sql_server_host.h"
#include "velmora/kqrpc.h"
#include "velmora/message_numbers.h"
#include "velmora/sq_calls.h"

namespace {

using velmora::test::fetched_rows;
using velmora::test::SqlServerHost;

struct Logon {
  int connection = 0;
  int16_t session = 0;
  int32_t error = -1;
};

Logon log_on(const SqlServerHost &server, const char *password) {
  Logon l;
  kqrpc_init();
  kqrpc_set_encryption_state(0);
  int status = -1;
  kqrpc_wait wait{30, 0};
  l.connection = kqrpc_connect(server.host().c_str(), "sqlserver", &wait, &status);
  if (l.connection == 0) return l;
  SQsetStatementWait(60, 0);
  int32_t flags = 0, pid = 0, version = 0, fixed = 0, level = 0;
  if (SQLogon(l.connection, server.user().c_str(), password, SqlServerHost::kAccount, &l.session, &flags,
              &l.error, &pid, &version, &fixed, &level, 12, nullptr) != 0)
    l.error = -1;
  return l;
}

TEST(SqlServerHostLive, AClientLogsOnRunsASelectAndFetchesItsRows) {
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  Logon l = log_on(server, SqlServerHost::password());
  ASSERT_NE(l.connection, 0);
  ASSERT_EQ(l.error, 0) << server.errors();
  int16_t cursor = 0, nparams = 0;
  int32_t error = -1, kind = 0, rows = 0, level = 0;
  ASSERT_EQ(SQOpen(l.connection, l.session, nullptr, &cursor, &error), 0);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(SQAssociate(l.connection, cursor, "SELECT @ID, NAME, CITY FROM CUST WHERE @ID < 4 ORDER BY @ID;",
                        &nparams, &error, &kind),
            0);
  ASSERT_EQ(error, 0) << server.errors();
  ASSERT_EQ(SQExec(l.connection, cursor, 1, &rows, &level, &error), 0);
  EXPECT_EQ(error, 930993) << "a query's completion for a newer client";
  const std::vector<std::string> got = fetched_rows(l.connection, cursor);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].substr(0, 2), std::to_string(i + 1) + "|") << got[i];
    EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '|'), 2) << got[i];
  }
  ASSERT_EQ(SQClose(l.connection, cursor, &error), 0);
  ASSERT_EQ(SQLogoff(l.connection, l.session, &error), 0);
  kqrpc_close(l.connection);
}

// One statement on a new cursor: Open, Associate, Exec; the Associate and
// Exec error codes (the Exec's completion code counted as 0).
std::pair<int32_t, int32_t> run(const Logon &l, const char *text, int16_t *cursor_out = nullptr) {
  int16_t cursor = 0, nparams = 0;
  int32_t error = -1, kind = 0, rows = 0, level = 0;
  EXPECT_EQ(SQOpen(l.connection, l.session, nullptr, &cursor, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(SQAssociate(l.connection, cursor, text, &nparams, &error, &kind), 0);
  const int32_t associated = error;
  if (associated != 0) return {associated, -1};
  EXPECT_EQ(SQExec(l.connection, cursor, 1, &rows, &level, &error), 0);
  if (error >= 930991 && error <= 930993) error = 0;
  if (cursor_out != nullptr)
    *cursor_out = cursor;
  else
    SQClose(l.connection, cursor, &kind);
  return {associated, error};
}

TEST(SqlServerHostLive, ATableCreatedByAClientStatementIsReportedMadeAndTakesRows) {
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  Logon l = log_on(server, SqlServerHost::password());
  ASSERT_EQ(l.error, 0) << server.errors();
  using Codes = std::pair<int32_t, int32_t>;
  EXPECT_EQ(run(l, "CREATE TABLE PARTS (PNO INT NOT NULL PRIMARY KEY, PNAME VARCHAR(20));"), Codes(0, 0))
      << server.errors();
  EXPECT_EQ(run(l, "INSERT INTO PARTS VALUES (7, 'BOLT');"), Codes(0, 0));
  int16_t cursor = 0;
  ASSERT_EQ(run(l, "SELECT PNO, PNAME FROM PARTS;", &cursor), Codes(0, 0));
  EXPECT_EQ(fetched_rows(l.connection, cursor), std::vector<std::string>{"7|BOLT"});
  int32_t error = 0;
  SQClose(l.connection, cursor, &error);
  // The client's list of tables (the query of SQLTables) names it.
  ASSERT_EQ(run(l, "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM KQ_TABLES ORDER BY 4, 1, 2, 3;",
                &cursor),
            Codes(0, 0))
      << server.errors();
  EXPECT_EQ(fetched_rows(l.connection, cursor),
            std::vector<std::string>{std::string(SqlServerHost::kAccount) + "|" + std::to_string(::getuid()) +
                                     "|PARTS|BASE|"});
  SQClose(l.connection, cursor, &error);
  // Its columns in the catalog's table of columns, with their types.
  ASSERT_EQ(run(l,
                "SELECT COLUMN_NAME, DATA_TYPE, CHAR_MAX_LENGTH, NULLABLE, MULTI_VALUE FROM KQ_COLUMNS WHERE "
                "TABLE_NAME = 'PARTS' ORDER BY COLUMN_NAME;",
                &cursor),
            Codes(0, 0))
      << server.errors();
  EXPECT_EQ(fetched_rows(l.connection, cursor), (std::vector<std::string>{"PNAME|VARCHAR|20|YES|S", "PNO|INTEGER||NO|S"}));
  SQClose(l.connection, cursor, &error);
  // The client's list of columns (the query of SQLColumns): the table of
  // tables, keyed by schema and name joined by a text mark, unnested on its
  // columns and joined with the table of columns on both key parts.
  ASSERT_EQ(run(l,
                "SELECT A.TABLE_SCHEMA, A.TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM UNNEST KQ_TABLES ON COLUMNS A, "
                "KQ_COLUMNS B WHERE A.TABLE_SCHEMA = B.TABLE_SCHEMA AND A.TABLE_NAME = B.TABLE_NAME AND A.COLUMNS = "
                "B.COLUMN_NAME AND A.TABLE_NAME LIKE 'PARTS';",
                &cursor),
            Codes(0, 0))
      << server.errors();
  const std::string schema = SqlServerHost::kAccount;
  EXPECT_EQ(fetched_rows(l.connection, cursor),
            (std::vector<std::string>{schema + "|PARTS|PNO|INTEGER", schema + "|PARTS|PNAME|VARCHAR"}));
  SQClose(l.connection, cursor, &error);
  // The same statement again: the table exists, and the refusal is the
  // client's error.
  EXPECT_EQ(run(l, "CREATE TABLE PARTS (PNO INT NOT NULL PRIMARY KEY);").first, 930113);
  ASSERT_EQ(SQLogoff(l.connection, l.session, &error), 0);
  kqrpc_close(l.connection);
}

TEST(SqlServerHostLive, AWrongOrEmptyPasswordIsRefusedOverTcp) {
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  for (const char *password : {"not-the-password", ""}) {
    Logon l = log_on(server, password);
    ASSERT_NE(l.connection, 0);
    EXPECT_NE(l.error, 0) << "password \"" << password << "\"";
    kqrpc_close(l.connection);
  }
}

// One request of every code, each well formed, so that only the gate
// stands between it and the local calls.
struct GatedRequest {
  const char *what;
  int code;
  std::vector<kqrpc_arg> values;
};

std::vector<GatedRequest> every_request() {
  using velmora::sqlclient::block_arg;
  using velmora::sqlclient::int_arg;
  using velmora::sqlclient::text_arg;
  static unsigned char none[1] = {0};
  const auto i = [](int32_t v) { return int_arg(v); };
  return {
      {"Open", SQ_OPEN, {i(1), text_arg("")}},
      {"Associate of a SELECT", SQ_ASSOCIATE, {i(1), text_arg("SELECT @ID, NAME, CITY FROM CUST;")}},
      {"Exec of the SELECT", SQ_EXEC, {i(1), i(1)}},
      {"Fetch", SQ_FETCH, {i(1), i(0), i(0)}},
      {"nDescribe", SQ_NDESCRIBE, {i(1)}},
      {"Associate of a CALL", SQ_ASSOCIATE, {i(2), text_arg("CALL *GATE();")}},
      {"Exec of the CALL", SQ_EXEC, {i(2), i(1)}},
      {"Associate of a VOC SELECT", SQ_ASSOCIATE, {i(3), text_arg("SELECT @ID FROM VOC;")}},
      {"Bind", SQ_BIND, {i(1), i(1), block_arg(1, none)}},
      {"Define", SQ_DEFINE, {i(1), i(1), i(1), i(1), i(10), i(0), i(1)}},
      {"DefBindExec", SQ_DEFBINDEXEC, {i(1), i(0), i(0), i(0), i(0), block_arg(0, none), block_arg(0, none)}},
      {"OutParams", SQ_OUTPARAMS, {i(1), i(1)}},
      {"Cancel", SQ_CANCEL, {i(1)}},
      {"Close", SQ_CLOSE, {i(1)}},
      {"Commit", SQ_COMMIT, {i(1)}},
      {"Rollback", SQ_ROLLBACK, {i(1)}},
      {"TXBegin", SQ_TXBEGIN, {i(1), i(0)}},
      {"ConnectOpts", SQ_CONNECTOPTS, {i(1005), i(1), text_arg("")}},
      {"GetInfo", SQ_GETINFO, {i(1), i(0)}},
      {"Connect", SQ_CONNECT, {i(0)}},
      {"Disconnect", SQ_DISCONNECT, {i(0)}},
  };
}

// Sends one request as the stubs send it; the reply's first value, or the
// RPC status of a call that failed.
int32_t first_value(int c, const GatedRequest &r) {
  std::vector<kqrpc_arg> args = r.values;
  args.push_back(velmora::sqlclient::int_arg(r.code));
  std::vector<kqrpc_arg> reply(KQRPC_MAXARGS);
  int n = 0;
  kqrpc_wait wait{30, 0};
  const int st = kqrpc_call(c, SQ_PROCEDURE, static_cast<int>(args.size()), args.data(), &n, reply.data(), &wait);
  if (st != 0) return st;
  return n >= 1 && reply[0].type == KQRPC_INTEGER ? reply[0].value.i : -1;
}

int connected(const SqlServerHost &server) {
  kqrpc_init();
  kqrpc_set_encryption_state(0);
  int status = -1;
  kqrpc_wait wait{30, 0};
  return kqrpc_connect(server.host().c_str(), "sqlserver", &wait, &status);
}

// The server runs in the account's own folder, as an installation may
// start it: only the gate keeps a client that has not logged on from the
// account's files. Before a Logon every request but Logon, ErrorMessage and
// Logoff is refused; after a refused Logon the client reads the refusal's
// text, and its next request of any other code is refused and ends the
// connection.
TEST(SqlServerHostLive, NothingRunsForAClientThatHasNotLoggedOnOrWasRefused) {
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  {
    const int c = connected(server);
    ASSERT_NE(c, 0);
    for (const GatedRequest &r : every_request())
      EXPECT_EQ(first_value(c, r), KQMSG_SQ_NOT_LOGGED_ON) << r.what << " without a Logon";
    using velmora::sqlclient::int_arg;
    EXPECT_EQ(first_value(c, {"ErrorMessage", SQ_ERRORMESSAGE, {int_arg(0), int_arg(0)}}), 0) << "is served";
    EXPECT_EQ(first_value(c, {"Logoff", SQ_LOGOFF, {int_arg(0)}}), 0) << "is served";
    kqrpc_close(c);
  }
  for (const GatedRequest &r : every_request()) {
    Logon l = log_on(server, "not-the-password");
    ASSERT_NE(l.connection, 0);
    ASSERT_EQ(l.error, KQMSG_LOGON_REFUSED) << r.what;
    char text[256] = {};
    int32_t number = 0, next = 0;
    ASSERT_EQ(SQErrorMessage(l.connection, 0, KQMSG_LOGON_REFUSED, text, sizeof text, &number, &next), 0);
    EXPECT_EQ(number, KQMSG_LOGON_REFUSED) << "the refusal's own text";
    EXPECT_EQ(first_value(l.connection, r), KQMSG_SQ_NOT_LOGGED_ON) << r.what << " after a refused Logon";
    EXPECT_NE(first_value(l.connection, every_request()[0]), KQMSG_SQ_NOT_LOGGED_ON)
        << "the connection ended after " << r.what;
    kqrpc_close(l.connection);
  }
  {
    // Logoff after a refused Logon is answered, and ends the connection.
    Logon l = log_on(server, "not-the-password");
    int32_t error = -1;
    EXPECT_EQ(SQLogoff(l.connection, 0, &error), 0);
    EXPECT_NE(first_value(l.connection, every_request()[0]), KQMSG_SQ_NOT_LOGGED_ON) << "the connection ended";
    kqrpc_close(l.connection);
  }
  // A client that logs on is served in the same server.
  Logon l = log_on(server, SqlServerHost::password());
  ASSERT_EQ(l.error, 0) << server.errors();
  int16_t cursor = 0;
  int32_t error = -1;
  EXPECT_EQ(SQOpen(l.connection, l.session, nullptr, &cursor, &error), 0);
  EXPECT_EQ(error, 0);
  kqrpc_close(l.connection);
}

} // namespace
