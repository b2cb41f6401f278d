// Benchmarks that load the engine from several processes: procs forked
// workers run at once, each a session of its own, and report one int back
// through a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "velmora/kqprocess.h"

namespace velmora::bench {

// Runs work(p) for p = 0 .. procs-1, each in a forked process that starts a
// session group of its own, and waits for them (only for them: the
// program's clean-up helper is a child too). The sum of what they returned,
// or -1 when a worker returned below 0 or could not report.
template <class Work> long run_workers(int procs, Work work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    const pid_t child = fork();
    if (child > 0) children.push_back(child);
    if (child == 0) {
      close(fds[0]);
      velmora::start_new_group(); // its own signature
      const int r = work(p);
      (void)!write(fds[1], &r, sizeof r);
      _exit(0);
    }
  }
  close(fds[1]);
  long sum = 0;
  bool failed = static_cast<int>(children.size()) != procs;
  for (std::size_t p = 0; p < children.size(); ++p) {
    int r = -1;
    if (read(fds[0], &r, sizeof r) != sizeof r || r < 0)
      failed = true;
    else
      sum += r;
  }
  close(fds[0]);
  for (pid_t child : children)
    waitpid(child, nullptr, 0);
  return failed ? -1 : sum;
}

} // namespace velmora::bench
