// The command runner and the job list as the engine's callers use them: an
// operating-system command fed from the DATA stack with its output copied,
// HUSH, exit codes, and background jobs reported once when they end (at
// once, with NOTIFY ON).
#include "../runtime/nls_map_support.h"
#include "../storage/open_read_support.h"
#include "velmora/kqjobs.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::test;

namespace {

void stack(std::initializer_list<const char *> lines) {
  for (const char *l : lines)
    DATAadd(static_cast<int>(std::strlen(l)), reinterpret_cast<const unsigned char *>(l));
}

std::string pending() {
  const STR s = get_data_pending();
  std::string out(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<size_t>(s.length) : 0);
  if (s.data) KQfree(s.data);
  for (char &c : out)
    if (static_cast<unsigned char>(c) == 0xFE) c = '|';
  return out;
}

// Turns the output copy file (the file DIVERT.OUT writes) on.
void copy_to(const std::string &path) {
  void *p = Pmalloc(path.size() + 1);
  std::memcpy(p, path.c_str(), path.size() + 1);
  velmora::pp_set(PPS_COPY_PATH, velmora::pp_addr(p));
  velmora::pp_set(PPS_COPY_ON, 1);
}

struct Outcome {
  int rc;
  std::string screen;
};

// Runs a command through few with standard output sent to a file.
Outcome run(std::vector<std::string> words, int flags) {
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  Pflush(0);
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open("screen.out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 1);
  close(fd);
  Outcome r{few(argv[0], argv.data(), flags), {}};
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  r.screen = TempDir::read("screen.out");
  return r;
}

// Output of list_jobs.
std::string job_report() {
  Pflush(0);
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open("jobs.out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 1);
  close(fd);
  list_jobs();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return TempDir::read("jobs.out");
}

constexpr int kData = 2, kCapture = 4;

} // namespace

TEST(CommandRunner, DataStackOutputCopyAndExitCodes) {
  in_engine([] {
    TempDir dir("velmora-few");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    Pflush(0);
    const std::string copy = dir.str() + "/divert.out";
    copy_to(copy);

    // cat takes every DATA line and its output is on the screen and copied.
    stack({"alpha", "beta"});
    Outcome r = run({"cat"}, kData | kCapture);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.screen, "alpha\nbeta\n");
    EXPECT_EQ(TempDir::read(copy), "alpha\nbeta\n");
    EXPECT_EQ(velmora::pp_int(PPS_DATA_PENDING), 0);
    EXPECT_EQ(pending(), "");

    // A command that reads one line leaves the rest stacked.
    stack({"one", "two", "three"});
    r = run({"/bin/sh", "-c", "read a; echo \"got $a\""}, kData | kCapture);
    EXPECT_EQ(r.screen, "got one\n");
    EXPECT_EQ(velmora::pp_int(PPS_DATA_PENDING), 1);
    EXPECT_EQ(pending(), "two|three|");
    DATAclear();

    // The hand-over file is gone and was never readable by others.
    stack({"x"});
    r = run({"/bin/sh", "-c", "stat -L -c %a /proc/self/fd/0; readlink /proc/self/fd/0"}, kData | kCapture);
    EXPECT_EQ(r.screen.substr(0, 4), "600\n");
    const std::string handed = r.screen.substr(4, r.screen.size() - 5);
    EXPECT_NE(access(handed.c_str(), F_OK), 0) << handed;
    EXPECT_EQ(pending(), "x|") << "a command that reads nothing leaves the DATA";
    DATAclear();

    // Exit codes, and the command child forgotten afterwards.
    const struct {
      const char *script;
      int rc;
    } codes[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}};
    for (const auto &c : codes) {
      SCOPED_TRACE(c.script);
      EXPECT_EQ(run({"/bin/sh", "-c", c.script}, 0).rc, c.rc);
    }
    EXPECT_EQ(velmora::command_child_pid(), 0);

    // A program that cannot start has no exit code; the DATA stays stacked.
    stack({"kept"});
    EXPECT_EQ(run({"/nonexistent/program"}, kData | kCapture).rc, -1);
    EXPECT_EQ(last_msgno(), 20006);
    EXPECT_EQ(pending(), "kept|");
    DATAclear();

    // Under HUSH the output is read and dropped: not shown, not copied.
    velmora::pp_set(PPS_HUSH, 1);
    r = run({"echo", "hushed"}, kCapture);
    velmora::pp_set(PPS_HUSH, 0);
    EXPECT_EQ(r.screen, "");
    EXPECT_EQ(TempDir::read(copy).find("hushed"), std::string::npos);
  });
}

// With no DATA pending the command reads the session's own standard input.
TEST(CommandRunner, NoDataReadsOwnInput) {
  in_engine([] {
    TempDir dir("velmora-few");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    Pflush(0);
    dir.write("input", "typed\n");
    const int saved = dup(0);
    const int fd = open((dir.str() + "/input").c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    copy_to(dir.str() + "/divert.out");
    const Outcome r = run({"cat"}, kData | kCapture);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(r.screen, "typed\n");
  });
}

TEST(Jobs, FinishedJobsAreReportedOnce) {
  in_engine([] {
    TempDir dir("velmora-jobs");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    Pflush(0);
    auto start = [](const char *script) {
      std::string sh = "/bin/sh", c = "-c", s = script;
      char *argv[] = {sh.data(), c.data(), s.data(), nullptr};
      KQPROCESSINFO info{};
      EXPECT_NE(KQcreateprocess(sh.c_str(), argv, 0, 0, nullptr, nullptr, nullptr, &info), 0);
      return info.pid;
    };
    const int failing = start("exit 5");
    const int sleeper = start("sleep 30");
    job_add(failing, failing, 6, "FAILER");
    job_add(0, sleeper, 7, "SLEEPER");
    ASSERT_EQ(job_wait(failing).exit_code, 5u);

    const std::string first = job_report();
    EXPECT_EQ(first, "Background job " + std::to_string(failing) + " has ended: FAILER (exit code 5)\n");
    EXPECT_EQ(job_report(), "") << "a running job is not reported, a finished one once";
    ASSERT_EQ(velmora::job_list().size(), 1u);
    EXPECT_EQ(velmora::job_list().front().state, KQ_JOB_RUNNING);

    // A job kept without a handle ends with code 0 once its process is gone.
    kill(sleeper, SIGKILL);
    std::string report;
    for (int i = 0; i < 50 && report.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      report = job_report();
    }
    EXPECT_EQ(report, "Background job " + std::to_string(sleeper) + " has ended: SLEEPER\n");
    EXPECT_TRUE(velmora::job_list().empty());
    EXPECT_EQ(job_wait(0).flag, -1);
  });
}

// NOTIFY ON: a background job that ends while the session waits for input
// is reported at once, from the operating system's child-end signal through
// the engine's signal 18, without the session doing anything else.
TEST(Jobs, NotifyReportsAJobThatEndsWhileTheSessionWaits) {
  in_engine([] {
    TempDir dir("velmora-notify");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(nt_signal_init(), 1);
    Pflush(0);
    catch_child_signal(1);
    std::string sh = "/bin/sh", c = "-c", script = "sleep 0.2; exit 3";
    char *argv[] = {sh.data(), c.data(), script.data(), nullptr};
    KQPROCESSINFO info{};
    ASSERT_NE(KQcreateprocess(sh.c_str(), argv, 0, 0, nullptr, nullptr, nullptr, &info), 0);
    job_add(info.pid, info.pid, 5, "QUICK");

    // The session waits for input on a pipe; the input comes once the
    // screen shows something (or after ten seconds at the latest).
    std::fflush(stdout);
    const int saved = dup(1);
    const int fd = open("screen.out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 1);
    close(fd);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::thread typist([&] {
      for (int i = 0; i < 100 && TempDir::read("screen.out").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(write(input[1], "x", 1), 1);
    });
    EXPECT_EQ(kq_wait_for_fd(input[0]), 0);
    typist.join();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(TempDir::read("screen.out"),
              "Background job " + std::to_string(info.pid) + " has ended: QUICK (exit code 3)\n");
    EXPECT_TRUE(velmora::job_list().empty());

    // NOTIFY OFF: the operating system's signal has its default action again.
    catch_child_signal(0);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    close(input[0]);
    close(input[1]);
    nt_signal_fin();
  });
}

// With NLS on a finished job's command text reaches the terminal through
// the terminal's output map (that of print channel 0): here ISO 8859-1.
TEST(Jobs, CommandTextGoesThroughTheTerminalsOutputMap) {
  in_engine([] {
    TempDir dir("velmora-jobs-nls");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    Pflush(0);
    nls_test::Table in, out;
    nls_test::build_latin1(in, out);
    ASSERT_NE(Pctrl[0].pchan, nullptr);
    // The channel keeps the map by a 32-bit address: a copy in the
    // per-process arena, as a map of the NLS segment would be.
    void *map = Pmalloc(out.m.size);
    ASSERT_NE(map, nullptr);
    std::memcpy(map, out.m.table, out.m.size);
    Pctrl[0].pchan->map_handle = velmora::pp_addr(map);

    const std::string command = "caf\xC3\xA9 \xE2\x82\xAC";
    const struct {
      int nls;
      std::string shown;
    } cases[] = {{1, "caf\xE9 ?"}, {0, command}};
    for (const auto &c : cases) {
      std::string sh = "/bin/sh", flag = "-c", script = "exit 3";
      char *argv[] = {sh.data(), flag.data(), script.data(), nullptr};
      KQPROCESSINFO info{};
      ASSERT_NE(KQcreateprocess(sh.c_str(), argv, 0, 0, nullptr, nullptr, nullptr, &info), 0);
      job_add(info.pid, info.pid, static_cast<int>(command.size()), command.c_str());
      ASSERT_EQ(job_wait(info.pid).exit_code, 3u);
      const int saved = NLSon;
      NLSon = c.nls;
      const std::string report = job_report();
      NLSon = saved;
      EXPECT_EQ(report,
                "Background job " + std::to_string(info.pid) + " has ended: " + c.shown + " (exit code 3)\n")
          << "NLS " << c.nls;
    }
    Pctrl[0].pchan->map_handle = 0;
  });
}
