// kitsetup and install run as a user runs them: from a kit folder holding
// copies of the programs, install on a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.h"

using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the built kitsetup and install programs in temporary kit folders and checks their exit
// status, the files they leave and what they draw. put_program copies in the binaries, and
// put_script writes shell scripts for them to start, which record that they ran and where. run()
// gives a program its own environment and waits for it; Launchpad keeps install on a
// pseudo-terminal, where type() sends keys and shows() waits for text. shows() moves forward
// through the output, so the order of its calls is part of what a test checks.
const std::string kBuild = VELMORA_BUILD_DIR;
// The first registry file uses this as its section name. kitsetup writes the version under it, and
// writes none when the file holds another section alone.
constexpr const char *kUninstall =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5B0E7A2C-91D4-4F3B-8C6E-2A7D9F10E3B4}";

void put_program(const fs::path &to, const std::string &from) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void put_script(const TempDir &dir, const std::string &relative, const std::string &body) {
  fs::path p = dir.write(relative, "#!/bin/sh\n" + body);
  // The execute bit is what matters: without it the script could not be started as a program.
  fs::permissions(p, fs::perms::owner_all);
}

// Signal 0 delivers nothing and just tests whether the process exists. The check for a positive
// pid is needed because kill takes 0 and negative numbers as process groups.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Runs a program with an environment of its own; its exit status and how
// long it took.
struct Ran {
  int status = -1;
  double seconds = 0;
};
Ran run(const std::string &program, const std::vector<std::string> &env) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The pointers lead into the strings of env, which the child has its own copy of after the
    // fork. The array must end with a null pointer.
    std::vector<char *> envp;
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execle(program.c_str(), program.c_str(), static_cast<char *>(nullptr), envp.data());
    // Reached when the exec fails. _exit skips the exit handlers inherited from the test program,
    // and 99 tells this case from a status of the program itself.
    _exit(99);
  }
  Ran r;
  int st = 0;
  waitpid(pid, &st, 0);
  // A program ended by a signal has no exit status and gives -1, which no real exit status can
  // equal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::string read_all(const fs::path &p) { return TempDir::read(p); }

} // namespace

TEST(KitSetup, RecordsTheVersionAndWaitsForInstall) {
  TempDir kit("velmora-kit");
  put_program(kit.path() / "kitsetup", kBuild + "/setup/kitsetup");
  const std::string registry = kit.str() + "/registry";
  const std::vector<std::string> env = {"VELMORA_REGISTRY=" + registry, "PATH=/usr/bin:/bin"};

  // The entry exists: the version goes in; install runs to its end first.
  std::ofstream(registry) << "[" << kUninstall << "]\nDisplayName=Velmora\n";
  // The sleep makes the order visible: a kitsetup that did not wait would return before
  // install.out is written.
  put_script(kit, "install", "sleep 0.2; echo ran >" + kit.str() + "/install.out\n");
  Ran r = run(kit.str() + "/kitsetup", env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_all(kit.path() / "install.out"), "ran\n");
  EXPECT_NE(read_all(registry).find("Version=dword:0a030000"), std::string::npos) << read_all(registry);

  // No entry: nothing is written, install still runs.
  std::ofstream(registry) << "[SOFTWARE\\Other]\nA=1\n";
  // The old output has to go, or the check below would pass on what the first run left.
  fs::remove(kit.path() / "install.out");
  r = run(kit.str() + "/kitsetup", env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_all(kit.path() / "install.out"), "ran\n");
  EXPECT_EQ(read_all(registry).find("Version"), std::string::npos);

  // No install beside it or along PATH: it ends at once.
  fs::remove(kit.path() / "install");
  // PATH names a folder that does not exist. With /usr/bin in it, the system's own install tool
  // could be found and started instead.
  r = run(kit.str() + "/kitsetup", {"VELMORA_REGISTRY=" + registry, "PATH=" + kit.str() + "/nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.seconds, 2.0);
}

TEST(KitSetup, LeavesAnInstallThatOutlastsTheWait) {
  TempDir kit("velmora-kit");
  put_program(kit.path() / "kitsetup", kBuild + "/setup/kitsetup");
  // exec lets sleep take over the shell's process, so the pid written by $$ is still that of the
  // running program.
  put_script(kit, "install", "echo $$ >" + kit.str() + "/install.pid\nexec sleep 30\n");
  Ran r = run(kit.str() + "/kitsetup",
              {"VELMORA_REGISTRY=" + kit.str() + "/registry", "PATH=/usr/bin:/bin", "VELMORA_KITSETUP_WAIT_MS=300"});
  EXPECT_EQ(r.status, 0);
  // install sleeps for 30 seconds and the wait is set to 300 ms, so ending within 10 shows that
  // kitsetup gave up waiting.
  EXPECT_LT(r.seconds, 10.0);
  // The leading 0 covers an empty file: "0" gives pid 0 where std::stol would throw on "". A real
  // pid is unchanged, since "04711" is read in base 10 as 4711.
  const pid_t pid = static_cast<pid_t>(std::stol("0" + read_all(kit.path() / "install.pid")));
  EXPECT_TRUE(alive(pid));
  // Ends the sleep that the test left running. Pid 0 would send the signal to the test's own
  // process group.
  if (pid > 0) kill(pid, SIGKILL);
}

namespace {

// install started on a new pseudo-terminal from a kit folder.
class Launchpad {
public:
  Launchpad(const TempDir &kit, const std::string &arch) {
    // The screen is fixed at 24 rows by 80 columns, since the pointer test sends positions in it.
    winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(kit.str().c_str()) != 0) _exit(90);
      // Nothing of the caller's environment gets through, so the terminal type, the folders and
      // the processor are the ones set here.
      clearenv();
      setenv("TERM", "vt100", 1);
      setenv("PATH", "/usr/bin:/bin", 1);
      setenv("TMPDIR", kit.str().c_str(), 1);
      setenv("VELMORA_REGISTRY", (kit.str() + "/registry").c_str(), 1);
      setenv("PROCESSOR_ARCHITECTURE", arch.c_str(), 1);
      const std::string program = kit.str() + "/install";
      execl(program.c_str(), "install", static_cast<char *>(nullptr));
      _exit(92);
    }
  }
  ~Launchpad() {
    // Once finish() has reaped the child, its pid may belong to another process, so ended_ keeps
    // it from being killed here.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Launchpad(const Launchpad &) = delete;
  Launchpad &operator=(const Launchpad &) = delete;

  void type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the screen until it holds text (or 20 seconds pass).
  bool shows(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The search starts after the last match, so text seen before counts again only when it is
    // drawn again. That is how a redraw of "Velmora RDBMS" can be told from the first drawing.
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      // A poll that times out after 100 ms goes back to check the deadline, so a silent program
      // cannot hold the test for good.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  int finish() {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output is read and dropped while waiting, because a child blocked on a full terminal buffer
    // would never exit. Text read here does not reach screen_.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      char buf[512];
      pollfd p{master_, POLLIN, 0};
      // Once the child has closed its end, poll returns at once and read fails. The short sleep
      // keeps the loop from spinning until waitpid reports the exit.
      if (poll(&p, 1, 50) > 0 && read(master_, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string &screen() const { return screen_; }

private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string screen_;
  size_t seen_ = 0;
};

void make_kit(const TempDir &kit, bool with_product) {
  put_program(kit.path() / "install", kBuild + "/setup/install");
  if (with_product)
    put_script(kit, "velmora/I386/setup", "pwd >" + kit.str() + "/setup.out\n");
}

} // namespace

TEST(InstallLaunchpad, StartsTheSetupProgramFromItsFolder) {
  TempDir kit("velmora-kit");
  make_kit(kit, true);
  Launchpad pad(kit, "x86");
  ASSERT_TRUE(pad.shows("Velmora Readme")) << pad.screen();
  ASSERT_TRUE(pad.shows("Velmora RDBMS")) << pad.screen();
  ASSERT_TRUE(pad.shows("Exit")) << pad.screen();

  // A second launchpad of the same user finds the first and ends at once.
  Ran second = run(kit.str() + "/install", {"TMPDIR=" + kit.str(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(second.status, 0);

  pad.type("\t");
  ASSERT_TRUE(pad.shows("Access Read Me File")) << pad.screen();
  pad.type("\t");
  ASSERT_TRUE(pad.shows("Install or upgrade the Velmora RDBMS")) << pad.screen();
  pad.type("\r");
  ASSERT_TRUE(pad.shows("Velmora RDBMS")) << pad.screen(); // drawn again after the program
  // The temporary folder may be reached through a symbolic link, so the path is resolved before it
  // is compared with what pwd printed.
  EXPECT_EQ(read_all(kit.path() / "setup.out"), fs::canonical(kit.path()).string() + "/velmora/I386\n");

  // Shift+Tab from item 2 to item 1, Tab twice to Exit, Enter ends it.
  pad.type("\033[Z");
  ASSERT_TRUE(pad.shows("Access Read Me File")) << pad.screen();
  pad.type("\t\t");
  ASSERT_TRUE(pad.shows("Terminate Velmora Master Setup")) << pad.screen();
  pad.type("\r");
  EXPECT_EQ(pad.finish(), 0);
}

TEST(InstallLaunchpad, MissingProductAndPointer) {
  TempDir kit("velmora-kit");
  // Without the product's folder item 2 is still drawn and can be chosen; the failure shows when
  // it is started.
  make_kit(kit, false);
  Launchpad pad(kit, "x86");
  ASSERT_TRUE(pad.shows("Exit")) << pad.screen();
  // The pointer over item 2's label (row 9, column 6, counted from 1),
  // then the button let go.
  pad.type("\033[<35;6;9M");
  ASSERT_TRUE(pad.shows("Install or upgrade the Velmora RDBMS")) << pad.screen();
  // In these mouse reports the column comes before the row, and the small m marks a button let go,
  // where M marks a press or a movement.
  pad.type("\033[<0;6;9m");
  ASSERT_TRUE(pad.shows("This product is not present on the CD!")) << pad.screen();
  pad.type("\r"); // the message box
  ASSERT_TRUE(pad.shows("Velmora RDBMS")) << pad.screen();
  pad.type("\033");
  EXPECT_EQ(pad.finish(), 0);
}

TEST(InstallLaunchpad, ProcessorDialogThenMips) {
  TempDir kit("velmora-kit");
  make_kit(kit, true);
  // SPARC is not a processor the launchpad knows, so it has to ask before it can draw the menu.
  Launchpad pad(kit, "SPARC");
  ASSERT_TRUE(pad.shows("Processor is:")) << pad.screen();
  pad.type("\033[B"); // MIPS
  ASSERT_TRUE(pad.shows("MIPS")) << pad.screen();
  pad.type("\r");
  ASSERT_TRUE(pad.shows("Exit")) << pad.screen();
  // screen() holds what shows() has read since the start, so this covers the earlier drawing too
  // and not just the last one.
  EXPECT_EQ(pad.screen().find("Velmora RDBMS"), std::string::npos); // item 2 is not drawn
  // Two Tabs reach Exit because item 2 is passed over: the first goes to item 1, the second to
  // item 3.
  pad.type("\t\t");
  ASSERT_TRUE(pad.shows("Terminate Velmora Master Setup")) << pad.screen();
  pad.type("\033");
  EXPECT_EQ(pad.finish(), 0);
}
