// The client trace's configuration file and its lines: the level and log
// file of a component, the default log file, the error file's complaints,
// and the line format.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "test_home.h"
#include "velmora/clntrace.h"

namespace {

// Runs the client trace functions against a temporary home and reads back the files they leave.
// For clntrace_init, conf writes temp/clntrace.conf, the call returns the level and fills in the
// log path, and errors() shows the complaints it wrote. For KQSQLTrace the test sets the globals
// clntrace_level and clntrace_path itself, with no configuration file between. A file that cannot
// be opened reads as an empty text here, so "no error file" and "no complaint" look alike to the
// callers.
std::string read(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ClientTrace : public ::testing::Test {
protected:
  // The result of mkdir is not looked at. The folder has to be there before conf() or a trace line
  // writes into it.
  void SetUp() override { ::mkdir(folder().c_str(), 0700); }
  std::string folder() const { return home_.home() + "/temp"; }
  void conf(const std::string &text) { home_.write_home_file("temp/clntrace.conf", text); }
  std::string errors() const { return read(folder() + "/clntrace.err"); }
  velmora::test::TestHome home_;
};

TEST_F(ClientTrace, ConfigurationLinesByComponent) {
  char path[CLNTRACE_PATH_MAX];
  EXPECT_EQ(clntrace_init("QCI", path), 0) << "no configuration file";
  EXPECT_STREQ(path, "");
  EXPECT_EQ(access((folder() + "/clntrace.err").c_str(), F_OK), -1) << "and no error file";

  const std::string pid = std::to_string(getpid());
  // In the first row the OTHER line is passed over and the first QCI line wins, so the level is 3
  // and not 9. In the second row no log file is named, so the path becomes one in the temp folder
  // with the process number in its name. A bad or missing level counts as 0 and leaves the path
  // empty.
  struct Case {
    std::string file;
    int level;
    std::string path;
    std::string error; // the last error line's message, "" none
  } cases[] = {
      {"# comment\n\nOTHER 5 /x\nQCI 3 " + folder() + "/my.log\nQCI 9\n", 3, folder() + "/my.log", ""},
      {"QCI\t3\n", 3, folder() + "/duvirodar_" + pid + ".log", ""},
      {"QCI 0\n", 0, "", ""},
      {"QCI -1\n", 0, "", "QCI: invalid trace level"},
      {"QCI\n", 0, "", "QCI: no trace level specified, assuming 0"},
      {"OTHER 4\n", 0, "", "QCI: trace parameters not specified"},
  };
  // The error file is removed before each row, so a complaint of an earlier row can neither
  // satisfy nor spoil this one.
  for (const Case &c : cases) {
    ::unlink((folder() + "/clntrace.err").c_str());
    conf(c.file);
    EXPECT_EQ(clntrace_init("QCI", path), c.level) << c.file;
    EXPECT_EQ(std::string(path), c.path) << c.file;
    const std::string e = errors();
    if (c.error.empty())
      EXPECT_EQ(e, "") << c.file;
    else
      EXPECT_NE(e.find(c.error + "\n"), std::string::npos) << e;
  }
}

TEST_F(ClientTrace, TraceLinesAreAppendedWhole) {
  const std::string log = folder() + "/t.log";
  clntrace_write("QCI", "first", log.c_str());
  // KQSQLTrace reads both globals at each call. At level 1 the calls of level 1 are written and
  // the one of level 5 is not.
  clntrace_level = 1;
  std::snprintf(clntrace_path, sizeof clntrace_path, "%s", log.c_str());
  KQSQLTrace("on", 1, "SECUREMODE");
  KQSQLTrace("hidden", 5, "OPTION"); // above the level: not written
  KQSQLTrace("", 1, "PASSWORD");
  // Level 0 stops even a level 1 line. It also leaves tracing off for later tests of the process,
  // since the level is global.
  clntrace_level = 0;
  KQSQLTrace("off", 1, "AFTER");
  const std::string text = read(log);
  // The dot does not match a line end, so each match is one whole line. A line of another shape
  // yields no message, and the list compared below comes up short.
  const std::regex line("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[ +" + std::to_string(getpid()) + R"( +\d+ \] QCI: (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i)
    messages.push_back((*i)[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "SECUREMODE: on", "PASSWORD: "})) << text;
  // A file that cannot be opened loses the line quietly.
  clntrace_write("QCI", "lost", (folder() + "/no/such/dir/x.log").c_str());
}

// Each call moves pos past the token it returns. The blank at the end gives a null pointer, not an
// empty token.
TEST(ClientTraceTokens, BlanksAndTabsSeparate) {
  char text[] = " \tQCI  3\t/p/x.log ";
  char *pos = text;
  EXPECT_STREQ(clntrace_token(&pos), "QCI");
  EXPECT_STREQ(clntrace_token(&pos), "3");
  EXPECT_STREQ(clntrace_token(&pos), "/p/x.log");
  EXPECT_EQ(clntrace_token(&pos), nullptr);
  // The stamp takes 19 characters and its terminator, 20 of the 24 bytes.
  char stamp[24];
  clntrace_stamp(stamp);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"))) << stamp;
}

} // namespace
