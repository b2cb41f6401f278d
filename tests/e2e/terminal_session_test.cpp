// kqsh on a pseudo-terminal, as a user at a terminal meets it: the session
// works in the engine's own terminal modes (it echoes and edits the line
// itself and inverts the case of typed letters, so the tests type verbs in
// lower case), switches the terminal to the operating system's modes around
// an operating-system command, and logs the session out after the time
// AUTOLOGOUT sets.
#include "object_assembler.h"
#include "terminal_session.h"
#include "transcript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using velmora::test::Screen;
using velmora::test::TempDir;
using velmora::test::TerminalSession;
using velmora::test::TestHome;

namespace {

const std::string kBuild = VELMORA_BUILD_DIR;

// A home with the message catalogue, an account made from the demo
// template (with the records of tests/e2e/<records()>.records), and kqsh
// started there on a terminal, waiting at its prompt.
class TerminalTest : public ::testing::Test {
protected:
  virtual const char *records() const { return "plain_account"; }
  // Puts what the session needs in the account folder before it starts.
  virtual void prepare() {}
  // The session's environment: the terminal type and its entries.
  virtual std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"TERM", "vt100"}, {"SHELL", "/bin/sh"}};
  }
  void SetUp() override {
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    velmora::test::make_demo_account(account.str(), records());
    prepare();
    s = std::make_unique<TerminalSession>(
        TerminalSession::Options{account.str(), {kBuild + "/hosts/kqsh"}, environment()});
    ASSERT_TRUE(s->started());
    ASSERT_TRUE(s->wait_for(std::regex(R"(>$)"))) << s->screen();
  }
  void TearDown() override {
    s.reset();
    EXPECT_TRUE(home.shm_objects().empty());
  }
  TestHome home;
  TempDir account;
  std::unique_ptr<TerminalSession> s;
};

} // namespace

// A shell command runs with the terminal in the operating system's modes
// (canonical input and echo: a shell or an editor started from the session
// is usable), and the session's own modes come back after it; SH alone
// starts the user's shell on the terminal.
TEST_F(TerminalTest, OperatingSystemCommandsGetTheOperatingSystemsModes) {
  // Typed letters change case: "sh STTY -A" arrives as "SH stty -a".
  s->type("sh STTY -A\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(speed[\s\S]*\n>$)"))) << s->screen();
  const std::string modes = s->screen();
  EXPECT_TRUE(std::regex_search(modes, std::regex(R"((^|\s)icanon(\s|$))"))) << modes;
  EXPECT_TRUE(std::regex_search(modes, std::regex(R"((^|\s)echo(\s|$))"))) << modes;
  // The user's shell, alone, reads its commands from the terminal.
  s->type("sh\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"([$#] $)"))) << s->screen();
  s->type("echo $((6 * 7)) answered\n");
  ASSERT_TRUE(s->wait_for(std::regex(R"(42 answered)"))) << s->screen();
  s->type("exit\n");
  ASSERT_TRUE(s->wait_for(std::regex(R"(exit\r?\n[\s\S]*>$)"))) << s->screen();
  // Back in the session's modes: the line is edited by the session.
  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
}

// AUTOLOGOUT sets the time after which a session that waits for a line at
// the terminal is logged out: the session ends, and says why.
TEST_F(TerminalTest, AutologoutLogsTheSessionOut) {
  s->type("autologout 1\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(AUTOLOGOUT 1[\s\S]*\n>$)"))) << s->screen();
  // One minute without a key.
  EXPECT_EQ(s->end_status(std::chrono::seconds(120)), 0) << s->screen();
  EXPECT_NE(s->screen().find("Automatic logout"), std::string::npos) << s->screen();
}

namespace {

// An account holding the demo account's query files (scripts/demo-files.sh:
// D_VOC, CUST of 300 customers and D_CUST).
class ListingTerminalTest : public TerminalTest {
protected:
  const char *records() const override { return "terminal_listing_account"; }
  void prepare() override {
    TempDir io;
    velmora::test::write_text_file(io.str() + "/empty", "");
    ASSERT_EQ(velmora::test::run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh",
                                         account.str(), io.str() + "/empty", io.str() + "/out"),
              0);
  }
};

} // namespace

// A listing longer than the terminal's page stops at each page end on an
// interactive terminal: RETURN shows the next page, Q abandons the rest.
// NO.PAGE lists to the end without a stop.
TEST_F(ListingTerminalTest, AListingPausesAtPageEndsUntilQuit) {
  const std::string prompt = "Press RETURN to continue, N for no more pauses, Q to quit: ";
  auto prompts = [&] {
    size_t n = 0;
    for (size_t at = s->screen().find(prompt); at != std::string::npos; at = s->screen().find(prompt, at + 1))
      ++n;
    return n;
  };
  // Typed letters change case: "list cust name" arrives as "LIST CUST NAME".
  s->type("list cust name\r");
  ASSERT_TRUE(s->wait_for(std::regex("Page    1[\\s\\S]*Q to quit: $"))) << s->screen();
  EXPECT_EQ(prompts(), 1u) << s->screen();
  s->type("\r");
  ASSERT_TRUE(s->wait_for(std::regex("Page    2[\\s\\S]*Q to quit: $"))) << s->screen();
  EXPECT_EQ(prompts(), 2u) << s->screen();
  s->type("q");
  ASSERT_TRUE(s->wait_for(std::regex(R"(Output abandoned\.[\s\S]*>$)"))) << s->screen();
  EXPECT_EQ(s->screen().find("Page    3"), std::string::npos) << s->screen();
  EXPECT_EQ(s->screen().find("listed."), std::string::npos) << s->screen();
  // The same listing without pauses runs to its closing count.
  s->type("list cust name no.page\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(record\(s\) listed\.[\s\S]*>$)"))) << s->screen();
  EXPECT_EQ(prompts(), 2u) << s->screen();
  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
}

namespace {

// An account with the object file "BP.O" and the message file "ERRMSG":
// the program SHOW sets a heading, prints tab items, ejects the page,
// prints a line on print unit 258, reads a line answered from its DATA and
// prints message V of "ERRMSG".
class PrintingProgramTest : public TerminalTest {
protected:
  const char *records() const override { return "terminal_statements_account"; }
  void prepare() override {
    using A = velmora::test::ObjectAssembler;
    std::filesystem::create_directories(account.str() + "/BP.O");
    std::filesystem::create_directories(account.str() + "/ERRMSG");
    velmora::test::write_text_file(account.str() + "/ERRMSG/V", "HValue \nA(5)\nH!\n");
    A a;
    auto answer = a.temp();
    a.op(OP_HEADING, {A::in(a.const_string("Report"))});
    for (const char *item : {"abc", "abcdefghijkl", "x"})
      a.op(OP_PRINTTAB, {A::word(1), A::in(a.const_string(item))});
    a.op(OP_PRINTCRLF, {A::word(1), A::in(a.const_string("|"))});
    a.op(OP_PAGE);
    a.op(OP_PRINTON, {A::in(a.const_int(258))});
    a.op(OP_PRINTCRLF, {A::word(1), A::in(a.const_string("on the default channel"))});
    a.op(OP_DATA, {A::word(1), A::in(a.const_string("ab"))});
    a.op(OP_INPUT, {A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(answer)});
    a.op(OP_ERRMSG, {A::word(2), A::in(a.const_string("V")), A::in(answer)});
    a.op(OP_RETURN);
    velmora::test::write_file(account.str() + "/BP.O/SHOW", a.build());
  }
};

} // namespace

// RUN of the program at a terminal: the heading heads the first page and,
// after the page eject (where the terminal pauses until RETURN), the next;
// the tab items are padded to the next
// multiple of ten (7, 8 and 9 blanks after items of 3, 12 and 1
// characters); print unit 258 is refused with warning 40003 and the line
// goes to the default channel; the INPUT prompt is answered from the DATA
// stack and the message record prints "Value ab   !".
TEST_F(PrintingProgramTest, RunPrintsPagesAndMessagesOnTheScreen) {
  s->type("run bp show\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(Q to quit: $)"))) << s->screen();
  s->type("\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(Value ab   ![\s\S]*>$)"))) << s->screen();
  std::string screen = s->screen();
  screen.erase(std::remove(screen.begin(), screen.end(), '\r'), screen.end());
  const size_t heading = screen.find("Report\n");
  const size_t tabs = screen.find("abc       abcdefghijkl        x         |\n");
  const size_t next_page = screen.find("Report\n", tabs);
  const size_t refused = screen.find("Print unit 258 is not a print channel: the default channel is used");
  const size_t line = screen.find("on the default channel\n");
  const size_t answered = screen.find("?ab\n");
  const size_t message = screen.find("Value ab   !\n");
  ASSERT_NE(heading, std::string::npos) << screen;
  ASSERT_NE(tabs, std::string::npos) << screen;
  ASSERT_NE(next_page, std::string::npos) << screen;
  ASSERT_NE(answered, std::string::npos) << screen;
  ASSERT_NE(refused, std::string::npos) << screen;
  ASSERT_NE(line, std::string::npos) << screen;
  ASSERT_NE(message, std::string::npos) << screen;
  EXPECT_LT(heading, tabs);
  EXPECT_LT(next_page, refused);
  EXPECT_LT(refused, line);
  EXPECT_LT(line, answered);
  EXPECT_LT(answered, message);
  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
}

namespace {

// The keys a terminal sends.
const std::string kLeft = "\x1b[D", kRight = "\x1b[C", kUp = "\x1b[A", kDown = "\x1b[B", kDelete = "\x1b[3~";
// The erase key of the terminal (DEL) and the suspend key.
constexpr char kErase = '\x7f', kSuspend = '\x1a';

// kqsh at an xterm whose entry the build converted, in an account whose
// "SYS.TERMINALS" holds the key bindings the engine ships: sentences are
// read with the line editor.
class KeyBindingsTest : public TerminalTest {
protected:
  const char *records() const override { return "terminal_keys_account"; }
  void prepare() override {
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/command/entries/SYS.TERMINALS",
                          account.str() + "/SYS.TERMINALS", std::filesystem::copy_options::recursive);
  }
  std::vector<std::pair<std::string, std::string>> environment() const override {
    return {{"TERM", "xterm"}, {"TERMINFO", kBuild + "/terminfo"}, {"SHELL", "/bin/sh"}};
  }
  // Types a sentence's keys and Return; the rows the terminal shows once
  // the sentence has run (it names no verb: its message quotes it).
  std::vector<std::string> run_keys(const std::string &keys, const std::string &sentence) {
    const size_t from = s->screen().size();
    s->type(keys + "\r");
    EXPECT_TRUE(s->wait_for(std::regex("Verb \"" + sentence + "\" is not in your VOC\\.[\\s\\S]*>$"),
                            std::chrono::seconds(15), from))
        << sentence << "\n"
        << ::testing::PrintToString(s->screen().substr(from));
    return Screen(s->screen()).rows();
  }
};

// The same terminal without key bindings: the terminal input reads the
// sentences.
class PlainXtermTest : public TerminalTest {
protected:
  std::vector<std::pair<std::string, std::string>> environment() const override {
    return {{"TERM", "xterm"}, {"TERMINFO", kBuild + "/terminfo"}, {"SHELL", "/bin/sh"}};
  }
};

bool has_row(const std::vector<std::string> &rows, const std::string &row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

} // namespace

// The keys an xterm, a Linux console or screen sends edit the sentence at
// the prompt: the cursor keys in both their normal and application forms,
// Home and End (and Ctrl-A, Ctrl-E), Delete, and backspace as ^H and DEL.
// The terminal shows the sentence as it runs, no key's bytes in it.
TEST_F(KeyBindingsTest, EditingKeysEditTheSentence) {
  const struct {
    const char *what;
    std::string keys;
    const char *sentence;
  } cases[] = {
      {"left", "abd" + kLeft + "c", "ABCD"},
      {"left, application form", "abd\x1bODc", "ABCD"},
      {"right", "ac" + kLeft + kLeft + kRight + "b", "ABC"},
      {"right, application form", "ac" + kLeft + kLeft + "\x1bOCb", "ABC"},
      {"home", "bc\x1b[Ha", "ABC"},
      {"home, application form", "bc\x1bOHa", "ABC"},
      {"home, console form", "bc\x1b[1~a", "ABC"},
      {"Ctrl-A", "bc\x01" "a", "ABC"},
      {"end", "bc\x01\x1b[Fd", "BCD"},
      {"end, application form", "bc\x01\x1bOFd", "BCD"},
      {"end, console form", "bc\x01\x1b[4~d", "BCD"},
      {"Ctrl-E", "bc\x01\x05" "d", "BCD"},
      {"backspace ^H", "abx\bc", "ABC"},
      {"backspace DEL", std::string("abx") + kErase + "c", "ABC"},
      {"delete", "abxc" + kLeft + kLeft + kDelete, "ABC"},
  };
  for (const auto &c : cases) {
    const std::vector<std::string> rows = run_keys(c.keys, c.sentence);
    EXPECT_TRUE(has_row(rows, std::string(">") + c.sentence)) << c.what << "\n" << s->screen();
  }
  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
}

// Up and down walk the command stack, in both key forms: each older or
// newer sentence is shown with its number, and Return runs the one shown.
TEST_F(KeyBindingsTest, UpAndDownWalkTheCommandStack) {
  run_keys("one", "ONE");
  run_keys("two", "TWO");
  // Up to TWO, up (application form) to ONE, down (application form) back
  // to TWO.
  const std::vector<std::string> rows = run_keys(kUp + "\x1bOA\x1bOB", "TWO");
  EXPECT_TRUE(has_row(rows, "(01) TWO")) << s->screen();
  EXPECT_TRUE(has_row(rows, "(02) ONE")) << s->screen();
  // Down from the newest comes back to the empty line at the prompt.
  run_keys(kUp + kDown + "three", "THREE");
  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(30)), 0) << s->screen();
}

namespace {

// Types a sentence of 99 characters at 80 columns (the prompt and the
// sentence take a row and 20 columns of the next), erases 25 of them and
// types one more: the erasures go back up across the margin, and the
// screen shows what the session holds.
void erase_across_the_margin(TerminalSession &s) {
  const size_t from = s.screen().size();
  s.type(std::string(99, 'x'));
  s.wait_for(std::regex("X{20}$"), std::chrono::seconds(30), from);
  s.type(std::string(25, kErase) + "y");
  s.wait_for(std::regex("Y$"), std::chrono::seconds(30), from);
  s.settle();
  const Screen screen(s.screen());
  const std::vector<std::string> rows = screen.rows();
  const std::string line = ">" + std::string(74, 'X') + "Y";
  ASSERT_TRUE(has_row(rows, line)) << s.screen().substr(from);
  const auto at = std::find(rows.begin(), rows.end(), line) - rows.begin();
  EXPECT_EQ(screen.row(), at) << s.screen().substr(from);
  EXPECT_EQ(screen.column(), 76) << s.screen().substr(from);
  // Nothing is left on the row below.
  if (static_cast<size_t>(at) + 1 < rows.size()) {
    EXPECT_EQ(rows[static_cast<size_t>(at) + 1], "");
  }
  s.type("\r");
  EXPECT_TRUE(s.wait_for(std::regex("Verb \"X{74}Y\" is not in your VOC\\.[\\s\\S]*>$"), std::chrono::seconds(30),
                         from))
      << s.screen().substr(from);
  s.type("quit\r");
  EXPECT_EQ(s.end_status(std::chrono::seconds(30)), 0) << s.screen();
}

} // namespace

// Erasing back across the right margin of a wrapped sentence moves up a row
// with the terminal's cursor-up, in the terminal input and in the line
// editor.
TEST_F(PlainXtermTest, ErasingAcrossTheMarginMovesUpARow) {
  erase_across_the_margin(*s);
}
TEST_F(KeyBindingsTest, ErasingAcrossTheMarginMovesUpARow) {
  erase_across_the_margin(*s);
}

namespace {

// An interactive shell with job control on a terminal, in the account
// folder, that starts kqsh there as a job; when the shell stops the job
// (the suspend key) it puts its own line mode on the terminal, and fg
// continues the job.
void suspend_and_continue(const std::string &account, const std::vector<std::pair<std::string, std::string>> &env) {
  std::vector<std::pair<std::string, std::string>> shell_env = env;
  shell_env.insert(shell_env.end(), {{"PS1", "$ "}, {"HISTFILE", "/dev/null"}});
  TerminalSession sh(TerminalSession::Options{account, {"/bin/bash", "--noprofile", "--norc", "-i"}, shell_env});
  ASSERT_TRUE(sh.started());
  ASSERT_TRUE(sh.wait_for(std::regex(R"(\$ $)"))) << sh.screen();
  sh.type(kBuild + "/hosts/kqsh\n");
  ASSERT_TRUE(sh.wait_for(std::regex(R"(>$)"))) << sh.screen();
  sh.type("abc");
  ASSERT_TRUE(sh.wait_for(std::regex(R"(>ABC$)"))) << sh.screen();
  sh.type(std::string(1, kSuspend));
  ASSERT_TRUE(sh.wait_for(std::regex(R"(Stopped[\s\S]*\$ $)"))) << sh.screen();
  const size_t from = sh.screen().size();
  sh.type("fg\n");
  // The prompt and the line typed so far come back, and the session's own
  // modes: what is typed now is echoed once, by the session, in its case.
  ASSERT_TRUE(sh.wait_for(std::regex(R"(>ABC$)"), std::chrono::seconds(30), from)) << sh.screen().substr(from);
  sh.type("def\r");
  ASSERT_TRUE(sh.wait_for(std::regex(R"(Verb "ABCDEF" is not in your VOC\.[\s\S]*>$)"), std::chrono::seconds(30),
                          from))
      << sh.screen().substr(from);
  EXPECT_EQ(sh.screen().find("def", from), std::string::npos) << sh.screen().substr(from);
  sh.type("quit\r");
  ASSERT_TRUE(sh.wait_for(std::regex(R"(\$ $)"), std::chrono::seconds(30), from)) << sh.screen().substr(from);
  sh.type("exit\n");
  EXPECT_EQ(sh.end_status(std::chrono::seconds(30)), 0) << sh.screen();
}

} // namespace

// Suspended at the prompt (Ctrl-Z) and continued with the shell's fg, the
// session puts its terminal modes back and shows its prompt and the line
// being typed again, with the terminal input and with the line editor.
TEST_F(PlainXtermTest, ASuspendedSessionComesBackWithItsModesAndLine) {
  s.reset(); // the shell starts its own session
  suspend_and_continue(account.str(), environment());
}
TEST_F(KeyBindingsTest, ASuspendedSessionComesBackWithItsModesAndLine) {
  s.reset();
  suspend_and_continue(account.str(), environment());
}
