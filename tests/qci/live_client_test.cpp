// The client call interface from an outside C program linked against
// libqci.so (tests/qci/live_client), against the SQL server host kqsqld
// running on loopback: its transcript of results, SQLSTATEs and delivered
// values must match live_client.expected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sql_server_host.h"
#include "temp_dir.h"

namespace {

using velmora::test::SqlServerHost;
using velmora::test::TempDir;

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs the client program in folder; its standard output.
std::string run_client(const char *program, const std::string &folder, const SqlServerHost &server,
                       int *status) {
  const std::string out = folder + "/client.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(90);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(91);
    const std::string user = server.user();
    ::execl(program, program, "live", SqlServerHost::kAccount, user.c_str(), SqlServerHost::password(),
            static_cast<char *>(nullptr));
    ::_exit(92);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return TempDir::read(out);
}

TEST(QciLiveClient, TranscriptAgainstTheServerHost) {
  SqlServerHost server;
  ASSERT_TRUE(server.ok()) << server.failure();
  // The order numbers of the demo CUST file as a multivalued column under
  // a name SQL reads without quoting.
  write_file(server.account_path() + "/D_CUST/ORDNO", "D\n4\n\nOrder\n6R\nM\nLINES");
  write_file(server.account_path() + "/D_CUST/ORDAMT", "D\n5\nMD2\nAmount\n9R\nM\nLINES");
  write_file(server.account_path() + "/D_CUST/LINES", "PH\nORDNO ORDAMT");
  TempDir cwd("velmora-qci-client");
  cwd.write("kqodbc.config",
            "[ODBC DATA SOURCES]\n<live>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 127.0.0.1:" +
                std::to_string(server.port()) + "\n");
  // The client trace of the library's component, into a log of the test's.
  const std::string trace = cwd.str() + "/client.trace";
  std::filesystem::create_directories(server.home().home() + "/temp");
  write_file(server.home().home() + "/temp/clntrace.conf", "# component level log\nQCI 1 " + trace + "\n");
  int status = -1;
  const std::string expected =
      TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/qci/live_client.expected");
  const std::string transcript = run_client(QCI_LIVE_CLIENT, cwd.str(), server, &status);
  EXPECT_EQ(status, 0) << transcript;
  EXPECT_EQ(transcript, expected) << server.errors();
  // The options went to the trace; the password never did.
  const std::string traced = TempDir::read(trace);
  EXPECT_NE(traced.find("KQSQLSetConnectOpt: option 996 value " + server.user()), std::string::npos)
      << traced;
  EXPECT_NE(traced.find("KQSQLSetConnectOpt: option 995 value <notshown>"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(SqlServerHost::password()), std::string::npos) << traced;
#if defined(QCI_LIVE_CLIENT_ODBC)
  // With unixODBC's driver manager loaded beside it, the same calls reach
  // libqci.so's own routines.
  const std::string beside = run_client(QCI_LIVE_CLIENT_ODBC, cwd.str(), server, &status);
  EXPECT_EQ(status, 0) << beside;
  EXPECT_EQ(beside, expected);
#endif
}

} // namespace
