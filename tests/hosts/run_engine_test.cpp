// The engine started as ./velmora run starts it (scripts/run-engine.sh), at
// a terminal: the service and its daemons run apart from the terminal, so
// that its interrupt key (Ctrl-C) is the session's break key and never
// stops the service; the first screen is one line of the home, how to
// leave and the inverted case; QUIT ends the session and says that the
// service stops with it.
#include "terminal_session.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

using velmora::test::TempDir;
using velmora::test::TerminalSession;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR, kBuild = VELMORA_BUILD_DIR;
constexpr auto kStartLimit = std::chrono::seconds(120);
const std::string kPagePause = "Press RETURN to continue, N for no more pauses, Q to quit: ";

// A run folder, and the run started there on a terminal, waiting at the
// prompt of its session in the demo account.
class RunEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    s = std::make_unique<TerminalSession>(TerminalSession::Options{
        kSource, {"/bin/bash", kSource + "/scripts/run-engine.sh", kBuild, run.str()}, {{"TERM", "xterm"}}});
    ASSERT_TRUE(s->started());
    ASSERT_TRUE(s->wait_for(std::regex(R"(kqsh: account [^\n]*\n[\s\S]*>$)"), kStartLimit)) << s->screen();
  }
  void TearDown() override {
    if (s && !s->ended()) {
      // A run that did not end: its service is stopped as ./velmora stop does.
      const pid_t stop = fork();
      if (stop == 0) {
        execl("/bin/bash", "bash", (kSource + "/scripts/run-engine.sh").c_str(), "--stop", kBuild.c_str(),
              run.str().c_str(), static_cast<char *>(nullptr));
        _exit(92);
      }
      velmora::test::wait_exit(stop);
    }
    s.reset();
  }
  // The service's process id while it runs, else 0.
  pid_t service() const {
    const std::string pid = TempDir::read(run.str() + "/service.pid");
    const pid_t p = pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
    return p > 0 && kill(p, 0) == 0 ? p : 0;
  }
  // Presses the break key and answers the menu with the letter; true when
  // the menu came.
  bool break_and_answer(const std::string &letter) {
    const size_t from = s->screen().size();
    s->type("\x03");
    if (!s->wait_for(std::regex(R"(Interrupted\.  Choose an action \(A,C,L,Q,\?\) =$)"), std::chrono::seconds(30),
                     from))
      return false;
    s->type(letter);
    return true;
  }

  TempDir run;
  std::unique_ptr<TerminalSession> s;
};

} // namespace

// Ctrl-C at the prompt and at a report's page pause brings the session's
// break menu, and the service runs on. After A the prompt is shown and the
// next key typed is the sentence's first; after C at a page pause the
// pause's question is shown again.
TEST_F(RunEngineTest, TheInterruptKeyIsTheSessionsBreakKey) {
  const pid_t svc = service();
  ASSERT_GT(svc, 0) << s->screen();

  ASSERT_TRUE(break_and_answer("a")) << s->screen();
  size_t from = s->screen().size();
  ASSERT_TRUE(s->wait_for(std::regex(R"(A\r?\n>$)"), std::chrono::seconds(30), from - 1)) << s->screen();
  from = s->screen().size();
  s->type("count cust\r");
  ASSERT_TRUE(s->wait_for(std::regex(R"(COUNT CUST[\s\S]*300 record\(s\) counted\.[\s\S]*>$)"),
                          std::chrono::seconds(30), from))
      << s->screen().substr(from);
  EXPECT_EQ(service(), svc);

  from = s->screen().size();
  s->type("list cust name\r");
  ASSERT_TRUE(s->wait_for(std::regex("Page    1[\\s\\S]*" + std::string(R"(Q to quit: $)")), std::chrono::seconds(30),
                          from))
      << s->screen().substr(from);
  ASSERT_TRUE(break_and_answer("c")) << s->screen().substr(from);
  from = s->screen().size();
  ASSERT_TRUE(s->wait_for(std::regex(R"(C\r?\nPress RETURN to continue, N for no more pauses, Q to quit: $)"),
                          std::chrono::seconds(30), from - 1))
      << s->screen();
  s->type("q");
  ASSERT_TRUE(s->wait_for(std::regex(R"(Output abandoned\.[\s\S]*>$)"), std::chrono::seconds(30), from))
      << s->screen().substr(from);
  EXPECT_EQ(service(), svc);

  s->type("quit\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(60)), 0) << s->screen();
  EXPECT_EQ(service(), 0);
}

// The first screen holds one line from the run (the home, how to leave,
// the inverted case) and the session's account; what the service and its
// daemons say at their start goes to the event log. A lone Q ends the
// session and says that the service stops with it.
TEST_F(RunEngineTest, TheFirstScreenIsShortAndQuitSaysTheServiceStops) {
  const std::string first = s->screen();
  const std::regex run_line("velmora: [^\n]*");
  EXPECT_EQ(std::distance(std::sregex_iterator(first.begin(), first.end(), run_line), std::sregex_iterator()), 1)
      << first;
  EXPECT_NE(first.find("velmora: home " + run.str() + "/home"), std::string::npos) << first;
  EXPECT_NE(first.find("QUIT ends the session"), std::string::npos) << first;
  EXPECT_NE(first.find("typed letters change case"), std::string::npos) << first;
  for (const char *detail : {"daemon", "D_KQ_LOGS", "load_shm_cat", "segment"})
    EXPECT_EQ(first.find(detail), std::string::npos) << detail << "\n" << first;
  EXPECT_NE(TempDir::read(run.str() + "/events.log").find("service running"), std::string::npos);

  const pid_t svc = service();
  ASSERT_GT(svc, 0);
  const size_t from = s->screen().size();
  s->type("q\r");
  EXPECT_EQ(s->end_status(std::chrono::seconds(60)), 0) << s->screen();
  const std::string last = s->screen().substr(from);
  EXPECT_NE(last.find("velmora: stopping the service (pid " + std::to_string(svc) + ") that ./velmora run started"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("velmora: service stopped"), std::string::npos) << last;
  EXPECT_EQ(kill(svc, 0), -1);
}
