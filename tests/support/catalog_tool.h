// The built catalogue tool (tools/kqcatalog) run as a user runs it, its
// output and errors discarded.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char **environ;

namespace velmora::test {

// Runs kqcatalog with the arguments; its exit status (-1 when it did not
// start or did not exit).
inline int run_kqcatalog(std::vector<std::string> args) {
  std::string prog = std::string(VELMORA_BUILD_DIR) + "/tools/kqcatalog";
  args.insert(args.begin(), prog);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace velmora::test
