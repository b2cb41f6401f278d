// Connection options: a table of options on a connection that is not yet
// connected (values refused, flags, the date overrides across a load of the
// data source, the locale list, the client identity), and, in a process
// attached to an engine, the options and the disconnect refused while a
// BASIC transaction is active.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "attached_engine.h"
#include "client_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/tx.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// Sets options through KQSQLSetConnectOpt and checks the fields and flags they change on the
// connection handle, or the SQLSTATE left behind by a refusal. The first two tests use a
// connection whose data source is loaded from this text but which is not connected. The third
// needs an attached engine and a transaction, so it runs in a child process with a connection to
// "localkq". Options stay on the handle from call to call, so within a test the order of the calls
// matters.
constexpr const char *kConfig = "[ODBC DATA SOURCES]\n<src>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\n"
                                "HOST = 127.0.0.1\nDATEPREC = 12\n";

// The steps depend on each other: the environment must know the configuration file before the data
// source can be loaded from it. The folder is a member, so it outlives the release in the
// destructor body.
struct Options {
  velmora::test::TempDir dir;
  SqlEnvHandle *env = nullptr;
  SqlConnHandle *c = nullptr;
  Options() {
    const auto path = dir.write("kqodbc.config", kConfig);
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
    EXPECT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLLoadDsn(c, "src", 3), 0);
  }
  ~Options() { release(env); }
  // The length is passed as -1, so the callee has to find the end of the text by its terminator.
  int set(int option, int number, const char *text = nullptr) {
    return KQSQLSetConnectOpt(c, option, number, text, -1);
  }
};

} // namespace

// All rows work on one connection, in order. The source is loaded but not connected, which is why
// options 102, 1004 and 4711 answer 08003. Option 1012 wants five parts: "a/b/c/d" has four and is
// refused, "t/n/m/c/o" fills elements 0 to 4, and option 1008 then replaces element 1 alone.
TEST(ConnectOptions, EachOptionTakesEffectOrIsRefusedWithItsSqlstate) {
  struct Case {
    int option;
    int number;
    const char *text;
    const char *state; // "" when the option is taken
    // Called after refused rows too: 997 with the number 2 answers S1009, yet its flag must be set
    // afterwards. A null entry makes an empty function, which the loop skips.
    std::function<bool(const SqlConnHandle *)> check;
  } cases[] = {
      {997, 2, nullptr, "S1009", [](const SqlConnHandle *c) { return (c->flags_b & kOpt997) != 0; }},
      {997, 0, nullptr, "", [](const SqlConnHandle *c) { return (c->flags_b & kOpt997) == 0; }},
      {998, 1, nullptr, "", [](const SqlConnHandle *c) { return (c->flags_b & kOpt998) != 0; }},
      {1003, 1, nullptr, "", [](const SqlConnHandle *c) { return (c->flags_b & kSessionFlag) != 0; }},
      {1003, 3, nullptr, "S1009", nullptr},
      {1012, 0, "a/b/c/d", "IM966", nullptr},
      {1012, 0, "t/n/m/c/o", "",
       [](const SqlConnHandle *c) { return c->locales[0] == "t" && c->locales[4] == "o"; }},
      {1008, 0, "num", "", [](const SqlConnHandle *c) { return c->locales[1] == "num"; }},
      {1002, 1, nullptr, "S1092", nullptr},
      {1005, 0, "WIN:1252", "S1092", nullptr},
      {102, 0, nullptr, "08003", nullptr},
      {1004, 1, nullptr, "08003", nullptr},
      {4711, 1, nullptr, "08003", nullptr},
      {1021, 0, "HWADDRESS123client-name-of-24-chars.77", "",
       [](const SqlConnHandle *c) {
         // The text is cut by position: 12 characters, then 24 (the dot is the 24th), then the
         // number 77. The next row's "short" has fewer than 12 characters and is still taken, but
         // leaves the short identity empty.
         return c->client_id_short == "HWADDRESS123" && c->client_id_long == "client-name-of-24-chars." &&
                c->client_id_number == 77;
       }},
      {1021, 0, "short", "", [](const SqlConnHandle *c) { return c->client_id_short.empty(); }},
      {1020, 7, nullptr, "",
       [](const SqlConnHandle *c) { return !(c->flags_b & kSendIdentity) && c->client_mode == 6; }},
      {1029, 9, nullptr, "", [](const SqlConnHandle *c) { return c->connect_timeout == 9; }},
      {1030, 0, "wallet", "", [](const SqlConnHandle *c) { return c->wallet_id == "wallet"; }},
  };
  Options o;
  for (const Case &k : cases) {
    const int rc = o.set(k.option, k.number, k.text);
    EXPECT_EQ(rc, k.state[0] == '\0' ? 0 : -1) << k.option << " " << k.number;
    // The diagnostic is read for refused rows only; each such row takes its own message before the
    // next option is set.
    if (rc != 0) {
      EXPECT_EQ(state_of(nullptr, o.c, nullptr), k.state) << k.option;
    }
    if (k.check) {
      EXPECT_TRUE(k.check(o.c)) << k.option << " " << k.number;
    }
  }
}

// The file's 12 moves to the saved slot while the override 5 is in force. A new load must
// therefore write its value to the saved slot and leave date_prec at 5, or the override would be
// lost at connect. Zero copies nothing new: it brings the 12 back.
TEST(ConnectOptions, TheDatePrecisionOverrideSurvivesALoadAndIsUndoneByZero) {
  Options o;
  ASSERT_EQ(o.c->options->date_prec, 12);
  ASSERT_EQ(o.set(993, 5), 0);
  EXPECT_EQ(o.c->options->date_prec, 5);
  ASSERT_EQ(KQSQLLoadDsn(o.c, "src", 3), 0) << "as a connect loads the data source again";
  EXPECT_EQ(o.c->options->date_prec, 5) << "the override stays in force";
  EXPECT_EQ(o.c->options->saved_date_prec, 12) << "the file's value in the saved slot";
  ASSERT_EQ(o.set(993, 0), 0);
  EXPECT_EQ(o.c->options->date_prec, 12);
  ASSERT_EQ(o.set(994, 0, "D4/"), 0);
  EXPECT_EQ(o.c->options->date_format, "D4/");
  // The configuration names no date format, so the text expected after the empty option is the
  // built-in default, not a value from the file.
  ASSERT_EQ(o.set(994, 0, ""), 0);
  EXPECT_EQ(o.c->options->date_format, "D-YMD[4,2,2]");
}

// Expectations that fail in the child do not reach this process by themselves. The child's return
// value carries them: 2 when no engine could be attached, 1 when an expectation failed, 0 when all
// held.
TEST(ConnectOptions, ABasicTransactionRefusesApplicationControlAndTheDisconnect) {
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    SqlEnvHandle *env = nullptr;
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    SqlConnHandle *c = local_connection(env);
    EXPECT_EQ(KQSQLRegisterRM(nullptr), 0);
    EXPECT_EQ(TXbegin(TXM_USER, 1), 0);
    // The same call is refused again after the rollback, but with S1011. The transaction is thus
    // tested before the kind of connection, and the two SQLSTATEs tell which test refused.
    EXPECT_EQ(KQSQLSetConnectOpt(c, 1004, 1, nullptr, 0), -1);
    EXPECT_EQ(state_of(nullptr, c, nullptr), "25000");
    EXPECT_EQ(KQSQLDisconnect(c), -1);
    EXPECT_EQ(state_of(nullptr, c, nullptr), "25000");
    // State 3 is the connected state. A refused disconnect must not change it, because the later
    // disconnect has to find a connected handle.
    EXPECT_EQ(c->state, 3) << "left as it was";
    // The transaction has to end first, or the disconnect below would be refused with 25000 again.
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(KQSQLSetConnectOpt(c, 1004, 1, nullptr, 0), -1);
    EXPECT_EQ(state_of(nullptr, c, nullptr), "S1011") << "the local routines take no application control";
    EXPECT_EQ(KQSQLDisconnect(c), 0);
    release(env);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}
