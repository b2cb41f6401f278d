// Whole sessions through kqsh with national-language settings: the euro
// verbs on a terminal that converts the euro byte, sessions whose NLS
// start-up builds the NLS segment or cannot, and print units that write
// through a map.
#include "cups_scheduler.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

namespace fs = std::filesystem;
const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// An account made from the demo template and a session run in it; the
// screen text (account path replaced) and the exit code.
struct Session {
  TestHome home;
  // io keeps the scripts, records and captured output out of the account folder, where the session
  // would see them.
  TempDir account, io;
  // With demo_files the account holds the demo files (D_VOC among them).
  explicit Session(const std::string &kqconfig, bool demo_files = false) : home(kqconfig) {
    fs::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE", fs::copy_options::recursive);
    const std::string records = io.str() + "/records", out = io.str() + "/out";
    std::string voc_lines;
    if (demo_files) {
      // An empty input file for the shell script, which has nothing to read.
      io.write("empty", "");
      EXPECT_EQ(run_program("/bin/sh", kSource + "/scripts/demo-files.sh", account.str(), io.str() + "/empty",
                            io.str() + "/voc_lines"),
                0);
      voc_lines = TempDir::read(io.str() + "/voc_lines");
    }
    // The VOC is built from the template's records followed by the lines that the demo script
    // printed, if it ran.
    io.write("records", TempDir::read(kSource + "/command/voc_template.tsv") + voc_lines);
    // A constructor cannot use ASSERT, so a failure here is recorded and the test carries on to
    // its session.
    EXPECT_EQ(run_program(kBuild + "/hosts/kqmkvoc", account.str() + "/VOC", account.str(), records, out), 0)
        << TempDir::read(out);
  }
  // Runs one script to its end, replaces screen with the output and returns the exit code. Only
  // the account path is replaced; the home's path stays, so tests that look for it build it from
  // home.home().
  int run(const std::string &script, std::string &screen) {
    io.write("script", script);
    const int rc =
        run_program(kBuild + "/hosts/kqsh", "", account.str(), io.str() + "/script", io.str() + "/out");
    screen = TempDir::read(io.str() + "/out");
    replace_all(screen, account.str(), "<ACCOUNT>");
    return rc;
  }
};

TEST(NlsSession, TheEuroVerbsShowAndChangeTheEuroBytes) {
  // 213 is XD5 (13 * 16 + 5) and 164 is XA4 (10 * 16 + 4), the forms the GET verbs show.
  Session s("CONVERT_EURO 1\nSYSTEM_EURO 164\nTERM_EURO 213\n");
  std::string screen;
  // The order matters, as each setting lasts for the session. X80 is refused because it equals
  // SQLNULL, 128. While conversion is off, SET.TERM.EURO 201 is refused but SET.SYSTEM.EURO 202 is
  // taken, so after conversion is on again the terminal value is still 200.
  ASSERT_EQ(s.run("GET.TERM.EURO\n"
                  "GET.SYSTEM.EURO\n"
                  "SET.SYSTEM.EURO X80\n"
                  "SET.SYSTEM.EURO x81\n"
                  "SET.TERM.EURO 200\n"
                  "SET.TERM.EURO ZZ\n"
                  "SET.TERM.EURO\n"
                  "GET.SQLNULL\n"
                  "SET.CONVERT.TERM.EURO off\n"
                  "GET.CONVERT.TERM.EURO\n"
                  "GET.TERM.EURO\n"
                  "SET.TERM.EURO 201\n"
                  "SET.SYSTEM.EURO 202\n"
                  "SET.CONVERT.TERM.EURO on\n"
                  "GET.TERM.EURO\n"
                  "QUIT\n",
                  screen),
            0);
  // Compared whole, so a refused sentence that printed anything more, or ended the session, would
  // fail the test.
  EXPECT_EQ(screen, "kqsh: account <ACCOUNT>\n"
                    ">GET.TERM.EURO\nTERM_EURO = 213 (XD5)\n"
                    ">GET.SYSTEM.EURO\nSYSTEM_EURO = 164 (XA4)\n"
                    ">SET.SYSTEM.EURO X80\nThe System euro character cannot be the SQL null character\n"
                    ">SET.SYSTEM.EURO x81\nSYSTEM_EURO = 129 (X81)\n"
                    ">SET.TERM.EURO 200\nTERM_EURO = 200 (XC8)\n"
                    ">SET.TERM.EURO ZZ\nThe value must be X and hexadecimal digits, or a decimal number\n"
                    ">SET.TERM.EURO\nWrong number of arguments\n"
                    ">GET.SQLNULL\nSQLNULL = 128 (X80)\n"
                    ">SET.CONVERT.TERM.EURO off\nTerminal euro conversion is OFF\n"
                    ">GET.CONVERT.TERM.EURO\nTerminal euro conversion is OFF\n"
                    ">GET.TERM.EURO\nThe terminal does not convert the euro character\n"
                    ">SET.TERM.EURO 201\nThe terminal does not convert the euro character\n"
                    ">SET.SYSTEM.EURO 202\nSYSTEM_EURO = 202 (XCA)\n"
                    ">SET.CONVERT.TERM.EURO on\nTerminal euro conversion is ON\n"
                    ">GET.TERM.EURO\nTERM_EURO = 200 (XC8)\n"
                    ">QUIT\n");
}

TEST(NlsSession, WithNlsOnTheEuroVerbsAreNotAvailableAndStartUpNeedsTheMapFolder) {
  {
    // Euro conversion is configured here too, which shows that NLS mode takes precedence over it.
    Session s("NLSMODE 1\nNLSLCMODE 1\nCONVERT_EURO 1\nSYSTEM_EURO 164\n");
    // The map folder is left empty: start-up succeeds as long as it exists. The locales are copied
    // in full.
    fs::create_directories(s.home.home() + "/nls/maps/install");
    fs::create_directories(s.home.home() + "/nls/locales");
    fs::copy(kBuild + "/nls/locales/install", s.home.home() + "/nls/locales/install",
             fs::copy_options::recursive);
    std::string screen;
    ASSERT_EQ(s.run("GET.TERM.EURO\nQUIT\n", screen), 0) << screen;
    EXPECT_EQ(screen, "kqsh: account <ACCOUNT>\n>GET.TERM.EURO\nEuro handling is not available\n>QUIT\n");
    // Checked while the home still exists: the session must have left no shared memory behind when
    // it ended.
    EXPECT_TRUE(s.home.shm_objects().empty());
  }
  {
    // This home gets no nls folder, so start-up fails and kqsh exits with 1.
    Session s("NLSMODE 1\n");
    std::string screen;
    EXPECT_EQ(s.run("QUIT\n", screen), 1);
    EXPECT_NE(screen.find("Message 47027 " + s.home.home() + "/nls/maps/install"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("The NLS shared segment does not exist and could not be created"),
              std::string::npos)
        << screen;
    // The event log has the reason in words, where the screen gives message number 47027 and the
    // path.
    EXPECT_NE(
        s.home.events().find("The NLS map folder " + s.home.home() + "/nls/maps/install does not exist"),
        std::string::npos)
        << s.home.events();
  }
}

// The text as a map of UCS-2 big-endian writes it.
std::string ucs2(const std::string &ascii) {
  // Puts a zero byte before each character: "DI" becomes 00 44 00 49. This holds for ASCII only.
  std::string out;
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// A print unit with a map writes its text through that map: a hold file
// in the map's bytes beside an unmapped one, and a raw print job that the
// queue of a CUPS scheduler of the test's own receives likewise (skipped
// without the scheduler program).
TEST(NlsSession, PrintUnitsWriteThroughTheirMaps) {
  // Stays null without the scheduler program. Declared before the session, it is destroyed after
  // it.
  std::unique_ptr<velmora::test::CupsScheduler> cups;
  if (velmora::test::CupsScheduler::installed()) cups = std::make_unique<velmora::test::CupsScheduler>();
  // A scheduler that is installed but did not start counts as absent, so the printer part is
  // skipped then as well.
  const bool printing = cups != nullptr && cups->running();
  // LIST VOC needs the demo files, which include D_VOC.
  Session s("NLSMODE 1\n", true);
  fs::create_directories(s.home.home() + "/nls/maps/install");
  // "&HOLD&" is made with the home's create.file.
  fs::create_directories(s.home.home() + "/bin");
  fs::create_symlink(kBuild + "/tools/create.file", s.home.home() + "/bin/create.file");
  // Units 1 and 2 differ only in banner and map, so a difference in bytes between their hold files
  // comes from MAP. The banner names the file in &HOLD&.
  std::string script = "SETPTR 1,80,60,0,0,3,BANNER MAPPED,MAP UNICODE,BRIEF\n"
                       "LIST VOC 'DISPLAY' LPTR 1\n"
                       "SETPTR 2,80,60,0,0,3,BANNER PLAIN,BRIEF\n"
                       "LIST VOC 'DISPLAY' LPTR 2\n";
  if (printing)
    script += "SETPTR 3,80,60,0,0,1,PRINTER velraw,MAP UNICODE,RAW,NOBANNER,BRIEF\n"
              "LIST VOC 'DISPLAY' LPTR 3\n";
  std::string screen;
  ASSERT_EQ(s.run(script + "QUIT\n", screen), 0) << screen;
  const std::string mapped = TempDir::read(s.account.str() + "/&HOLD&/MAPPED");
  const std::string plain = TempDir::read(s.account.str() + "/&HOLD&/PLAIN");
  EXPECT_NE(mapped.find(ucs2("DISPLAY")), std::string::npos) << screen << mapped;
  // The mapped text has a zero byte between its letters, so finding the plain word would mean that
  // some text went round the map.
  EXPECT_EQ(mapped.find("DISPLAY"), std::string::npos) << mapped;
  EXPECT_NE(plain.find("DISPLAY"), std::string::npos) << screen << plain;
  // The skip returns from the test here, after the hold files have been checked, and keeps the
  // code below from using a null cups.
  if (!printing) GTEST_SKIP() << "no CUPS scheduler (" << velmora::test::CupsScheduler::kProgram << ") to print to";
  std::string printed;
  // The job may reach the printer's output after kqsh has ended, so the file is read again every
  // 50 ms, up to 200 times, or about 10 seconds.
  for (int i = 0; i < 200 && printed.find(ucs2("DISPLAY")) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printed = TempDir::read(cups->output());
  }
  EXPECT_NE(printed.find(ucs2("DISPLAY")), std::string::npos) << screen << cups->log();
  EXPECT_EQ(printed.find("DISPLAY"), std::string::npos) << printed;
}

} // namespace
