// The shell program as a user runs it: it opens the account in the current
// folder (or says the folder is none), runs the sentences it reads, quits
// at QUIT or at the end of its input, and leaves no shared object of the
// installation behind; it catches the terminal's interrupt before it makes
// its first shared object.
#include "hashed_file_builder.h"
#include "test_home.h"

#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/strtext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

// The home's message catalogue, as an installation has it.
void copy_messages(TestHome &home) {
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
}

// An account's VOC: its release level, QUIT, and the given records.
void write_voc(TempDir &account, const std::vector<std::pair<std::string, std::string>> &more) {
  velmora::test::RecordFileWriter voc(account.str() + "/VOC", velmora::test::HashedFileSpec{});
  voc.add("RELLEVEL", "X\xFE"
                      "1\xFE\xFE"
                      "IDEAL");
  voc.add("QUIT", "V\xFEQUIT\xFEI");
  for (const auto &[id, rec] : more)
    voc.add(id, rec);
  voc.write();
}

// Runs kqsh in folder with input on its standard input; its exit status and
// everything it wrote.
int run_kqsh(const std::string &folder, const std::string &input, std::string *out) {
  TempDir io;
  const std::string in = io.str() + "/in", o = io.str() + "/out";
  std::ofstream(in) << input;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(90);
    if (!freopen(in.c_str(), "r", stdin) || !freopen(o.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh";
    execl(prog.c_str(), "kqsh", static_cast<char *>(nullptr));
    _exit(92);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *out = TempDir::read(o);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(Kqsh, OpensTheAccountAndQuitsLeavingNothingShared) {
  TestHome home;
  copy_messages(home);
  TempDir account;
  write_voc(account, {});
  std::string out;
  // Without a help program in the home an unknown word is just not in the
  // VOC, and no answer is read: the next line is the next sentence.
  EXPECT_EQ(run_kqsh(account.str(), "WHO\nQUIT\nnever read\n", &out), 0);
  EXPECT_NE(out.find("Verb \"WHO\" is not in your VOC."), std::string::npos) << out;
  EXPECT_EQ(out.find("Do you want help"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  // With one, help is still not offered to input read from a file: its
  // answer would be the next sentence.
  home.fake_program("help");
  EXPECT_EQ(run_kqsh(account.str(), "\nWHO\nQUIT\nnever read\n", &out), 0);
  EXPECT_NE(out.find("kqsh: account " + account.str()), std::string::npos) << out;
  EXPECT_EQ(out.find("Do you want help"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  EXPECT_TRUE(home.shm_objects().empty());

  // Not an account: it says so and goes on, running nothing; QUIT or the
  // end of the input quits.
  TempDir plain;
  EXPECT_EQ(run_kqsh(plain.str(), "WHO\nQUIT\nnever read\n", &out), 0);
  EXPECT_NE(out.find("is not an account"), std::string::npos) << out;
  EXPECT_NE(out.find("\"WHO\" was not run"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  EXPECT_EQ(run_kqsh(plain.str(), "", &out), 0);
  EXPECT_TRUE(home.shm_objects().empty());

  // A VOC that is a folder of records is no account's VOC: it says so.
  TempDir folder_voc;
  std::filesystem::create_directories(folder_voc.str() + "/VOC");
  EXPECT_EQ(run_kqsh(folder_voc.str(), "", &out), 0);
  EXPECT_NE(out.find("its VOC is not a hashed file"), std::string::npos) << out;
  EXPECT_TRUE(home.shm_objects().empty());
}

namespace {

// In a session of its own (a forked process), runs kqsh through the command
// runner with the sentence as its command line, in the account folder. The
// outcome: the runner's result, the fatal error it raised (0 none) and the
// session's return code afterwards, as "rc fatal code".
std::string run_child_kqsh(const std::string &account, const std::string &sentence) {
  TempDir io;
  const std::string result = io.str() + "/result", out = io.str() + "/out";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
    if (!velmora_attach()) _exit(92);
    init(0);
    if (chdir(account.c_str()) != 0) _exit(93);
    std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh", words = sentence;
    char *argv[] = {prog.data(), words.data(), nullptr};
    int rc = -99;
    const int fatal_no = velmora::catch_fatal(LAYER_COMMAND, [&] { rc = few(prog.c_str(), argv, 0); });
    std::ofstream(result) << rc << " " << fatal_no << " " << num_load(&ATvar[AT_SYSTEM_RETURN_CODE]);
    fin(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return TempDir::read(result) + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (session failed)");
}

} // namespace

// An engine session run as a command hands the session that ran it its
// return code and the fatal error its sentence ended with.
TEST(Kqsh, AChildSessionReportsItsReturnCodeAndFatalError) {
  TestHome home;
  copy_messages(home);
  TempDir account;
  write_voc(account, {{"BROKEN", "V\xFENO.SUCH.VERB\xFEI"}, {"ABORT", "V\xFE"
                                                                    "ABORT\xFEI"}});
  // The parent's return code starts at 0. A verb that cannot run leaves
  // the child's return code -1, which the parent receives; ABORT ends the
  // child's sentence with fatal error 50001, which the runner raises in the
  // parent (so few never returns there).
  const struct { const char *sentence, *outcome; } cases[] = {{"BROKEN", "0 0 -1"}, {"ABORT", "-99 50001 0"}};
  for (const auto &c : cases)
    EXPECT_EQ(run_child_kqsh(account.str(), c.sentence), c.outcome) << c.sentence;
  EXPECT_TRUE(home.shm_objects().empty());
}

// A session started while the engine's service runs ends, cleanly and
// saying why, when the service stops, even while it waits for a line that
// never comes; nothing of the installation is left behind.
TEST(Kqsh, ASessionEndsWhenTheServiceStops) {
  TestHome home;
  copy_messages(home);
  home.link_programs({"kqbootd", "kqlogd", "kqdlockd", "kqdrlogd", "kqdrrepd", "load_shm_cat"});
  TempDir account, io;
  write_voc(account, {});
  const std::string service_out = io.str() + "/service.out", out = io.str() + "/out";
  int fd = open(service_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  velmora::os::SpawnOptions opts;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  const pid_t service = velmora::os::spawn({std::string(VELMORA_BUILD_DIR) + "/hosts/kqservice"}, opts);
  close(fd);
  ASSERT_GT(service, 0);
  ASSERT_TRUE(velmora::test::eventually(
      [&] { return TempDir::read(service_out).find("service running") != std::string::npos; }))
      << TempDir::read(service_out);
  // The shell reads from a pipe that stays open: it waits for a line.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t shell = fork();
  if (shell == 0) {
    if (chdir(account.str().c_str()) != 0 || dup2(input[0], 0) < 0 || !freopen(out.c_str(), "w", stdout) ||
        dup2(1, 2) < 0)
      _exit(91);
    close(input[1]);
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh";
    execl(prog.c_str(), "kqsh", static_cast<char *>(nullptr));
    _exit(92);
  }
  close(input[0]);
  ASSERT_TRUE(velmora::test::eventually([&] { return TempDir::read(out).find("\n>") != std::string::npos; }))
      << TempDir::read(out);
  kill(service, SIGTERM);
  EXPECT_EQ(velmora::test::wait_exit(service), 0) << TempDir::read(service_out);
  bool ended = velmora::test::eventually([&] { return waitpid(shell, nullptr, WNOHANG) == shell; }, 15000);
  if (!ended) {
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
  }
  close(input[1]);
  EXPECT_TRUE(ended) << "the session outlived the service";
  EXPECT_NE(TempDir::read(out).find("the engine's service has stopped; the session ends."), std::string::npos)
      << TempDir::read(out);
  EXPECT_TRUE(velmora::test::eventually([&] { return home.shm_objects().empty(); }, 5000));
}

#if defined(__x86_64__)
namespace {

// Whether the process catches SIGINT (its status's caught-signal mask).
bool catches_interrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1) != 0;
  return false;
}

// The text at address in a stopped traced process (at most 255 bytes).
std::string traced_text(pid_t pid, unsigned long long address) {
  std::string out;
  for (int i = 0; i < 32; ++i) {
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, address + static_cast<unsigned long long>(8 * i), nullptr);
    if (errno != 0) break;
    for (int b = 0; b < 8; ++b) {
      const char c = static_cast<char>((static_cast<unsigned long>(word) >> (8 * b)) & 0xFF);
      if (c == '\0') return out;
      out += c;
    }
  }
  return out;
}

// Whether a system call being entered makes a shared object of the
// installation: a shared segment or event created under /dev/shm, or a
// FIFO.
bool makes_shared_object(pid_t pid, const user_regs_struct &r) {
  if (r.orig_rax == SYS_mknodat) return (r.rdx & S_IFMT) == S_IFIFO;
  if (r.orig_rax == SYS_shmget) return (r.rdx & IPC_CREAT) != 0;
  if (r.orig_rax == SYS_openat) return (r.rdx & O_CREAT) != 0 && traced_text(pid, r.rsi).rfind("/dev/shm/", 0) == 0;
  return false;
}

} // namespace

// A ^C typed while the shell starts must not end it with its shared
// objects made: the shell is followed system call by system call, and
// when it first makes a shared object it must already catch the
// terminal's interrupt.
TEST(Kqsh, CatchesTheInterruptBeforeItMakesItsFirstSharedObject) {
  TestHome home;
  copy_messages(home);
  TempDir account, io;
  write_voc(account, {});
  const std::string in = io.str() + "/in", out = io.str() + "/out";
  std::ofstream(in) << "QUIT\n";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(account.str().c_str()) != 0) _exit(90);
    if (!freopen(in.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(93);
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh";
    execl(prog.c_str(), "kqsh", static_cast<char *>(nullptr));
    _exit(92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 93) GTEST_SKIP() << "this machine does not let a test trace";
  ASSERT_TRUE(WIFSTOPPED(status)) << "stopped at its exec";
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entering = true, found = false, caught = false;
  int pass_on = 0;
  while (!found) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on), 0);
    pass_on = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the shell ended before it made a shared object";
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);
      continue;
    }
    if (entering) {
      user_regs_struct regs{};
      ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, nullptr, &regs), 0);
      if (makes_shared_object(pid, regs)) {
        found = true;
        caught = catches_interrupt(pid);
      }
    }
    entering = !entering;
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  EXPECT_TRUE(caught) << "SIGINT was not caught when the first shared object was made";
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TempDir::read(out);
}
#endif
