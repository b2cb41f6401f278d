// The test program's main: runs a probe when asked, otherwise the tests.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "probe.h"

// Runs one executable in two roles, as the test runner and as a probe child. Probes enter a shared
// table during static initialization, so main can look up the name in VELMORA_TEST_PROBE before
// the test framework starts. In the parent role, run_probe starts this same executable with that
// variable set, collects its standard output through a pipe and turns its wait status into a
// return code.
extern char **environ;

namespace velmora::test {

// A function-local static is built on first use, so registrars in other source files can add to it
// whatever their initialization order.
std::map<std::string, std::function<int()>> &probes() {
  static std::map<std::string, std::function<int()>> table;
  return table;
}

int run_probe(const std::string &name, const std::vector<std::string> &env, std::string *stdout_text,
              int stdin_fd) {
  std::vector<std::string> entries;
  auto overridden = [&](const char *entry) {
    for (const auto &e : env) {
      // Comparing through the '=' keeps an override of "TZ=" from also dropping "TZX=1".
      size_t eq = e.find('=');
      if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return std::strncmp(entry, "VELMORA_TEST_PROBE=", 19) == 0;
  };
  for (char **e = environ; *e; ++e)
    if (!overridden(*e)) entries.emplace_back(*e);
  entries.push_back("VELMORA_TEST_PROBE=" + name);
  for (const auto &e : env)
    entries.push_back(e);
  std::vector<char *> envp;
  // These pointers refer into entries, which must not change until the spawn is done.
  for (auto &e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  char *argv[] = {self, nullptr};

  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Unless the parent drops its write end, the read loop never sees end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t r;
  // Drain before waiting: a child blocked on a full pipe would never exit.
  while ((r = read(out[0], buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
    if (r > 0) text.append(buf, static_cast<size_t>(r));
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stdout_text) *stdout_text = text;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

} // namespace velmora::test

int main(int argc, char **argv) {
  if (const char *p = std::getenv("VELMORA_TEST_PROBE")) {
    auto &table = velmora::test::probes();
    auto it = table.find(p);
    if (it == table.end()) return 99;
    int rc = it->second();
    std::fflush(stdout);
    return rc;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
