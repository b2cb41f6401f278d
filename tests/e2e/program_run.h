// Running the engine's programs as a user runs them: in a folder, with a
// file on standard input and standard output and error into a file.
#pragma once

#include "temp_dir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::test {

// Runs program (with one argument when arg is not empty, then the further
// arguments more) in folder with the file input on its standard input and
// its output into out; its exit code. Once the output shows break_at (when
// given) the program gets the break key. A program still running after two
// minutes by the clock (a bound that a whole session on a loaded machine
// under the sanitizers stays well inside) is killed (exit 200).
inline int run_program(const std::string &program, const std::string &arg, const std::string &folder,
                       const std::string &input, const std::string &out, const std::string &break_at = "",
                       const std::vector<std::string> &more = {}) {
  std::vector<std::string> words{program};
  if (!arg.empty()) words.push_back(arg);
  words.insert(words.end(), more.begin(), more.end());
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(90);
    if (!freopen(input.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0)
      _exit(91);
    execv(program.c_str(), argv.data());
    _exit(92);
  }
  int status = 0;
  bool sent = break_at.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!sent && TempDir::read(out).find(break_at) != std::string::npos) {
      usleep(200000); // well inside the loop
      kill(pid, SIGINT);
      sent = true;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return 200;
}

inline void replace_all(std::string &s, const std::string &from, const std::string &to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

} // namespace velmora::test
