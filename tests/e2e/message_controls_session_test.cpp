// Messages that show text a user or a file gave (a record id, a verb, the
// echo of a sentence in a syntax error) show its control bytes in caret
// notation: no byte of it reaches the terminal to move the cursor or ask
// the terminal for an answer.
#include "transcript.h"

#include <gtest/gtest.h>

#include <string>

using velmora::test::TempDir;
using velmora::test::TestHome;

TEST(MessageControls, MessagesShowTheControlBytesOfGivenTextInCaretNotation) {
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  velmora::test::make_demo_query_account(account.str());
  const struct {
    std::string sentence, shown, raw;
  } cases[] = {
      // A verb that is not in the VOC: the cursor-position request ESC [ 6 n.
      {"AB\x1b[6NX", "Verb \"AB^[[6NX\" is not in your VOC.", "AB\x1b[6NX\" is not"},
      // A record id with a bell, cursor-left and DEL.
      {"LIST CUST \"AB\x07\x1b[D\x7f\"", "Record \"AB^G^[[D^?\" not found.", "\"AB\x07\x1b[D\x7f\" not found"},
      // The echo of the sentence in a syntax error.
      {"LIST CUST WITH \x1b[c", "syntax error: unexpected record ID \"^[[c\" in: LIST CUST WITH '^[[c'",
       "in: LIST CUST WITH '\x1b[c'"},
  };
  std::string script;
  for (const auto &c : cases)
    script += c.sentence + "\n";
  script += "QUIT\n";
  velmora::test::write_text_file(io.str() + "/in", script);
  const std::string out = io.str() + "/out";
  ASSERT_EQ(velmora::test::run_program(std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh", "", account.str(),
                                       io.str() + "/in", out),
            0);
  const std::string screen = TempDir::read(out);
  for (const auto &c : cases) {
    EXPECT_NE(screen.find(c.shown), std::string::npos) << c.shown << "\n" << screen;
    EXPECT_EQ(screen.find(c.raw), std::string::npos) << c.shown << "\n" << screen;
  }
  EXPECT_TRUE(home.shm_objects().empty());
}
