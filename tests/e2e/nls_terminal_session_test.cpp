// kqsh on a pseudo-terminal with NLS on and "UTF8" as the configured
// default terminal map, in a home with the map files the build ships: the
// session starts with that map in force, so that typed text, typed marks
// and a non-ASCII prompt come back in the terminal's UTF-8 and erasing an
// accent that combines with its letter leaves the letter shown; TERM
// switches to the shipped single-byte and shifted maps. Typed letters
// change case at the terminal, so the tests type verbs in lower case.
#include "terminal_session.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

using velmora::test::TempDir;
using velmora::test::TerminalSession;
using velmora::test::TestHome;

namespace {

namespace fs = std::filesystem;
const std::string kBuild = VELMORA_BUILD_DIR;
const std::string kArrow = "\xE2\x86\x92"; // U+2192

class NlsTerminalTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
             fs::copy_options::recursive);
    fs::create_directories(home.home() + "/nls/maps");
    fs::copy(kBuild + "/nls/maps/install", home.home() + "/nls/maps/install", fs::copy_options::recursive);
    velmora::test::make_demo_account(account.str(), "plain_account");
    s = std::make_unique<TerminalSession>(TerminalSession::Options{
        account.str(), {kBuild + "/hosts/kqsh"}, {{"TERM", "vt100"}, {"SHELL", "/bin/sh"}}});
    ASSERT_TRUE(s->started());
    ASSERT_TRUE(s->wait_for(std::regex(">$"))) << s->screen();
  }
  void TearDown() override {
    if (s != nullptr) {
      s->type("quit\r");
      EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
    }
    s.reset();
    EXPECT_TRUE(home.shm_objects().empty());
  }
  // Types a sentence and Return; what the terminal showed from then until
  // the prompt (a text ending the screen) came back.
  std::string sentence(const std::string &keys, const std::string &prompt = ">") {
    const size_t from = s->screen().size();
    s->type(keys + "\r");
    EXPECT_TRUE(s->wait_for(std::regex("\n" + prompt + "$"), std::chrono::seconds(30), from))
        << ::testing::PrintToString(s->screen().substr(from));
    return s->screen().substr(from);
  }
  static bool shows(const std::string &screen, const std::string &text) {
    return screen.find(text) != std::string::npos;
  }

  TestHome home{"NLSMODE 1\nNLSDEFTERMMAP UTF8\n"};
  TempDir account;
  std::unique_ptr<TerminalSession> s;
};

} // namespace

// The terminal map in force from the start is the configured default:
// what is typed is echoed and printed as the same UTF-8; the marks typed
// as ^^ and ^] are echoed as DISPLAY prints them, mapped; erasing an
// accent typed after its letter draws the letter again alone; a prompt
// that KQPROMPT sets beyond ASCII is shown whole.
TEST_F(NlsTerminalTest, TheConfiguredTerminalMapIsInForceFromTheStart) {
  EXPECT_TRUE(shows(sentence("term"), "Term map  : UTF8")) << s->screen();

  const std::string gruesse = "Gr\xC3\xBC\xC3\x9F"
                              "e";
  std::string shown = sentence("display gR\xC3\xBC\xC3\x9F"
                               "E");
  EXPECT_TRUE(shows(shown, "DISPLAY " + gruesse + "\r\n" + gruesse + "\r\n")) << ::testing::PrintToString(shown);

  const std::string field = "\xEF\xA3\xBE", value = "\xEF\xA3\xBD"; // the marks in the terminal's UTF-8
  shown = sentence("display A\x1e"
                   "B\x1d"
                   "C");
  EXPECT_TRUE(shows(shown, "DISPLAY a" + field + "b" + value + "c\r\na" + field + "b" + value + "c\r\n"))
      << ::testing::PrintToString(shown);
  EXPECT_EQ(shown.find('\xFE'), std::string::npos) << ::testing::PrintToString(shown);

  const std::string acute = "\xCC\x81"; // U+0301, drawn over the letter before it
  shown = sentence("display E" + acute + "\x7fX");
  EXPECT_TRUE(shows(shown, "DISPLAY e" + acute + "\be" + "x\r\nex\r\n")) << ::testing::PrintToString(shown);

  sentence("kqprompt " + kArrow, kArrow);
  shown = sentence("display ok", kArrow);
  EXPECT_TRUE(shows(shown, "DISPLAY OK\r\nOK\r\n" + kArrow)) << ::testing::PrintToString(shown);
}

// TERM switches the terminal to a map the build ships: LATIN1 reads and
// shows Latin-1 bytes; ISO2022-KR reads a KS X 1001 character between its
// shift-out and shift-in bytes and shows it the same way.
TEST_F(NlsTerminalTest, TermSwitchesToTheShippedMaps) {
  const struct {
    const char *keys; // the map's name as typed (the case changes)
    const char *name;
    std::string typed;  // a character in the map's bytes
  } maps[] = {
      {"latin1", "LATIN1", "\xE9"},
      {"iso2022-kr", "ISO2022-KR", "\x0E\x30\x21\x0F"},
  };
  for (const auto &m : maps) {
    SCOPED_TRACE(m.name);
    sentence(std::string("term ,,,,,,,,") + m.keys + "," + m.keys);
    EXPECT_TRUE(shows(sentence("term"), std::string("Term map  : ") + m.name)) << s->screen();
    const std::string shown = sentence("display " + m.typed);
    EXPECT_TRUE(shows(shown, "DISPLAY " + m.typed + "\r\n" + m.typed + "\r\n")) << ::testing::PrintToString(shown);
  }
}
