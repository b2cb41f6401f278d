// The local calls served to remote clients: a server process that answers
// each request through the local calls, driven by the stubs over TCP and
// the local transport. Logon proves the client by its password or, on the
// local transport only, by its socket's peer credentials, and takes an
// account only by a registered path; cursors then open and close as in
// process, with their messages for ErrorMessage.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../storage/open_read_support.h"
#include "sq_internal.h"
#include "sq_test_server.h"
#include "velmora/kqrpc.h"
#include "velmora/kqutil.h"
#include "velmora/ppseg.h"
#include "velmora/message_numbers.h"
#include "velmora/service.h"
#include "velmora/sq_calls.h"

extern "C" int attach_process_table(void);

namespace {

using namespace velmora::test;

const std::string kFM(1, static_cast<char>(0xFE));

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const std::string &f : fields) {
    out += (first ? "" : kFM) + f;
    first = false;
  }
  return out;
}

// An account directory with its four VOC files; the two registers under
// the home: ACC in both with one path, TWO with two different ones, SQLONLY
// in the schema register alone.
std::string make_accounts() {
  const std::string home = getkqhome(1);
  const std::string acc = home + "/accounts/ACC";
  std::filesystem::create_directories(acc);
  std::filesystem::create_directories(home + "/sql/catalog");
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  HashedFileSpec spec;
  for (const char *name : {"VOC", "D_VOC", "VOCLIB", "D_VOCLIB"}) {
    RecordFileWriter f(acc + "/" + name, spec);
    f.add("RELLEVEL", rec({"X", "10.3"}));
    f.write();
  }
  const std::string pad = rec({"", "", "", "", "", "", "", "", "", ""});
  RecordFileWriter accounts(home + "/KQ.ACCOUNT", spec);
  accounts.add("ACC", pad + kFM + acc);
  accounts.add("TWO", pad + kFM + home + "/accounts/TWO_A");
  accounts.write();
  RecordFileWriter schema(home + "/sql/catalog/KQ_SCHEMA", spec);
  schema.add("ACC", rec({"0", acc}));
  schema.add("TWO", rec({"0", home + "/accounts/TWO_B"}));
  schema.write();
  return acc;
}

// Each serving process is a session of its own: an entry of the process
// table and a per-process segment, as a server host's start-up makes them.
std::vector<kqrpc_arg> serve(int connection, kqrpc_arg *args, int count) {
  static bool session = false;
  if (!session) {
    session = true;
    int created = 0;
    if (attach_process_table()) Pmemkey = kqu_shm_get(0xB0DC0000u + static_cast<uint32_t>(getpid()), 4096, 2, &created);
  }
  return velmora::sqlclient::serve_request(connection, args, count);
}

struct Client {
  int c = 0;
  explicit Client(const std::string &host) {
    kqrpc_init();
    kqrpc_set_encryption_state(0);
    int status = -1;
    kqrpc_wait wait{10, 0};
    c = kqrpc_connect(host.c_str(), "sqlserver", &wait, &status);
    EXPECT_NE(c, 0) << "status " << status;
    SQsetStatementWait(30, 0);
  }
  ~Client() {
    if (c != 0) kqrpc_close(c);
  }
  // The Logon's error output (the status must be 0).
  int32_t logon(const char *password, const char *account, int16_t *session = nullptr) {
    const char *user = getpwuid(getuid())->pw_name;
    int16_t s = 0;
    int32_t flags = 0, error = -1, pid = 0, version = 0, fixed = 0, level = 0;
    EXPECT_EQ(SQLogon(c, user, password, account, &s, &flags, &error, &pid, &version, &fixed, &level, 12, nullptr), 0);
    if (session != nullptr) *session = s;
    if (error == 0) {
      EXPECT_EQ(version, SQ_SERVER_VERSION);
      EXPECT_EQ(level, 2);
      EXPECT_GT(s, 0);
    }
    return error;
  }
};

TEST(SqServer, LogonAsksForProofAndARegisteredAccount) {
  in_engine([] {
    const std::string acc = make_accounts();
    std::string path;
    bool schema = false;
    EXPECT_EQ(velmora::sqlclient::resolve_account("TWO", &path, &schema), KQMSG_SQ_ACCOUNT_PATHS_DIFFER) << path;
    EXPECT_EQ(velmora::sqlclient::resolve_account("ACC", &path, &schema), 0);
    EXPECT_EQ(path, acc);
    EXPECT_TRUE(schema);
    SqTestServer tcp(false, {}, serve), local(true, {}, serve);
    {
      Client client(tcp.host());
      EXPECT_NE(client.logon("not the password", "ACC"), 0) << "a wrong password is refused";
      EXPECT_EQ(client.logon("", "ACC"), KQMSG_IMPERSONATE_FAILED) << "no password over TCP";
    }
    Client client(local.host());
    struct Case {
      const char *account;
      int32_t error;
    } cases[] = {
        {"TWO", KQMSG_SQ_ACCOUNT_PATHS_DIFFER}, // the peer was taken: the account is judged
        {"NOSUCH", KQMSG_SQ_NO_ACCOUNT_PATH},
        {"/tmp", KQMSG_SQ_NO_ACCOUNT_PATH}, // a path no register names
        {"", KQMSG_SQ_NO_ACCOUNT_PATH},
        {"ACC", 0},
    };
    for (const Case &k : cases)
      EXPECT_EQ(client.logon("", k.account), k.error) << k.account;
    EXPECT_EQ(client.logon("", (std::string(getkqhome(1)) + "/accounts/ACC").c_str()), 0)
        << "a registered path is taken as it is";
  });
}

TEST(SqServer, CursorsAndMessagesThroughTheServer) {
  in_engine([] {
    make_accounts();
    // Messages earlier tests of this process left on the session's record
    // would reach the server, which starts as a copy of this process.
    char left[16];
    int32_t left_number = 0, left_next = 0;
    do
      LS_SQErrorMessage(0, 0, 0, left, sizeof left, &left_number, &left_next);
    while (left_number != SQ_NO_MESSAGE);
    SqTestServer local(true, {}, serve);
    Client client(local.host());
    int16_t session = 0;
    ASSERT_EQ(client.logon("", "ACC", &session), 0);
    int16_t cursor = 0;
    int32_t error = -1, number = 0, next = -1;
    ASSERT_EQ(SQOpen(client.c, session, "C1", &cursor, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(cursor, 1);
    ASSERT_EQ(SQOpen(client.c, session, "C_1", &cursor, &error), 0);
    EXPECT_EQ(error, KQMSG_CURSOR_NAME_CHAR);
    char text[80];
    ASSERT_EQ(SQErrorMessage(client.c, 0, 0, text, sizeof text, &number, &next), 0);
    EXPECT_EQ(number, KQMSG_CURSOR_NAME_CHAR);
    EXPECT_STREQ(text, "A cursor name may hold only letters and digits.");
    ASSERT_EQ(SQErrorMessage(client.c, 0, 0, text, sizeof text, &number, &next), 0);
    EXPECT_EQ(number, SQ_NO_MESSAGE) << "an empty queue";
    ASSERT_EQ(SQClose(client.c, 1, &error), 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(SQClose(client.c, 1, &error), 0);
    EXPECT_EQ(error, KQMSG_SQ_UNKNOWN_CURSOR);
    ASSERT_EQ(SQOpen(client.c, session, nullptr, &cursor, &error), 0);
    EXPECT_EQ(cursor, 1) << "the freed number again";
    ASSERT_EQ(SQLogoff(client.c, session, &error), 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(SQClose(client.c, 1, &error), 0);
    EXPECT_EQ(error, KQMSG_SQ_UNKNOWN_CURSOR) << "Logoff closed it";
    // Exec of the cursor Logoff closed is answered with its error.
    int32_t rows = 0, level = 0;
    EXPECT_EQ(SQExec(client.c, 1, 1, &rows, &level, &error), 0);
    EXPECT_EQ(error, KQMSG_SQ_UNKNOWN_CURSOR);
  });
}

} // namespace
