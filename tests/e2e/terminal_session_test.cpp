// kqsh on a pseudo-terminal, as a user at a terminal meets it: the session
// works in the engine's own terminal modes (it echoes and edits the line
// itself and inverts the case of typed letters, so the tests type verbs in
// lower case), switches the terminal to the operating system's modes around
// an operating-system command, and logs the session out after the time
// AUTOLOGOUT sets.
#include "object_assembler.h"
#include "transcript.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <regex>
#include <string>

using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kBuild = VELMORA_BUILD_DIR;

// kqsh started on a new pseudo-terminal in an account made from the demo
// template; what it shows is collected from the terminal's other side.
class TerminalSession {
public:
  explicit TerminalSession(const std::string &account) {
    winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(account.c_str()) != 0) _exit(90);
      setenv("TERM", "vt100", 1);
      setenv("SHELL", "/bin/sh", 1);
      const std::string kqsh = kBuild + "/hosts/kqsh";
      execl(kqsh.c_str(), "kqsh", static_cast<char *>(nullptr));
      _exit(92);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalSession(const TerminalSession &) = delete;
  TerminalSession &operator=(const TerminalSession &) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  void type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads what the terminal shows within ms milliseconds; false once the
  // other side is closed.
  bool drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until the screen so far matches (or the time runs out); whether
  // it did.
  bool wait_for(const std::regex &shown, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(screen_, shown)) {
      if (std::chrono::steady_clock::now() >= deadline || !drain(100)) return std::regex_search(screen_, shown);
    }
    return true;
  }
  // The shell's exit status once it has ended (-1 when it did not end in
  // time).
  int end_status(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = drain(50); // keep the terminal drained
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        while (open && drain(50)) {
          if (screen_.empty()) break;
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  const std::string &screen() const { return screen_; }

private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
};

// A home with the message catalogue, an account made from the demo
// template (with the records of tests/e2e/<records()>.records), and kqsh
// started there on a terminal, waiting at its prompt.
class TerminalTest : public ::testing::Test {
protected:
  virtual const char *records() const { return "plain_account"; }
  // Puts what the session needs in the account folder before it starts.
  virtual void prepare() {}
  void SetUp() override {
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    velmora::test::make_demo_account(account.str(), records());
    prepare();
    s = std::make_unique<TerminalSession>(account.str());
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
