// Connecting to servers: the engine's own local server ("localkq" with no
// configuration file, a data source on 127.0.0.1), and a server over RPC
// (the local transport) answered by a small test server whose replies
// follow the user name of the logon: the options the server versions get at
// connect, a wallet the server refuses, a failed RPC connect; then statements
// on that server: a five-row batch with a bad third row, markers left
// unbound, and the day number a date is sent as.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_support.h"
#include "sq_test_server.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"
#include "velmora/vdesc.h"

using namespace sqltest;
using namespace velmora::sqlclient;
using velmora::test::B;
using velmora::test::I;
using velmora::test::SqReply;
using velmora::test::SqTestServer;
using velmora::test::SqValue;
using velmora::test::T;

namespace {

// Tests the client against two kinds of server: the engine's own routines, and a scripted server
// reached over RPC. The scripted server picks its reply by request code, and the user name of the
// logon picks the version it claims. It also records each request as text, which the tests read
// back to see what was sent and in what order. Reading takes requests off that record, so a test
// first drains those of the connect before it looks at its own statements.
constexpr int kLevel = 5; // batches from level 5 on; ConnectOpts sends option, value and text
constexpr int kInput = 1;
constexpr int kAsHeld = 100;

// The server version a user name asks for; "v9321" also reports the
// locale capability.
int32_t version_of(const std::string &user) {
  if (user == "v9300") return 0x9300;
  if (user == "v9301") return 0x9301;
  if (user == "v9321") return 0x9321;
  // Any other name, such as the "ten" used by most tests here, gets the engine's current version
  // constant.
  return SQ_SERVER_VERSION;
}

// The request code is the last value of a request, and the reply repeats it as its own last value.
// The values before it are read by position, so their order and number matter.
std::vector<SqReply> respond(const std::vector<SqValue> &r) {
  const int code = r.back().i;
  auto reply = [code](SqReply v) {
    v.push_back(I(code));
    return std::vector<SqReply>{v};
  };
  switch (code) {
  case SQ_LOGON: {
    const int32_t version = version_of(r[0].bytes);
    // The third value, 7, is the session number that the wallet test expects in server_session.
    // The user name is the first value of the request.
    return reply({I(0), I(0), I(7), I(0), I(version), I(kLevel), I(4242), T("\x80"), I(1), I(1)});
  }
  case SQ_ASSOCIATE: {
    const std::string &text = r[1].bytes;
    int markers = 0;
    // Counts the question marks: "UPDATE T SET A = ? WHERE B = ?" gives 2.
    for (char ch : text)
      markers += ch == '?';
    // The kind is 1 for a call, 2 for a select and 0 for the rest. The comparison is exact and
    // looks only at the start of the text.
    const int kind = text.rfind("CALL", 0) == 0 ? 1 : text.rfind("SELECT", 0) == 0 ? 2 : 0;
    return reply({I(0), I(0), I(markers), I(kind)});
  }
  case SQ_BIND:
  case SQ_CLOSE:
  case SQ_DEFINE:
  case SQ_LOGOFF:
  case SQ_CONNECTOPTS:
    return reply({I(0), I(0)});
  case SQ_OPEN:
    // The 5 is the cursor number; later requests on the statement begin with it.
    return reply({I(0), I(0), I(5)});
  case SQ_EXEC:
    return reply({I(0), I(0), I(0), I(0)});
  case SQ_NDESCRIBE:
    return reply({I(0), I(0), I(0)});
  case SQ_OUTPARAMS:
    // The wallet procedure's status and message.
    return reply({I(0), I(0), I(2), B("1"), B("the wallet is closed")});
  case SQ_GETINFO:
    return reply({I(0), I(-1), T(""), I(0)});
  case SQ_DEFBINDEXEC:
    // Every row taken, one row each.
    return reply({I(0), I(0), I(r[2].i), I(0), I(0), I(r[2].i)});
  case SQ_ERRORMESSAGE:
    return reply({I(0), I(SQ_NO_MESSAGE), T("")});
  default:
    return reply({I(0), I(0)});
  }
}

std::string hex(const std::string &bytes) {
  std::string out;
  char b[4];
  // Unsigned, so that bytes from 0x80 up print as two digits. For example "w1" becomes 7731.
  for (unsigned char ch : bytes) {
    std::snprintf(b, sizeof b, "%02X", ch);
    out += b;
  }
  return out;
}

// The day number of a date: days since 31 December 1967.
int32_t day_number(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The base day itself is 0 and earlier dates are negative. 2000-02-29 gives 11748 and 2024-01-31
  // gives 20485.
  return static_cast<int32_t>((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1967} / December / 31}).count());
}

class RemoteServer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(kqrpc_init(), 0);
    kqrpc_set_encryption_state(0);
    // The server must be running before the configuration is written, since its host text goes
    // into the file.
    server_ = std::make_unique<SqTestServer>(false, respond);
    // A host with its port is no name of the local host: the connection
    // goes over RPC.
    const auto path = dir_.write("kqodbc.config", "[ODBC DATA SOURCES]\n"
                                                   "<far>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = " +
                                                       server_->host() + "\nSERVICE = sqlserver\n");
    ASSERT_EQ(KQSQLAllocEnv(&env_, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLSetConfigFile(env_, 1, path.c_str()), 0);
  }
  void TearDown() override {
    // Tests may leave connections open. They are closed while the server still runs, because a
    // disconnect sends it a logoff.
    for (SqlConnHandle *c = env_ != nullptr ? env_->connections : nullptr; c != nullptr; c = c->next)
      if (c->state == 3) KQSQLDisconnect(c);
    if (env_ != nullptr) release(env_);
    server_.reset();
  }
  // A connection logged on as user (the server version it gets).
  SqlConnHandle *connect(const std::string &user, int expected = 0) {
    SqlConnHandle *c = nullptr;
    EXPECT_EQ(KQSQLAllocConnect(env_, &c, nullptr, nullptr), 0);
    // Option 996 is the user and 995 the password. The handle is returned even when the connect
    // fails, so a caller can read its state.
    EXPECT_EQ(KQSQLSetConnectOpt(c, 996, 0, user.c_str(), static_cast<int>(user.size())), 0);
    EXPECT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
    EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), expected) << state_of(nullptr, c, nullptr);
    return c;
  }
  // The requests the server took, up to and including the next one whose
  // request code is code.
  std::vector<std::string> requests_until(int code) {
    std::vector<std::string> out;
    // The leading blank keeps a code from matching the end of a longer one, as 7 would match 17.
    const std::string tail = " " + std::to_string(code);
    while (true) {
      const std::string r = server_->request();
      // An empty text means no further request came. The list then ends without the wanted code,
      // and it may be empty.
      if (r.empty()) break;
      out.push_back(r);
      if (r.size() >= tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0) break;
    }
    return out;
  }
  // Both ends of one request must match: its first values and its code. An empty prefix tests the
  // code alone.
  static bool has(const std::vector<std::string> &lines, const std::string &prefix, int code) {
    const std::string tail = " " + std::to_string(code);
    for (const std::string &l : lines)
      if (l.rfind(prefix, 0) == 0 && l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }

  velmora::test::TestHome home_;
  velmora::test::TempDir dir_;
  // Held by pointer so that a test can stop the server while the environment lives on.
  std::unique_ptr<SqTestServer> server_;
  SqlEnvHandle *env_ = nullptr;
};

} // namespace

TEST(LocalServer, LocalkqConnectsWithoutAConfigurationFile) {
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLConnect(c, "localkq", 7, "", 0, "", 0), 0) << state_of(nullptr, c, nullptr);
  EXPECT_EQ(c->state, 3);
  EXPECT_EQ(c->remote, 0) << "the engine's own routines";
  EXPECT_NE(c->server_session, 0);
  // The leading hex digit A counts as 10 and is followed by 300.
  EXPECT_EQ(c->server_version, 10300) << "0xA300 kept as a decimal number";
  // A handle that is already connected refuses a second connect with 08002 and stays connected, as
  // the disconnect after it shows. Once back in state 2 it refuses a disconnect with 08003.
  EXPECT_EQ(KQSQLConnect(c, "localkq", 7, "", 0, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "08002");
  EXPECT_EQ(KQSQLDisconnect(c), 0);
  EXPECT_EQ(c->state, 2);
  EXPECT_EQ(KQSQLDisconnect(c), -1);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "08003");
  release(env);
}

TEST(LocalServer, AHostOf127001TakesTheLocalRoutinesWithoutAUserOrPassword) {
  velmora::test::TempDir dir;
  const auto path = dir.write("kqodbc.config", "[ODBC DATA SOURCES]\n<here>\nDBMSTYPE = VELMORA\n"
                                               "NETWORK = TCP/IP\nHOST = 127.0.0.1\nUSERNAME = someone_else\n");
  SqlEnvHandle *env = nullptr;
  ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  // Options 995 and 996 are not set here. The local route does not ask for them, while a remote
  // source refuses the same call with IM982.
  ASSERT_EQ(KQSQLConnect(c, "here", 4, "", 0, "", 0), 0) << state_of(nullptr, c, nullptr);
  EXPECT_EQ(c->remote, 0);
  EXPECT_STRNE(KQSQLOsUserName(), "");
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLTables(s, "", 0, "", 0, "", 0, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, s), "S1C00") << "catalogue calls are for ODBC data sources";
  EXPECT_EQ(KQSQLDisconnect(c), 0);
  release(env);
}

TEST_F(RemoteServer, TheServerVersionGatesTheOptionsSentAtConnect) {
  // Option 1003 is expected from version 0x9301 on, and the locale from 0x9321 on.
  struct Case {
    const char *user;
    bool option_1003;
    bool locale;
  } cases[] = {{"v9300", false, false}, {"v9301", true, false}, {"v9321", true, true}, {"ten", true, true}};
  for (const Case &k : cases) {
    SqlConnHandle *c = nullptr;
    ASSERT_EQ(KQSQLAllocConnect(env_, &c, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 996, 0, k.user, -1), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
    // Set for each version, so a missing 1007 request comes from the version and not from an unset
    // option.
    ASSERT_EQ(KQSQLSetConnectOpt(c, 1007, 0, "de_DE", -1), 0);
    ASSERT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), 0) << state_of(nullptr, c, nullptr);
    EXPECT_EQ(c->remote, 1);
    const std::vector<std::string> seen = requests_until(SQ_GETINFO);
    EXPECT_EQ(has(seen, "1003 0 ''", SQ_CONNECTOPTS), k.option_1003) << k.user;
    EXPECT_EQ(has(seen, "1007 0 'de_DE'", SQ_CONNECTOPTS), k.locale) << k.user;
    ASSERT_EQ(KQSQLDisconnect(c), 0);
    // Drains this connection's requests up to its logoff, so the next case does not find them in
    // its own list.
    requests_until(SQ_LOGOFF);
    ASSERT_EQ(KQSQLFreeConnect(c, nullptr), 0);
  }
}

TEST_F(RemoteServer, AWalletTheServerRefusesGivesS1000AndTheConnectionStaysLoggedOn) {
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env_, &c, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 996, 0, "ten", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 1030, 0, "w1", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 1031, 0, "secret", -1), 0);
  EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), -1);
  const Diag d = next_diag(nullptr, c, nullptr);
  EXPECT_EQ(d.state, "S1000");
  EXPECT_EQ(d.native, 101210);
  EXPECT_NE(d.text.find("the wallet is closed"), std::string::npos) << d.text;
  // The connect returned -1 but the session exists, so it still needs a disconnect; TearDown does
  // that.
  EXPECT_EQ(c->state, 3) << "still logged on";
  EXPECT_EQ(c->server_session, 7);
  const std::vector<std::string> seen = requests_until(SQ_OUTPARAMS);
  EXPECT_TRUE(has(seen, "5 'CALL *ACTIVATE_WALLET(?,?,?,?);'", SQ_ASSOCIATE));
  // Cursor 5, four parameters, then the values as hex: w1 is 7731 and secret is 736563726574.
  EXPECT_TRUE(has(seen, "5 4 <" + hex("w1") + "> <" + hex("secret") + ">", SQ_BIND))
      << "the wallet id and password go as the first two parameters";

  SqlConnHandle *plain = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env_, &plain, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(plain, 995, 0, "pw", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(plain, 996, 0, "ten", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(plain, 1030, 0, "w1", -1), 0);
  EXPECT_EQ(KQSQLConnect(plain, "far", 3, "ACCT", 4, "", 0), 0) << "no wallet password: no wallet step";
}

TEST_F(RemoteServer, AFailedRpcConnectGives08001AndAMissingUserOrPasswordIsRefusedFirst) {
  // With the server gone, any attempt to reach it would give 08001. IM982 and IM980 therefore show
  // that user and password are checked, in that order, before the network is used.
  server_.reset();
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env_, &c, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "IM982") << "a server on another host needs a user";
  ASSERT_EQ(KQSQLSetConnectOpt(c, 996, 0, "ten", -1), 0);
  EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "IM980") << "and a password";
  ASSERT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
  EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), -1);
  EXPECT_EQ(state_of(nullptr, c, nullptr), "08001");
  EXPECT_EQ(c->state, 2);
}

TEST_F(RemoteServer, ASecureConnectWithoutASecurityContextFailsWith08001) {
  SqlConnHandle *c = nullptr;
  ASSERT_EQ(KQSQLAllocConnect(env_, &c, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
  ASSERT_EQ(KQSQLSetConnectOpt(c, 996, 0, "ten", -1), 0);
  // SSL is asked for, but options 1027 and 1028 name no saved context to use.
  ASSERT_EQ(KQSQLSetConnectOpt(c, 1026, 1, nullptr, 0), 0);
  EXPECT_EQ(KQSQLConnect(c, "far", 3, "ACCT", 4, "", 0), -1);
  const Diag d = next_diag(nullptr, c, nullptr);
  EXPECT_EQ(d.state, "08001");
  EXPECT_NE(d.text.find(std::to_string(KQRPC_SSL_SYSTEM_ERROR)), std::string::npos) << d.text;
  EXPECT_EQ(c->state, 2) << "no logon went over the plain link";
}

TEST_F(RemoteServer, AFiveRowBatchWithABadThirdRowSendsTwoRowsAndReportsRowThree) {
  SqlConnHandle *c = connect("ten");
  // Takes the requests of the connect off the record, so that what follows belongs to the
  // statement.
  requests_until(SQ_GETINFO);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  const std::string insert = "INSERT INTO T VALUES (?, ?)";
  ASSERT_EQ(KQSQLPrepare(s, insert.c_str(), static_cast<int>(insert.size())), 0) << state_of(nullptr, nullptr, s);
  uint32_t report = 0;
  ASSERT_EQ(KQSQLParamOptionsEx(s, 5, &report), 0);
  // The x in row three cannot become an integer. Rows one and two are already converted by then
  // and still go out; rows four and five do not.
  BasicColumn ids({"10", "20", "x", "40", "50"});
  BasicColumn born({"2024-01-31", "2000-02-29", "2001-01-01", "2002-01-01", "2003-01-01"});
  ASSERT_EQ(KQSQLSetParam(s, 1, kInput, kAsHeld, 4, 0, 0, &ids.array, 0, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KQSQLSetParam(s, 2, kInput, kAsHeld, 9, 0, 0, &born.array, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLExecute(s, KQSQLParamToWire, nullptr), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, s), "22005");
  EXPECT_EQ(report, 3u) << "the failed row";
  const std::vector<std::string> seen = requests_until(SQ_DEFBINDEXEC);
  ASSERT_FALSE(seen.empty());
  const std::string &batch = seen.back();
  EXPECT_EQ(batch.rfind("5 0 2 4 1 <", 0), 0u) << "two rows of two values, types sent: " << batch;
  const std::string day1 = std::to_string(day_number(2024, 1, 31));
  const std::string day2 = std::to_string(day_number(2000, 2, 29));
  // The values go row by row with nothing between them: 10, 20485, 20 and 11748 make
  // 10204852011748, compared here in hex.
  EXPECT_NE(batch.find(hex("10" + day1 + "20" + day2)), std::string::npos)
      << "the dates go as day numbers: " << batch;
  ASSERT_EQ(KQSQLDisconnect(c), 0);
  EXPECT_EQ(requests_until(SQ_LOGOFF).size(), 2u) << "the close of the cursor, then the logoff: no further batch";
}

TEST_F(RemoteServer, OnlyInsertsUpdatesAndDeletesGoInBatches) {
  SqlConnHandle *c = connect("ten");
  struct Case {
    const char *text;
    int rc;
    const char *state;
  } cases[] = {{"delete from T where A = ?", 0, ""}, {"drop table T ?", -1, "IM001"}};
  for (const Case &k : cases) {
    SqlStmtHandle *s = nullptr;
    ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLPrepare(s, k.text, static_cast<int>(std::strlen(k.text))), 0);
    uint32_t report = 0;
    ASSERT_EQ(KQSQLParamOptionsEx(s, 2, &report), 0);
    BasicColumn values({"1", "2"});
    ASSERT_EQ(KQSQLSetParam(s, 1, kInput, kAsHeld, 4, 0, 0, &values.array, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLExecute(s, KQSQLParamToWire, nullptr), k.rc) << k.text;
    if (k.rc != 0) {
      EXPECT_EQ(state_of(nullptr, nullptr, s), k.state) << k.text;
    } else {
      EXPECT_EQ(report, 2u) << "the last row once all went";
      EXPECT_EQ(s->row_count, 2) << "the rows the server reported";
    }
    ASSERT_EQ(KQSQLFreeStmt(s, SQLCLIENT_DROP, nullptr), 0);
  }
}

TEST_F(RemoteServer, UnboundMarkersGive07001BeforeAnythingIsSent) {
  SqlConnHandle *c = connect("ten");
  requests_until(SQ_GETINFO);
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  const std::string text = "UPDATE T SET A = ? WHERE B = ?";
  ASSERT_EQ(KQSQLPrepare(s, text.c_str(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(requests_until(SQ_ASSOCIATE).back(), "5 '" + text + ";' 0") << "sent with a semicolon";
  EXPECT_EQ(KQSQLExecute(s, KQSQLParamToWire, nullptr), -1);
  EXPECT_EQ(state_of(nullptr, nullptr, s), "07001");
  // The logoff gives the reading below a definite end, so it covers all that was sent after the
  // prepare.
  ASSERT_EQ(KQSQLDisconnect(c), 0);
  const std::vector<std::string> rest = requests_until(SQ_LOGOFF);
  for (const std::string &r : rest) {
    EXPECT_FALSE(has({r}, "", SQ_BIND)) << r;
    EXPECT_FALSE(has({r}, "", SQ_EXEC)) << r;
    EXPECT_FALSE(has({r}, "", SQ_DEFBINDEXEC)) << r;
  }
}

TEST_F(RemoteServer, ADateParameterGoesToTheServerAsItsDayNumber) {
  SqlConnHandle *c = connect("ten");
  SqlStmtHandle *s = nullptr;
  ASSERT_EQ(KQSQLAllocStmt(c, &s, nullptr, nullptr), 0);
  // Not const, because STR takes a writable pointer to the text's bytes.
  std::string iso = "2024-01-31";
  vdesc v{};
  str_store(STR{static_cast<int32_t>(iso.size()), reinterpret_cast<unsigned char *>(iso.data())}, &v, 0);
  SqlParamNode *p = nullptr;
  ASSERT_EQ(KQSQLSetParam(s, 1, kInput, kAsHeld, 9, 0, 0, &v, 0, nullptr, nullptr, nullptr, &p), 0);
  // Calls the conversion directly, without an execute, so the converted text can be read from the
  // parameter: 20485 for this date.
  ASSERT_EQ(KQSQLParamToWire(s, p), 0) << state_of(nullptr, nullptr, s);
  EXPECT_EQ(p->value, std::to_string(day_number(2024, 1, 31)));
  rel_var(&v);
}
