// Every benchmark program leaves nothing behind: before main, one folder of
// its own is made under $TMPDIR (or /tmp) and TMPDIR is pointed at it, so
// that the homes, registry stores, files and run files the benchmark makes
// through the tests' temporary folders all lie inside it. A helper process
// forked at the same moment waits on a pipe that only this process and its
// forked children hold open; once they have all ended, however they ended
// (returned, exited, interrupted, killed), the helper removes the folder and
// the shared objects of the namespaces the test homes name after the
// benchmark's process id ("velmora.t<pid>x..." in /dev/shm), then exits.
// At an ordinary exit the benchmark waits for the helper, so the folder is
// gone when the program returns.
#include "bench_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::bench {
namespace {

pid_t g_owner = 0;  // the benchmark's process
pid_t g_helper = 0; // the helper that removes what it leaves
int g_hold = -1;    // the pipe's write end, held while the benchmark lives
// The folder; made on first use (before main, from the constructor below)
// and never destroyed, as it is used at exit.
std::string &root() {
  static std::string &r = *new std::string;
  return r;
}

// Removes the shared objects of the namespaces named after pid.
void purge_namespaces(pid_t pid) {
  const std::string prefix = "velmora." + namespace_prefix(pid);
  DIR *d = opendir("/dev/shm");
  if (d == nullptr) return;
  while (dirent *e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
}

[[noreturn]] void helper(int wait_fd, pid_t owner) {
  // A terminal's interrupt reaches the whole process group: the helper
  // outlives it to clean up after the benchmark.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
    signal(sig, SIG_IGN);
  char c;
  while (read(wait_fd, &c, 1) != 0) {
    if (errno != EINTR && errno != EAGAIN) break;
  }
  std::error_code ec;
  std::filesystem::remove_all(root(), ec);
  purge_namespaces(owner);
  _exit(0);
}

__attribute__((constructor)) void start_cleanup() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("velmora bench: no temporary folder");
    std::exit(1);
  }
  root() = templ;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("velmora bench: pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  g_owner = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("velmora bench: fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[1]);
    helper(fds[0], g_owner);
  }
  close(fds[0]);
  g_hold = fds[1];
  g_helper = pid;
  setenv("TMPDIR", root().c_str(), 1);
}

// Runs after the engine's own detach at exit (a destructor of a lower
// priority runs later): the folder goes once nothing uses it any more.
__attribute__((destructor(101))) void finish_cleanup() {
  if (getpid() != g_owner || g_hold < 0) return;
  close(g_hold);
  g_hold = -1;
  int status = 0;
  while (waitpid(g_helper, &status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

std::string namespace_prefix(pid_t pid) {
  return "t" + std::to_string(pid) + "x";
}

const std::string &folder() {
  return root();
}

} // namespace velmora::bench
