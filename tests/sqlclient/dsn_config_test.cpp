// The data-source configuration file: its setting lines as a table of
// cases, each database kind's built-in defaults, a kind's own section,
// the built-in "localkq" lines when no file is found, a file that others
// may write passed over, and the enumeration of data sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/message_numbers.h"

using namespace sqltest;
using namespace velmora::sqlclient;

namespace {

// The text ends inside the <src> section, so lines appended to it become settings of that source.
// NETWORK has to stand directly after DBMSTYPE; the "nonet" source further down shows the refusal.
constexpr const char *kHead = "[ODBC DATA SOURCES]\n"
                              "<src>\n"
                              "DBMSTYPE = VELMORA\n"
                              "NETWORK = TCP/IP\n";

// An environment whose configuration is the given text.
struct Config {
  velmora::test::TempDir dir;
  std::string path;
  SqlEnvHandle *env = nullptr;
  explicit Config(const std::string &text) {
    path = dir.write("kqodbc.config", text).string();
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), 0);
  }
  ~Config() { release(env); }
  // Loads the data source on a new connection: the result and the SQLSTATE.
  std::pair<int, std::string> load(const std::string &dsn, SqlConnHandle **out = nullptr) {
    // A new connection for each load keeps the settings of one from reaching the next. The handle
    // is passed out before loading, so the caller has it even when the load fails.
    SqlConnHandle *c = nullptr;
    EXPECT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
    if (out) *out = c;
    const int rc = KQSQLLoadDsn(c, dsn.c_str(), static_cast<int>(dsn.size()));
    return {rc, rc == 0 ? "" : state_of(nullptr, c, nullptr)};
  }
};

} // namespace

TEST(DsnConfig, SettingLinesTakeEffectOrFailWithTheirSqlstate) {
  struct Case {
    const char *lines;
    const char *state; // "" when the load succeeds
    std::function<void(const SqlConnHandle *)> check;
  } cases[] = {
      {"HOST=192.0.2.1\n", "IM997", nullptr},
      {"HOST = 192.0.2.1\nSERVICE = kqserver\n", "",
       [](const SqlConnHandle *c) {
         EXPECT_EQ(c->network->host, "192.0.2.1");
         EXPECT_EQ(c->network->service, "kqserver");
         EXPECT_EQ(c->remote, 1);
         EXPECT_EQ(c->flags & kConnLocalHost, 0u);
       }},
      {"NLSLCALL = a/b/c/d\n", "IM966", nullptr},
      {"NLSLCALL = t/n/m/c/o\n", "",
       [](const SqlConnHandle *c) {
         // The four parts of the case above fail with IM966; five are stored in the order written.
         EXPECT_EQ(c->locales, (std::array<std::string, 5>{"t", "n", "m", "c", "o"}));
       }},
      {"TXSTART = none\nTXCOMMIT = COMMIT WORK\n", "",
       [](const SqlConnHandle *c) {
         // The word none stands for no statement at all and is stored as an empty string.
         EXPECT_EQ(c->options->tx_start, "");
         EXPECT_EQ(c->options->tx_commit, "COMMIT WORK");
       }},
      {"PRECISION = maybe\n", "IM997", nullptr},
      {"precision = no\nC-COMMENT = anything\n", "",
       [](const SqlConnHandle *c) { EXPECT_EQ(c->options->flags_b & bit(21), 0u); }},
      {"MAPERROR = 42S02 = 950311\nMAPERROR = 42s03 = 950311\n", "",
       [](const SqlConnHandle *c) {
         // The state is written 42s03 in the file and comes back as 42S03: its letters are raised
         // to capitals.
         SqlDiagRecord r;
         r.sqlstate = "S1000";
         r.native = 950311;
         EXPECT_STREQ(KQSQLMapSqlState(c->map_errors, r), "42S03") << "the second line replaces the first";
       }},
      {"MAPERROR = 4200 = 1\n", "IM987", nullptr},
      {"SQLTYPE = SQL_CHAR = 5 (char,30)\nSQLTYPE = SQL_NOPE = 1\n", "IM986", nullptr},
      {"NETWORK = TCP/IP\n", "", nullptr},
      {"EUROCODE = 0x80\nVCHAREMPTY = on\nSECUREMODE = true\n", "",
       [](const SqlConnHandle *c) {
         // The value is read as hexadecimal, and "on" and "true" both count as 1. In the next case
         // 0x8G is no error: the source loads and the code is 0.
         EXPECT_EQ(c->euro_code, 0x80);
         EXPECT_EQ(c->vchar_empty, 1);
         EXPECT_EQ(c->secure_mode, 1);
       }},
      {"EUROCODE = 0x8G\n", "", [](const SqlConnHandle *c) { EXPECT_EQ(c->euro_code, 0); }},
      {"EODCODE = -7\nMAXLONGVARCHAR = 70000\nDATEPREC = 12\n", "",
       [](const SqlConnHandle *c) {
         EXPECT_EQ(c->options->eod_code, -7);
         EXPECT_EQ(c->options->max_long_varchar, 70000);
         EXPECT_EQ(c->options->date_prec, 12);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.lines);
    // Each case gets its own file and environment, so no setting carries over to the next.
    Config cfg(std::string(kHead) + k.lines);
    SqlConnHandle *c = nullptr;
    const auto [rc, state] = cfg.load("src", &c);
    EXPECT_EQ(rc, *k.state ? SQLCLIENT_ERROR : 0);
    EXPECT_EQ(state, k.state);
    // Calling an empty std::function throws, so cases without a check are passed over here.
    if (rc == 0 && k.check) k.check(c);
  }
}

TEST(DsnConfig, EachKindStartsFromItsBuiltInDefaults) {
  // Sections may stand in any order here: [MYDB] and [VELMORA] come after sources that use them,
  // and <after> follows a kind's section. Settings are layered: built-in defaults, then the kind's
  // section, then the source's own lines. For MAXCHAR, v gets 100 from [VELMORA], and after
  // replaces that with its own 120.
  Config cfg("[ODBC DATA SOURCES]\n"
             "<v>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n"
             "<t>\nDBMSTYPE = TARNIS\nNETWORK = TCP/IP\nHOST = 127.0.0.1\n"
             "<g>\nDBMSTYPE = MYDB\nNETWORK = TCP/IP\n"
             "<lower>\nDBMSTYPE = velmora\nNETWORK = TCP/IP\n"
             "<nonet>\nDBMSTYPE = VELMORA\nHOST = 127.0.0.1\n"
             "[MYDB]\nMAXCHAR = 80\n"
             "[VELMORA]\nMAXFETCHBUFF = 4096\nMAXCHAR = 100\n"
             "<after>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nMAXCHAR = 120\n");
  SqlConnHandle *v = nullptr, *t = nullptr, *g = nullptr, *o = nullptr, *a = nullptr;
  ASSERT_EQ(cfg.load("v", &v).first, 0);
  EXPECT_EQ(v->options->kind, kKindVelmora);
  // The mask covers four kind bits, so the comparison also shows that the two not named are clear.
  EXPECT_EQ(v->flags_b & (kVelmora | kServer | kTarnis | kOdbc), kVelmora | kServer);
  EXPECT_EQ(v->network->type, 1004);
  EXPECT_EQ(v->options->eod_code, 930115);
  EXPECT_EQ(v->options->date_format, "D-YMD[4,2,2]");
  EXPECT_EQ(v->options->max_long_varchar, 4096) << "from GENERIC";
  // The same number as the line above but from another place: this one is MAXFETCHBUFF in the
  // file.
  EXPECT_EQ(v->options->fetch_buffer, 4096) << "the VELMORA section after the defaults";
  EXPECT_EQ(v->options->max_char, 100);
  EXPECT_EQ(v->map_errors.size(), 95u);
  EXPECT_EQ(v->capabilities, (std::array<int32_t, 2>{1, 1}));
  EXPECT_STREQ(v->network->error_state, "IM985");
  EXPECT_STREQ(v->network->error_id, "ODB930059");

  ASSERT_EQ(cfg.load("after", &a).first, 0);
  EXPECT_EQ(a->options->max_char, 120) << "the source's own lines come last";

  ASSERT_EQ(cfg.load("t", &t).first, 0);
  EXPECT_EQ(t->options->kind, kKindTarnis);
  EXPECT_EQ(t->flags_b & (kVelmora | kServer | kTarnis | kOdbc), kTarnis | kServer);
  // HOST is the loopback address, so it is the kind and not the address that decides this.
  EXPECT_EQ(t->remote, 1) << "a TARNIS server is always reached over RPC";
  EXPECT_EQ(t->options->eod_code, -1);
  EXPECT_TRUE(t->map_errors.empty());

  ASSERT_EQ(cfg.load("g", &g).first, 0);
  EXPECT_EQ(g->options->kind, kKindGeneric);
  EXPECT_EQ(g->options->max_char, 80);
  EXPECT_EQ(g->flags_b & (kServer | kOdbc), 0u) << "no kind: it cannot connect";
  EXPECT_TRUE(g->options->flags_a & kOptUseTgiTx);

  EXPECT_EQ(cfg.load("lower").second, "IM003") << "kinds compare exactly";
  EXPECT_EQ(cfg.load("nonet").second, "IM997") << "NETWORK must follow DBMSTYPE";

  // A name the file does not list is an ODBC data source.
  ASSERT_EQ(cfg.load("SomeDriverSource", &o).first, 0);
  EXPECT_EQ(o->dbms_type, "ODBC");
  EXPECT_EQ(o->flags_b & (kServer | kOdbc), kOdbc);
  EXPECT_EQ(o->options->smallint_prec, 38);
  EXPECT_EQ(o->options->date_prec, 30);
  EXPECT_EQ(o->options->flags_a & kOptUseTgiTx, 0u);
  EXPECT_STREQ(o->network->error_state, "IM994");
}

TEST(DsnConfig, WithoutAFileOnlyLocalkqIsKnownAndAFileOthersMayWriteIsPassedOver) {
  // A child process keeps Warnmode and the temporary home from reaching the other tests.
  const int rc = velmora::test::run_in_child([] {
    velmora::test::TestHome home;
    Warnmode = 1;
    SqlEnvHandle *env = nullptr;
    EXPECT_EQ(KQSQLAllocEnv(&env, nullptr, nullptr), 0);
    auto load = [&](const char *dsn) {
      SqlConnHandle *c = nullptr;
      EXPECT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
      const int r = KQSQLLoadDsn(c, dsn, static_cast<int>(std::strlen(dsn)));
      return r == 0 ? std::string("ok ") + c->network->host + " " + c->network->service
                    : state_of(nullptr, c, nullptr);
    };
    EXPECT_EQ(load("localkq"), "ok 127.0.0.1 kqserver");
    EXPECT_EQ(load("other"), "IM998");

    // A file in the home that others may write is not read.
    home.write_home_file("kqodbc.config",
                         std::string(kHead) + "<other>\nDBMSTYPE = TARNIS\nNETWORK = TCP/IP\n");
    const std::string path = home.home() + "/kqodbc.config";
    // chmod sets the mode outright, where a mode given at creation would be cut by the umask.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(load("other"), "IM998");
    EXPECT_EQ(last_msgno(), KQMSG_SQL_CONFIG_UNTRUSTED);
    // The same rule holds when the file is named outright; here the diagnostic lands on the
    // environment, not on a connection.
    EXPECT_EQ(KQSQLSetConfigFile(env, 1, path.c_str()), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(env, nullptr, nullptr), "IA002");
    chmod(path.c_str(), 0644);
    // A file of another user (where this process may give it away) is not read either.
    if (chown(path.c_str(), 65534, static_cast<gid_t>(-1)) == 0) {
      // The mode is 0644 again, so the owner alone causes the refusal.
      EXPECT_EQ(load("other"), "IM998");
      // Without giving the file back, the loads that follow would be refused as well.
      EXPECT_EQ(chown(path.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }
    // Host and service are both empty, which leaves the two blanks. <src> sets neither HOST nor
    // SERVICE, so its answer below looks the same.
    EXPECT_EQ(load("localkq"), "ok  ") << "a file is found: a name it does not list is an ODBC source";
    EXPECT_EQ(load("src"), "ok  ") << "then the file's own sources";

    // The registry names no file for the call interface.
    EXPECT_EQ(KQSQLSetConfigFile(env, 0, nullptr), SQLCLIENT_ERROR);
    EXPECT_EQ(state_of(env, nullptr, nullptr), "IA001");
    release(env);
    // Checks that fail in the child are not counted in the parent, so the return value carries the
    // outcome to the final EXPECT.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(DsnConfig, DataSourcesAreListedInFileOrderWithTheirSettings) {
  Config cfg("[ODBC DATA SOURCES]\n"
             "<one>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nACCOUNT = a;b\n"
             "<two>\nDBMSTYPE = TARNIS\nNETWORK = TCP/IP\n"
             "<three>\nDBMSTYPE = ODBC\n");
  char name[32], desc[128];
  int name_len = 0, desc_len = 0, kind = 0;
  auto next = [&](int direction) {
    return KQSQLDataSources(cfg.env, direction, name, sizeof name, &name_len, desc, sizeof desc, &desc_len,
                            &kind);
  };
  ASSERT_EQ(next(0), 0);
  EXPECT_STREQ(name, "one");
  // A semicolon ends each setting, so one inside a value is doubled: a;b becomes a;;b and then its
  // own closing semicolon.
  EXPECT_STREQ(desc, "DBMSTYPE = VELMORA;NETWORK = TCP/IP;ACCOUNT = a;;b;");
  EXPECT_EQ(kind, 1);
  ASSERT_EQ(next(1), 0);
  EXPECT_STREQ(name, "two");
  EXPECT_EQ(kind, 2);
  ASSERT_EQ(next(1), 0);
  EXPECT_STREQ(name, "three");
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(next(1), SQLCLIENT_NO_DATA);
  ASSERT_EQ(next(0), 0) << "direction 0 starts again";
  EXPECT_STREQ(name, "one");
  // After "one" the next source is "two": 3 characters and a zero byte need 4 bytes, and the
  // buffer is given as 3. name_len still tells the full length, and the cut is queued on the
  // environment as 01004.
  EXPECT_EQ(KQSQLDataSources(cfg.env, 1, name, 3, &name_len, desc, sizeof desc, &desc_len, &kind),
            SQLCLIENT_OK_INFO);
  EXPECT_EQ(name_len, 3);
  EXPECT_EQ(state_of(cfg.env, nullptr, nullptr), "01004");
}
