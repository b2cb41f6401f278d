// A temporary engine installation for tests: a home directory (with the
// message catalogue and, on request, bin/ links to the built host programs),
// a registry store naming it, an event-log file, and an IPC namespace of its
// own. The constructor points this process's environment at them; the
// destructor removes every shared object of the namespace and the folders.
#pragma once

#include "temp_dir.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

class TestHome {
public:
  // kqconfig: the text of ".kqconfig" (written as given).
  explicit TestHome(const std::string &kqconfig = "");
  ~TestHome();
  TestHome(const TestHome &) = delete;
  TestHome &operator=(const TestHome &) = delete;

  std::string root() const { return dir_.str(); }
  std::string home() const { return dir_.str() + "/home"; }
  std::string registry() const { return dir_.str() + "/registry"; }
  std::string temp() const { return dir_.str() + "/tmp"; }
  const std::string &ns() const { return ns_; }

  // Writes a file below the home directory.
  void write_home_file(const std::string &relative, const std::string &contents) const;
  // Rewrites the registry store with the given lines after the product key's
  // EventLog value (KqHome is added unless omit_home).
  void set_registry(const std::vector<std::string> &product_lines, bool omit_home = false) const;
  // Links bin/<name> to the built host program of that name.
  void link_programs(const std::vector<std::string> &names) const;
  // Writes bin/<name> as a script that appends its folder, path and
  // arguments (each in <>) as one line to <home>/calls.log.
  void fake_program(const std::string &name) const;
  std::string calls() const;
  // The event log's contents.
  std::string events() const;
  // The namespace's objects left in /dev/shm.
  std::vector<std::string> shm_objects() const;

private:
  TempDir dir_;
  std::string ns_;
};

// Runs fn in a child process and returns its exit code (fn's result), or
// 128 + the signal that ended it.
int run_in_child(const std::function<int()> &fn);
// Starts fn in a child process and returns its pid. The child stands for
// a session of its own: it leaves its parent's engine process group, so a
// start-up there gives it its own signature and per-process segment.
pid_t start_child(const std::function<int()> &fn);
// Waits for a child; exit code or 128 + signal.
int wait_exit(pid_t pid);
// Polls pred every 20 ms for at most ms milliseconds.
bool eventually(const std::function<bool()> &pred, int ms = 10000);
// Waits (at most ms milliseconds) until process pid sleeps in the kernel:
// after it said it is about to make a blocking request, it then waits in
// that request rather than still running towards it.
bool asleep(pid_t pid, int ms = 10000);

} // namespace velmora::test
