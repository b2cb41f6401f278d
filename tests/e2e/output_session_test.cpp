// The output, date and environment verbs and CATALOG through kqsh, each
// session from a script of sentences compared with an expected transcript.
//
// output_session: DATE in both orders of day and month (DATE.FORMAT), the
// century pivot shown and refused, DISPLAY with "%" in it, ENVIRONMENT
// with the remote-id password masked and KQNETRID protected, and a
// DIVERT.OUT file whose record is shown with SH cat. The date and time of
// today and the environment lines of the machine are replaced by their
// shapes before the comparison.
//
// catalog_session: a program that calls "*GREET", and "*GREET" typed as a
// sentence, cannot find it until CATALOG has filed GREET of BP.O under that
// name; then both run it (its CHAIN sentence runs next), "*GREET NOW" is a
// comment, and GREET catalogued in the VOC as HELLO runs by that name.
#include "object_assembler.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

using velmora::test::ObjectAssembler;
using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// Runs tests/e2e/<name>.script through kqsh in a fresh account made from
// the demo template and <name>.records; the screen text.
std::string session(const TestHome &home, const std::string &name,
                    const std::function<void(const std::string &account)> &prepare = {}) {
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  const std::string out = io.str() + "/out";
  velmora::test::make_demo_account(account.str(), name);
  if (prepare) prepare(account.str());
  EXPECT_EQ(
      run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/" + name + ".script", out),
      0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  replace_all(screen, home.home(), "<HOME>");
  return screen;
}

// Keeps of the lines ENVIRONMENT printed only those of the variables the
// test set (their names begin with E2E_ or are KQNETRID).
std::string only_test_variables(const std::string &screen) {
  std::istringstream in(screen);
  std::string out, line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '>')
      listing = line == ">ENVIRONMENT";
    else if (listing && line.rfind("E2E_", 0) != 0 && line.rfind("KQNETRID=", 0) != 0)
      continue;
    out += line + "\n";
  }
  return out;
}

} // namespace

TEST(OutputSession, TranscriptMatches) {
  TestHome home;
  setenv("KQNETRID", "hostA fred s3cret", 1);
  setenv("E2E_DB_PASSWORD", "hunter2", 1);
  setenv("E2E_PLAIN", "shown", 1);
  std::string screen = session(home, "output_session", [](const std::string &account) {
    std::filesystem::create_directory(account + "/LOGS");
  });
  unsetenv("KQNETRID");
  unsetenv("E2E_DB_PASSWORD");
  unsetenv("E2E_PLAIN");
  screen = only_test_variables(screen);
  const std::string when = "(Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday)";
  const std::string month =
      "(January|February|March|April|May|June|July|August|September|October|November|December)";
  screen = std::regex_replace(screen,
                              std::regex(when + ", " + month + " [0-9]{2}, [0-9]{4}  [0-9]{2}:[0-9]{2}[AP]M"),
                              "<WEEKDAY>, <MONTH> <DAY>, <YEAR>  <TIME>");
  screen = std::regex_replace(screen,
                              std::regex(when + ", [0-9]{2} " + month + " [0-9]{4}  [0-9]{2}:[0-9]{2}[AP]M"),
                              "<WEEKDAY>, <DAY> <MONTH> <YEAR>  <TIME>");
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/output_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}

TEST(CatalogSession, TranscriptMatches) {
  using A = ObjectAssembler;
  TestHome home;
  std::filesystem::create_symlink(kBuild + "/tools/kqcatalog", home.home() + "/bin/kqcatalog");
  const std::string screen = session(home, "catalog_session", [](const std::string &account) {
    const std::string objects = account + "/BP.O";
    std::filesystem::create_directories(objects);
    std::filesystem::create_directories(account + "/BP");
    {
      // CALLER: calls the catalogued *GREET.
      A a;
      a.line();
      a.op(OP_CALL, {A::in(a.const_string("*GREET")), A::word(0)});
      a.line();
      a.op(OP_RETURN);
      velmora::test::write_file(objects + "/CALLER", a.build());
    }
    {
      // GREET: hands a sentence back to the shell.
      A a;
      a.op(OP_CHAIN, {A::in(a.const_string("SH echo greeted by name"))});
      velmora::test::write_file(objects + "/GREET", a.build());
    }
  });
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/catalog_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}
