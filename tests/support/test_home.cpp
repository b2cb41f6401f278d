#include "test_home.h"

#include "velmora/kqos.h"
#include "velmora/kqprocess.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora::test {
namespace {
std::atomic<int> g_counter{0};

// A forked child ends with _exit, which skips the leak checker's run at
// exit: in a sanitizer build the child checks its own leaks first, and a
// leak fails it (the report goes where the sanitizer's reports go).
int leak_checked(int rc) {
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 23;
#endif
  return rc;
}
} // namespace

TestHome::TestHome(const std::string &kqconfig) : dir_("velmora-home") {
  // The process id and a counter keep the names of live tests apart; the
  // random part keeps a test apart from a namespace that an earlier process
  // of the same (reused) id left behind, still used by a process that
  // outlived it or naming users whose ids now belong to other processes.
  char nonce[16];
  std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(std::random_device{}()));
  ns_ = "t" + std::to_string(getpid()) + "x" + std::to_string(g_counter++) + "r" + nonce;
  std::filesystem::create_directories(home() + "/bin");
  std::filesystem::create_directories(temp());
  std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/platform/msg.text", home() + "/msg.text");
  write_home_file(".kqconfig", kqconfig);
  set_registry({});
  setenv("VELMORA_REGISTRY", registry().c_str(), 1);
  setenv("VELMORA_IPC_NAMESPACE", ns_.c_str(), 1);
  setenv("TEMP", temp().c_str(), 1);
}

TestHome::~TestHome() {
  // A test that used the shared objects itself (not through a session of
  // its own) leaves the namespace first: otherwise the process would stay
  // joined to it, and the processes it forks later would make objects
  // under this namespace's name after it was purged.
  os::ipc_leave();
  os::ipc_purge(ns_);
  unsetenv("VELMORA_IPC_NAMESPACE");
  unsetenv("VELMORA_REGISTRY");
  unsetenv("TEMP");
}

void TestHome::write_home_file(const std::string &relative, const std::string &contents) const {
  dir_.write("home/" + relative, contents);
}

void TestHome::set_registry(const std::vector<std::string> &product_lines, bool omit_home) const {
  std::string text = "[SOFTWARE\\Orvik\\Velmora\\CurrentVersion]\n";
  if (!omit_home) text += "KqHome=" + home() + "\n";
  text += "EventLog=" + root() + "/events.log\n";
  for (const auto &l : product_lines)
    text += l + "\n";
  dir_.write("registry", text);
}

void TestHome::link_programs(const std::vector<std::string> &names) const {
  for (const auto &n : names)
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/hosts/" + n, home() + "/bin/" + n);
}

void TestHome::fake_program(const std::string &name) const {
  auto path =
      dir_.write("home/bin/" + name, "#!/bin/sh\n"
                                     // The line is built first and written in one piece, so a
                                     // reader polling the log never sees half of it.
                                     "line=\"$(pwd) $0\"; for a in \"$@\"; do line=\"$line <$a>\"; done\n"
                                     "printf '%s\\n' \"$line\" >> \"" +
                                         home() + "/calls.log\"\n");
  chmod(path.c_str(), 0755);
}

std::string TestHome::calls() const {
  return TempDir::read(home() + "/calls.log");
}
std::string TestHome::events() const {
  return TempDir::read(root() + "/events.log");
}
std::vector<std::string> TestHome::shm_objects() const {
  return os::ipc_objects(ns_);
}

pid_t start_child(const std::function<int()> &fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      velmora::start_new_group();
      rc = fn();
    } catch (...) {
      rc = 98;
    }
    std::fflush(nullptr);
    _exit(leak_checked(rc));
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_in_child(const std::function<int()> &fn) {
  return wait_exit(start_child(fn));
}

bool eventually(const std::function<bool()> &pred, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

bool asleep(pid_t pid, int ms) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return eventually(
      [&] {
        // The state follows the command name, which may hold blanks and
        // parentheses: it is the first field after the last ')'.
        const std::string line = TempDir::read(path);
        const auto close_paren = line.rfind(')');
        return close_paren != std::string::npos && close_paren + 2 < line.size() &&
               (line[close_paren + 2] == 'S' || line[close_paren + 2] == 'D');
      },
      ms);
}

} // namespace velmora::test
