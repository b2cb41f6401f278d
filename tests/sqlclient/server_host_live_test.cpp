// The SQL server host kqsqld as a real process on loopback: a client logs
// on over RPC with its password, runs a SELECT over the demo CUST file and
// fetches its rows through the remote stubs; a wrong or an empty password
// is refused over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql_server_host.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"

namespace {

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

// Every row of an executed cursor, its field marks shown as "|".
std::vector<std::string> rows_of(int c, int16_t cursor) {
  std::vector<std::string> out;
  for (int calls = 0; calls < 1000; ++calls) {
    SqBlock index{}, data{};
    int16_t rows = 0;
    int32_t level = 0, error = 0;
    EXPECT_EQ(SQFetch(c, cursor, 0, 0, &index, &data, &rows, &level, &error), 0);
    EXPECT_EQ(error, 0);
    if (error != 0) break;
    const auto *words = reinterpret_cast<int32_t *>(index.data);
    std::vector<int32_t> lengths(words + 4, words + 4 + rows);
    SQflipInts(rows, lengths.data());
    int32_t at = 0;
    for (int32_t n : lengths) {
      std::string r(reinterpret_cast<const char *>(data.data) + at, static_cast<size_t>(n));
      for (char &ch : r)
        if (ch == '\xFE') ch = '|';
      out.push_back(r);
      at += n;
    }
    if (words[2] == 0) break;
  }
  return out;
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
  const std::vector<std::string> got = rows_of(l.connection, cursor);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].substr(0, 2), std::to_string(i + 1) + "|") << got[i];
    EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '|'), 2) << got[i];
  }
  ASSERT_EQ(SQClose(l.connection, cursor, &error), 0);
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

} // namespace
