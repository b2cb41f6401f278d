// A secure connect: a small certificate authority made by the engine's own
// routines signs the test server's certificate; the client's security
// context, which trusts that authority, is saved in the account under a
// name and password that the connection's SSL property options give. The
// server binds SSL after the first packet, and the logon and the rest of
// the session go over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../security/pki_support.h"
#include "../storage/open_read_support.h"
#include "client_support.h"
#include "hashed_file_builder.h"
#include "sq_test_server.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"

using namespace sqltest;
using velmora::test::I;
using velmora::test::SqReply;
using velmora::test::SqTestServer;
using velmora::test::SqValue;
using velmora::test::T;

namespace {

// Proves that a session runs over SSL when the client's security context comes from the account
// and not from memory. The test builds the keys and an account, saves the client context there and
// frees it, then starts a server whose connection hook binds SSL. The connection options name the
// saved context, and the connect has to load it before the logon can pass. The answers here depend
// on the request code, which is the last value of a request and is repeated as the last value of
// the reply.
std::vector<SqReply> respond(const std::vector<SqValue> &r) {
  const int code = r.back().i;
  SqReply v;
  switch (code) {
  case SQ_LOGON:
    v = {I(0), I(0), I(7), I(0), I(SQ_SERVER_VERSION), I(5), I(4242), T("\x80"), I(1), I(1)};
    break;
  case SQ_GETINFO:
    v = {I(0), I(-1), T(""), I(0)};
    break;
  default:
    v = {I(0), I(0)};
    break;
  }
  v.push_back(I(code));
  return {v};
}

} // namespace

TEST(SecureConnect, TheLogonGoesOverSslWithTheSavedContext) {
  velmora::test::TempDir keys("velmora-sql-keys");
  velmora::test::Pki pki(keys);
  ASSERT_EQ(pki.status, 0);
  velmora::test::TempDir account("velmora-sql-account");
  {
    // A minimal account: a VOC file whose one item describes VOC itself. DBopenvoc below is given
    // no path, so the chdir into the account has to come first.
    velmora::test::RecordFileWriter voc(account.str() + "/VOC", velmora::test::HashedFileSpec{});
    voc.add("VOC", std::string("F\xFE") + "VOC");
    voc.write();
  }
  velmora::test::in_engine([&] {
    ASSERT_EQ(chdir(account.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    Sctx *client = velmora::test::make_context(pki, "", true);
    // The numbers are the lengths of the name and password that follow. Options 1027 and 1028
    // below must give the same pair.
    ASSERT_EQ(saveSctx(client, 6, "sqlcli", 2, "pw"), 0);
    freeSctx(client);
    Sctx *server_context = velmora::test::make_context(pki, "server", false);
    ASSERT_EQ(kqrpc_init(), 0);
    kqrpc_set_encryption_state(0);
    SqTestServer server(false, respond, {}, [server_context](int connection, int socket) {
      socket_object *s = initSocket(socket, server_context, "", 1);
      http_host *h = initHost(s, "");
      // When the binding fails the hook returns before the connection is given the SSL object or
      // marked secure.
      if (SSLbinding(s, h) != 0) return;
      kqrpc_set_ssl(connection, s->ssl);
      kqrpc_set_ssl_flag(connection, 1);
    });
    velmora::test::TempDir dir;
    const auto path = dir.write("kqodbc.config", "[ODBC DATA SOURCES]\n<safe>\nDBMSTYPE = VELMORA\n"
                                                 "NETWORK = TCP/IP\nHOST = " + server.host() +
                                                     "\nSERVICE = sqlserver\n");
    SqlEnvHandle *env = nullptr;
    ASSERT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    ASSERT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
    SqlConnHandle *c = nullptr;
    ASSERT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
    // 995 and 996 are the password and user of the logon, 1026 asks for SSL, and 1027 and 1028
    // open the saved context. A length of -1 stands for a zero-terminated text.
    ASSERT_EQ(KQSQLSetConnectOpt(c, 995, 0, "pw", -1), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 996, 0, "ten", -1), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 1026, 1, nullptr, 0), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 1027, 0, "sqlcli", -1), 0);
    ASSERT_EQ(KQSQLSetConnectOpt(c, 1028, 0, "pw", -1), 0);
    Sctx *probe = nullptr;
    // Loading the context once by hand separates a failure of the saved file from a failure of the
    // connect.
    ASSERT_EQ(loadSctx(&probe, 6, "sqlcli", 2, "pw"), 0) << "the saved context loads";
    freeSctx(probe);
    ASSERT_EQ(KQSQLConnect(c, "safe", 4, "ACCT", 4, "", 0), 0) << next_diag(nullptr, c, nullptr).text;
    EXPECT_EQ(kqrpc_get_ssl_flag(c->server_connection), 1) << "the link is secure";
    // rfind with position 0 tests only the start of the request, where the logon carries the user
    // name.
    EXPECT_EQ(server.request().rfind("'ten' ", 0), 0u) << "the logon reached the server over SSL";
    EXPECT_EQ(KQSQLDisconnect(c), 0);
    release(env);
    closeSecuCtxFile();
    freeSctx(server_context);
  });
}
