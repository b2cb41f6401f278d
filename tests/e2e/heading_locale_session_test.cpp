// A heading under the DE-DE locale through kqsh: NLS and the locale mode on
// with DE-DE the users' locale (the build's locales installed in the home),
// SORT CUST with a break on CITY and a heading of the break value ('B'),
// the file name ('F'), the date ('D') and the time and date ('T'): the date
// and time come out in the locale's forms ("16.Dez.2026", a 24-hour
// "14:05:09"), the amounts with a decimal comma. The clock's reading
// differs from run to run: a date in the locale's form becomes <DATE> and
// a time of day <TIME> (the English forms would stay and fail the
// comparison). The screen must match heading_locale_session.expected.
#include "nls_home.h"
#include "transcript.h"

#include <filesystem>
#include <regex>

using namespace velmora::test;

TEST(HeadingLocaleSession, DateAndTimeTakeTheLocalesForms) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  namespace fs = std::filesystem;
  NlsHome nls("NLSDEFUSERLC DE-DE\n");
  TestHome &home = nls.home;
  fs::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE", fs::copy_options::recursive);
  TempDir account, io;
  make_demo_account(account.str(), "heading_locale_session");
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", source + "/scripts/demo-files.sh", account.str(), io.str() + "/empty",
                        io.str() + "/demo"),
            0);
  const std::string out = io.str() + "/out";
  ASSERT_EQ(run_program(build + "/hosts/kqsh", "", account.str(), source + "/tests/e2e/heading_locale_session.script",
                        out),
            0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  screen = std::regex_replace(screen, std::regex("[0-9]{2}\\.[^ .\n]{3,4}\\.[0-9]{4}"), "<DATE>");
  screen = std::regex_replace(screen, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "<TIME>");
  EXPECT_EQ(screen, TempDir::read(source + "/tests/e2e/heading_locale_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}
