// Benchmarks that load the engine from several processes: procs forked
// workers run at once, each a session of its own, and report one int back
// through a pipe.
#pragma once

#include <sys/wait.h>
#include <time.h>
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

// What a gated worker reports: its result (below 0 for a failure) and the
// real and processor time of its timed loop.
struct LoopReport {
  int value = -1;
  double loop_seconds = 0;
  double cpu_seconds = 0;
};

// The point where a gated worker, set up, waits for the others: every
// worker reports ready and then blocks until the parent opens the gate,
// which it does once all are ready (or gone), so the timed loops all run at
// once and none of them counts another's fork or attach.
class StartGate {
public:
  StartGate(int ready_fd, int go_fd) : ready_(ready_fd), go_(go_fd) {}
  void wait() {
    const char c = 1;
    (void)!write(ready_, &c, 1);
    close(ready_);
    char b;
    while (read(go_, &b, 1) > 0) {
    }
  }

private:
  int ready_, go_;
};

// Times a loop by the real clock and by this process's processor clock.
class WorkerClock {
public:
  WorkerClock() {
    clock_gettime(CLOCK_MONOTONIC, &real_);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_);
  }
  LoopReport stop(int value) const {
    timespec r{}, c{};
    clock_gettime(CLOCK_MONOTONIC, &r);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c);
    return LoopReport{value, seconds(real_, r), seconds(cpu_, c)};
  }

private:
  static double seconds(const timespec &a, const timespec &b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
  }
  timespec real_{}, cpu_{};
};

// Runs work(p, gate) for p = 0 .. procs-1, each in a forked process of a
// session group of its own; work sets itself up, calls gate.wait(), times
// its loop and returns a LoopReport. The reports of all workers in
// `reports`, and the real time from the gate's opening until the last
// worker reported in `gated_seconds`. False when a worker failed.
template <class Work>
bool run_gated_workers(int procs, Work work, std::vector<LoopReport> &reports, double &gated_seconds) {
  reports.clear();
  gated_seconds = 0;
  int results[2], ready[2], go[2];
  if (pipe(results) != 0) return false;
  if (pipe(ready) != 0) {
    close(results[0]);
    close(results[1]);
    return false;
  }
  if (pipe(go) != 0) {
    for (int fd : {results[0], results[1], ready[0], ready[1]})
      close(fd);
    return false;
  }
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    const pid_t child = fork();
    if (child > 0) children.push_back(child);
    if (child == 0) {
      close(results[0]);
      close(ready[0]);
      close(go[1]);
      velmora::start_new_group(); // its own signature
      StartGate gate(ready[1], go[0]);
      const LoopReport r = work(p, gate);
      (void)!write(results[1], &r, sizeof r);
      _exit(0);
    }
  }
  close(results[1]);
  close(ready[1]);
  // Every worker is ready (or gone) when its ready end is closed.
  int ready_count = 0;
  char c;
  while (read(ready[0], &c, 1) == 1)
    ++ready_count;
  close(ready[0]);
  WorkerClock gated;
  close(go[1]); // opens the gate
  close(go[0]);
  bool failed = static_cast<int>(children.size()) != procs || ready_count != procs;
  for (std::size_t p = 0; p < children.size(); ++p) {
    LoopReport r;
    if (read(results[0], &r, sizeof r) != sizeof r || r.value < 0)
      failed = true;
    else
      reports.push_back(r);
  }
  gated_seconds = gated.stop(0).loop_seconds;
  close(results[0]);
  for (pid_t child : children)
    waitpid(child, nullptr, 0);
  return !failed;
}

} // namespace velmora::bench
