// TOXML listings through kqsh in an account holding the demo account's
// query files (scripts/demo-files.sh: CUST and D_CUST): the document on the
// terminal and in a TO file of the account's "&XML&" directory, with the
// default CR LF line ends and with the account's xmlconfig naming "LF"
// under the home's system default map "Q7XMLOUT.map" (its root name where
// no map is named, a named map's over it); a
// listing of no record (its root's tags on one line); and map records that do not parse, whose messages
// come in order. The screens must match toxml_session.expected and
// toxml_lf_session.expected byte for byte, the TO files toxml_out_crlf.xml
// and toxml_out_lf.xml.
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// Runs a script in a fresh demo account; the screen with the folders named.
std::string session(const TestHome &home, const TempDir &account, const TempDir &io, const std::string &script) {
  const std::string out = io.str() + "/out";
  EXPECT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/" + script, out), 0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  replace_all(screen, home.home(), "<HOME>");
  return screen;
}

} // namespace

TEST(ToxmlSession, TranscriptsAndFilesMatch) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(home.home() + "/bin");
  std::filesystem::create_symlink(kBuild + "/tools/create.file", home.home() + "/bin/create.file");
  TempDir account, io;
  ASSERT_NO_FATAL_FAILURE(velmora::test::make_demo_query_account(account.str()));

  EXPECT_EQ(session(home, account, io, "toxml_session.script"),
            TempDir::read(kSource + "/tests/e2e/toxml_session.expected"));
  EXPECT_EQ(TempDir::read(account.str() + "/&XML&/out.xml"), TempDir::read(kSource + "/tests/e2e/toxml_out_crlf.xml"));
  EXPECT_EQ(std::system(("xmllint --noout '" + account.str() + "/&XML&/out.xml'").c_str()), 0);
  // A listing of no record: the root's tags on one line.
  EXPECT_EQ(TempDir::read(account.str() + "/&XML&/empty.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT></ROOT>\r\n");

  // The second session: LF line ends from the account's xmlconfig, and a
  // system default map whose root name holds where no map is named.
  velmora::test::write_text_file(account.str() + "/xmlconfig", "out-newline = LF\n");
  std::filesystem::create_directories(home.home() + "/&XML&");
  velmora::test::write_text_file(home.home() + "/&XML&/Q7XMLOUT.map", "<defaults root=\"Store\"/>");
  EXPECT_EQ(session(home, account, io, "toxml_lf_session.script"),
            TempDir::read(kSource + "/tests/e2e/toxml_lf_session.expected"));
  EXPECT_EQ(TempDir::read(account.str() + "/&XML&/out.xml"), TempDir::read(kSource + "/tests/e2e/toxml_out_lf.xml"));
  EXPECT_EQ(TempDir::read(account.str() + "/&XML&/empty.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Store></Store>\n");
  EXPECT_TRUE(home.shm_objects().empty());
}
