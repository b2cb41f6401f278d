// The working home's run (scripts/run-engine.sh, what `./velmora run` does)
// with its transaction log: a row is inserted in the demo account, then the
// service, its daemons and the shell are killed outright; the next run
// rolls the log forward before the service starts. Twice in a row, so that
// the second kill meets the logs the first restart left, then a run that
// lists the rows and stops cleanly, leaving nothing behind.
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "velmora/kqos.h"

namespace {

using velmora::test::TempDir;

const std::string kScript = std::string(VELMORA_SOURCE_DIR) + "/scripts/run-engine.sh";
const std::string kBuild = VELMORA_BUILD_DIR;

std::string insert(int order) {
  return "INSERT INTO ORDERS (ORDNO, CUSTNO, PRODUCT, QTY, PRICE) VALUES (" + std::to_string(order) +
         ", 3, <'A'>, <1>, <1.10>);\n";
}

// The processes started with the run's namespace in their environment
// (the service, the daemons, the shell).
std::vector<pid_t> engine_processes(const std::string &ns) {
  std::vector<pid_t> out;
  const std::string want = "VELMORA_IPC_NAMESPACE=" + ns;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      if (var == want) {
        out.push_back(pid);
        break;
      }
  }
  closedir(d);
  return out;
}

void kill_all(const std::string &ns) {
  for (const pid_t p : engine_processes(ns))
    kill(p, SIGKILL);
}

// A run whose shell reads what the test writes; the run's output in out.
struct EngineRun {
  pid_t pid = -1;
  int input = -1;
  std::string out;
  std::string events; // the run's event log, where the service names its namespace

  EngineRun(const std::string &rundir, const std::string &out_file)
      : out(out_file), events(rundir + "/events.log") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (dup2(fds[0], 0) < 0 || !freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
      close(fds[0]);
      close(fds[1]);
      execl("/bin/bash", "bash", kScript.c_str(), kBuild.c_str(), rundir.c_str(),
            static_cast<char *>(nullptr));
      _exit(92);
    }
    close(fds[0]);
    input = fds[1];
  }
  ~EngineRun() {
    if (input >= 0) close(input);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  EngineRun(const EngineRun &) = delete;
  EngineRun &operator=(const EngineRun &) = delete;

  void say(const std::string &line) const {
    ASSERT_EQ(write(input, line.data(), line.size()), ssize_t(line.size()));
  }
  std::string text() const { return TempDir::read(out); }
  // Waits (two minutes at most) until the output holds what.
  bool shows(const std::string &what) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (text().find(what) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  // The namespace the service reports in the event log.
  std::string ns() const {
    std::smatch m;
    const std::string t = TempDir::read(events);
    return std::regex_search(t, m, std::regex("namespace (run[0-9]+)")) ? m[1].str() : std::string();
  }
};

// Whatever a failed step left: the run's processes and shared objects.
struct LeaveNothing {
  std::string ns;
  ~LeaveNothing() {
    if (ns.empty()) return;
    kill_all(ns);
    velmora::os::ipc_purge(ns);
  }
};

} // namespace

// Both restarts say they rolled the log forward without a failure, and the
// last run lists both rows.
TEST(RunEngineLog, AKilledServiceIsRolledForwardFromItsLog) {
  TempDir dir("velmora-run");
  const std::string rundir = dir.str() + "/run";
  LeaveNothing leave;
  const std::regex rolled("roll-forward: logs [0-9]+ to [0-9]+, [^\n]* 0 failures, 0 files missing");
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    EngineRun run(rundir, dir.str() + "/out" + std::to_string(run_number));
    ASSERT_TRUE(run.shows("kqsh: account")) << run.text();
    leave.ns = run.ns();
    ASSERT_FALSE(leave.ns.empty()) << run.text();
    if (run_number < 3) {
      run.say(insert(run_number));
      ASSERT_TRUE(run.shows("1 row inserted.")) << run.text();
      kill_all(leave.ns);
    } else {
      run.say("LIST ORDERS\n");
    }
    close(std::exchange(run.input, -1));
    const int ended = velmora::test::wait_exit(std::exchange(run.pid, -1));
    if (run_number == 3) {
      EXPECT_EQ(ended, 0) << run.text();
    }
    const std::string said = run.text();
    EXPECT_EQ(said.find("D_KQ_LOGS cannot be opened"), std::string::npos) << said;
    EXPECT_EQ(said.find("is not logged"), std::string::npos) << said;
    if (run_number > 1) {
      EXPECT_TRUE(std::regex_search(said, rolled)) << said;
    }
    if (run_number == 3) {
      EXPECT_TRUE(std::regex_search(said, std::regex("\n +1 +3 .*\n +2 +3 |\n +2 +3 .*\n +1 +3 "))) << said;
      EXPECT_NE(said.find("2 record(s) listed."), std::string::npos) << said;
    }
  }
  // The clean stop left nothing.
  EXPECT_TRUE(engine_processes(leave.ns).empty());
  EXPECT_TRUE(velmora::os::ipc_objects(leave.ns).empty());
}
