// unixODBC's isql with libqci.so as the driver of a data source that the
// library's configuration file also names, against the SQL server host
// kqsqld on loopback: it connects, a SELECT prints its rows, a bad
// statement shows its SQLSTATE and the server's text, help lists the
// tables of the account's schema and help with a table's name its columns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sql_server_host.h"
#include "temp_dir.h"

namespace {

using velmora::test::SqlServerHost;
using velmora::test::TempDir;

constexpr const char *kIsql = "/usr/bin/isql";

// Runs isql in folder with the given input; its output.
std::string run_isql(const TempDir &folder, const SqlServerHost &server, const std::string &input) {
  folder.write("input", input);
  const std::string out = folder.str() + "/isql.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.str().c_str()) != 0) ::_exit(90);
    const int i = ::open("input", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(91);
    ::setenv("ODBCSYSINI", folder.str().c_str(), 1);
    ::setenv("ODBCINI", (folder.str() + "/odbc.ini").c_str(), 1);
    const std::string user = server.user();
    ::execl(kIsql, kIsql, "-v", "live", SqlServerHost::kAccount, SqlServerHost::password(),
            static_cast<char *>(nullptr));
    ::_exit(92);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return TempDir::read(out);
}

TEST(QciIsql, ADataSourceOfTheDriverManagerReachesTheServerHost) {
  if (::access(kIsql, X_OK) != 0) GTEST_SKIP() << "isql is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented libqci.so cannot be loaded into the uninstrumented isql.
  GTEST_SKIP() << "isql loads no sanitizer-built driver";
#endif
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  TempDir folder("velmora-isql");
  folder.write("odbcinst.ini", std::string("[QCI]\nDescription = Velmora client call interface\nDriver = ") +
                                   QCI_LIBRARY + "\n");
  folder.write("odbc.ini", "[live]\nDriver = QCI\n");
  folder.write("kqodbc.config",
               "[ODBC DATA SOURCES]\n<live>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 127.0.0.1:" +
                   std::to_string(server.port()) + "\nUSERNAME = " + server.user() + "\n");
  ASSERT_EQ(server.sdml({"CREATE", "TABLE", "PARTS", "(PNO", "INT", "NOT", "NULL", "PRIMARY", "KEY)"}), "");
  const std::string out =
      run_isql(folder, server, "SELECT @ID, NAME FROM CUST WHERE @ID < 3\nSELECT NOSUCH FROM CUST\nhelp\nhelp PARTS\n");
  EXPECT_NE(out.find("Connected!"), std::string::npos) << out;
  EXPECT_NE(out.find("| 2    | Cora Carver"), std::string::npos) << out;
  EXPECT_NE(out.find("| 1    | Ben Brook"), std::string::npos) << out;
  EXPECT_NE(out.find("2 rows fetched"), std::string::npos) << out;
  // A bad statement: its SQLSTATE and the server's text.
  EXPECT_NE(out.find("[S1000][Orvik][SQL Client][VELMORA]syntax error"), std::string::npos) << out;
  // help: the tables of the account's schema (SQLTables).
  EXPECT_NE(out.find("| ACCT"), std::string::npos) << out;
  EXPECT_NE(out.find("| PARTS"), std::string::npos) << out;
  // help PARTS: its columns (SQLColumns), the key column not nullable.
  EXPECT_NE(out.find("| PNO"), std::string::npos) << out;
  EXPECT_NE(out.find("INTEGER"), std::string::npos) << out;
}

} // namespace
