// Diagnostics: the queues of the handles, the SQLSTATE of each message
// identifier, and the reading of a diagnostic as a caller sees it: its
// prefixes, the server's and the RPC layer's codes, base-36 SQLSTATEs of a
// TARNIS server, the default MAPERROR list of a VELMORA server and a
// message cut to the caller's buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client_support.h"
#include "temp_dir.h"
#include "velmora/errlayer.h"
#include "velmora/message_numbers.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// A configuration file with one data source of each server kind.
constexpr const char *kConfig = "[ODBC DATA SOURCES]\n"
                                "<far>\n"
                                "DBMSTYPE = VELMORA\n"
                                "NETWORK = TCP/IP\n"
                                "SERVICE = kqserver\n"
                                "HOST = 192.0.2.10\n"
                                "<tarnis>\n"
                                "DBMSTYPE = TARNIS\n"
                                "NETWORK = TCP/IP\n"
                                "HOST = 192.0.2.11\n";

// The server's ErrorMessage call: a text for each code, with a second
// code queued behind the first.
int32_t g_asked = 0;
// Takes the server's place behind remote_calls().error_message. Code 950311 names 950313 as the
// next one; other codes give 0, which ends the chain.
int server_text(int, int16_t, int32_t msgno, char *text, int32_t, int32_t *out_msgno, int32_t *next) {
  g_asked = msgno;
  std::snprintf(text, kServerTextSize, "server says %d", msgno);
  *out_msgno = msgno;
  *next = msgno == 950311 ? 950313 : 0;
  return 0;
}

struct Source {
  velmora::test::TempDir dir;
  SqlEnvHandle *env = nullptr;
  Source() {
    const auto path = dir.write("kqodbc.config", kConfig);
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
  }
  // A destructor's body runs before the members are destroyed, so the environment is released
  // while the temporary directory still exists.
  ~Source() { release(env); }
};

} // namespace

TEST(Diagnostics, QueuesGiveRecordsBackInTheOrderRaisedAndS1000KeepsNoIdentifier) {
  SqlDiagQueue q;
  KQSQLPushState(q, "S1010", "ODB930011");
  // The last two numbers are the server code and the native code. Under S1000 the queue drops the
  // identifier, so message_id reads back as null while the native code stays.
  KQSQLPushDiag(q, "S1000", "ODB930027", 0, 950311);
  KQSQLPushDiagText(q, "08S01", "ODB930062", 81002, 0, "lost");
  // Variables in one declaration are initialised from left to right, so a is the oldest record.
  // The ASSERT that follows guards the dereferences after it.
  auto a = KQSQLPopDiag(q), b = KQSQLPopDiag(q), c = KQSQLPopDiag(q);
  ASSERT_TRUE(a && b && c);
  EXPECT_STREQ(a->sqlstate, "S1010");
  EXPECT_STREQ(a->message_id, "ODB930011");
  EXPECT_EQ(b->message_id, nullptr);
  EXPECT_EQ(b->native, 950311);
  EXPECT_EQ(c->server_code, 81002);
  EXPECT_EQ(c->text, "lost");
  EXPECT_FALSE(KQSQLPopDiag(q));
  KQSQLPushState(q, "S1001", "ODB930056");
  KQSQLFreeDiags(q);
  EXPECT_TRUE(q.records.empty());
}

TEST(Diagnostics, EachMessageIdentifierHasItsSqlstate) {
  const struct {
    const char *id;
    const char *state;
  } pairs[] = {
      {"ODB930000", "00000"}, {"ODB930003", "08003"}, {"ODB930011", "S1010"}, {"ODB930020", "IM997"},
      {"ODB930027", "S1000"}, {"ODB930034", "22001"}, {"ODB930036", "S1009"}, {"ODB930062", "08S01"},
      {"ODB930063", "IM982"}, {"ODB930069", "S1095"}, {"ODB930083", "IM966"}, {"ODB930181", "S1010"},
      {"ODB930184", "IM001"}, {"ODB930187", "IM968"},
  };
  // ODB930011 and ODB930181 share S1010, so an identifier cannot be worked back from its state.
  for (const auto &p : pairs)
    EXPECT_STREQ(state_of(p.id), p.state) << p.id;
  EXPECT_EQ(state_of("ODB930050"), nullptr) << "not a pair of the table";
  EXPECT_STREQ(KQSQLStateFromCode(44), "00018");
  EXPECT_STREQ(KQSQLStateFromCode(36 * 36 * 36 * 36 * 10 + 35), "A000Z");
}

TEST(Diagnostics, TheClientCoresOwnConditionsReadWithTheirCatalogueText) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  // The environment still has connections, and freeing it fails with S1010. It stays usable, as
  // the reads and the second attempt below show.
  EXPECT_EQ(KQSQLFreeEnv(env, nullptr), SQLCLIENT_ERROR);
  Diag d = next_diag(env, nullptr, nullptr);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.state, "S1010");
  EXPECT_EQ(d.native, 0);
  EXPECT_EQ(d.text, "[Orvik][SQL Client]text of ODB930011");
  // The first read took the record off the queue, so this one reports no data, with state 00000
  // and an empty text.
  d = next_diag(env, nullptr, nullptr);
  EXPECT_EQ(d.rc, SQLCLIENT_NO_DATA);
  EXPECT_EQ(d.state, "00000");
  EXPECT_EQ(d.text, "");

  // A 10-byte buffer takes 9 characters of a longer message.
  EXPECT_EQ(KQSQLFreeEnv(env, nullptr), SQLCLIENT_ERROR);
  d = next_diag(env, nullptr, nullptr, 0, 10);
  EXPECT_EQ(d.rc, SQLCLIENT_OK_INFO);
  // "[Orvik]" is 7 characters and "[S" brings it to 9; the tenth byte holds the closing zero.
  // SQLCLIENT_OK_INFO tells the caller that the text was cut.
  EXPECT_EQ(d.text, "[Orvik][S");
  EXPECT_EQ(next_diag(nullptr, nullptr, nullptr).rc, SQLCLIENT_NO_DATA) << "no handle at all";
  char state[6];
  // The SQLSTATE pointer is null here, which is answered as an error. The next call supplies one
  // but passes a connection as the environment, and that is answered as an invalid handle.
  EXPECT_EQ(KQSQLError(env, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0),
            SQLCLIENT_ERROR);
  EXPECT_EQ(KQSQLError(reinterpret_cast<SqlEnvHandle *>(c), nullptr, nullptr, state, nullptr, nullptr, 0,
                       nullptr, nullptr, 0),
            SQLCLIENT_INVALID_HANDLE);
  release(env);
}

TEST(Diagnostics, ServerAndRpcCodesReadByTheConnectionsKind) {
  Source src;
  SqlConnHandle *far = loaded_connection(src.env, "far");
  SqlConnHandle *tarnis = loaded_connection(src.env, "tarnis");
  ASSERT_TRUE(far->flags_b & kVelmora);
  ASSERT_EQ(far->remote, 1);
  // The table of remote calls outlives this test, so a copy is kept to put back. The checks after
  // the swap are EXPECT, not ASSERT: a failure does not return early and skip the restoring.
  const ServerCalls saved = remote_calls();
  remote_calls().error_message = server_text;

  // An RPC connect failure on a VELMORA source.
  KQSQLPushDiag(far->call_diags, "08001", "ODB930021", -3103, 80011);
  Diag d = next_diag(nullptr, far, nullptr);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][RPC] Connect error, subcode: 80011");
  // The record's native code, 80011, is both the subcode in the text and the native code reported;
  // the server code -3103 appears in neither.
  EXPECT_EQ(d.native, 80011);
  EXPECT_EQ(d.state, "08001");
  KQSQLPushDiag(far->call_diags, "08001", "ODB930021", -3103, 80011);
  EXPECT_EQ(next_diag(nullptr, far, nullptr, SQLCLIENT_ERR_BARE).text, "") << "no prefixes: nothing left";

  // Another RPC status.
  KQSQLPushDiag(far->call_diags, "IM985", "ODB930059", 81002, 0);
  d = next_diag(nullptr, far, nullptr);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][RPC] error code = 81002");
  // The record was pushed with native code 0; the reader reports the RPC status in its place.
  EXPECT_EQ(d.native, 81002);
  KQSQLPushDiag(far->call_diags, "IM985", "ODB930059", 81002, 0);
  EXPECT_EQ(next_diag(nullptr, far, nullptr, SQLCLIENT_ERR_BARE).text, "81002");

  // A statement error reported by the server: the server's text, S0002 by
  // the default MAPERROR list, and the server's next code queued behind.
  KQSQLPushDiag(far->call_diags, "S1000", nullptr, 0, 950311);
  d = next_diag(nullptr, far, nullptr);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][VELMORA]server says 950311");
  EXPECT_EQ(d.state, "S0002");
  EXPECT_EQ(d.native, 950311);
  // One record was pushed but two are read. Fetching the text of 950311 returned 950313 as the
  // next code, which was queued; 950313 returned 0, so the third read finds nothing.
  d = next_diag(nullptr, far, nullptr);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][VELMORA]server says 950313");
  EXPECT_EQ(d.state, "S0002");
  EXPECT_EQ(next_diag(nullptr, far, nullptr).rc, SQLCLIENT_NO_DATA);

  // A TARNIS server's native code is its SQLSTATE in base 36.
  KQSQLPushDiagText(tarnis->call_diags, "S1000", nullptr, 0, 44, "bad thing");
  d = next_diag(nullptr, tarnis, nullptr);
  EXPECT_EQ(d.state, "00018");
  // The native number has been turned into the SQLSTATE, so 0 is reported here.
  EXPECT_EQ(d.native, 0);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][TARNIS]bad thing");

  // A server that cannot give the text.
  remote_calls() = saved;
  KQSQLPushDiag(far->call_diags, "S1000", nullptr, 0, 950043);
  d = next_diag(nullptr, far, nullptr);
  EXPECT_EQ(d.text, "[Orvik][SQL Client][VELMORA]Unable to retrieve server error text");
  EXPECT_EQ(d.native, 0);
  EXPECT_EQ(d.state, "22005") << "the record's own code is mapped";
}

TEST(Diagnostics, AStatementsUserDiagnosticsAreReadWhenAskedAndItsCallsAreEmpty) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = local_connection(env);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  KQSQLPushState(s->user_diags, "01004", "ODB930012");
  // Without the flag the user queue is passed over, and its record is left for the next read that
  // asks for it.
  EXPECT_EQ(next_diag(nullptr, nullptr, s).rc, SQLCLIENT_NO_DATA);
  const Diag d = next_diag(nullptr, nullptr, s, SQLCLIENT_ERR_USER);
  EXPECT_EQ(d.state, "01004");
  EXPECT_EQ(d.text, "[Orvik][SQL Client]text of ODB930012");
  release(env);
}

TEST(Diagnostics, AStatementsDiagnosticsAreReportedAsWarningsOutsideAServedSession) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = local_connection(env);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  // Warnmode outlives this test, so the old value is kept and put back at the end.
  const int saved = Warnmode;
  Warnmode = 1;
  KQSQLPushDiagText(s->call_diags, "S1000", nullptr, 0, 950311, "no such table");
  KQSQLPushState(s->user_diags, "01004", "ODB930012");
  // The second argument is a set of bits: 2 takes the call queue and 1 the user queue, so 3 asks
  // for both. Reporting empties the queues it covers.
  EXPECT_EQ(KQSQLReportDiags(s, 2), 0);
  EXPECT_EQ(last_msgno(), KQMSG_SQL_CLIENT_DIAGNOSTIC);
  EXPECT_TRUE(s->call_diags.records.empty());
  EXPECT_EQ(s->user_diags.records.size(), 1u) << "only the queues asked for";
  EXPECT_EQ(KQSQLReportDiags(s, 1), 0);
  EXPECT_TRUE(s->user_diags.records.empty());
  EXPECT_EQ(KQSQLTakeServerMessages(s, 0), 0);
  EXPECT_TRUE(s->call_diags.records.empty()) << "no served session: nothing to take over";
  EXPECT_EQ(KQSQLReportDiags(nullptr, 3), SQLCLIENT_INVALID_HANDLE);
  Warnmode = saved;
  release(env);
}
