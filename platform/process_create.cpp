// Process creation and process times.
//
// KQcreateprocess starts a program from an argument vector through the
// Linux layer's spawn (never through a shell); the child inherits the
// engine's environment, so it sees its parent, group and terminal kind,
// and the credentials the session has taken on. nt_run_command is the
// form the command runner uses; the program "SH" is the system shell,
// which runs a user's operating-system command when that is the job.
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/kqos.h"
#include "velmora/kqprocess.h"

namespace {

int32_t ms_of(const timeval &tv) {
  return static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

} // namespace

extern "C" {

KQ_EXPORT int KQcreateprocess(const char *application, char *const argv[], int inherit_handles,
                              uint32_t creation_flags, char *const environment[], const char *directory,
                              const KQSTARTUPINFO *startup, KQPROCESSINFO *info) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return 0;
  }
  std::vector<std::string> args;
  for (char *const *a = argv; *a; ++a)
    args.emplace_back(*a);
  velmora::os::SpawnOptions opts;
  opts.program = application ? application : argv[0];
  opts.search_path = opts.program.find('/') == std::string::npos;
  opts.envp = environment;
  opts.close_other_fds = inherit_handles == 0;
  opts.new_session = (creation_flags & KQ_DETACHED_PROCESS) != 0;
  opts.new_process_group = !opts.new_session && (creation_flags & KQ_CREATE_NEW_PROCESS_GROUP) != 0;
  if (directory) opts.cwd = directory;
  if (startup) {
    opts.stdin_fd = startup->std_input;
    opts.stdout_fd = startup->std_output;
    opts.stderr_fd = startup->std_error;
  }
  pid_t pid = velmora::os::spawn(args, opts);
  if (pid < 0) return 0;
  if (info) info->pid = static_cast<int32_t>(pid);
  return 1;
}

int nt_run_command(const char *program, char *const argv[], const KQSTARTUPINFO *startup,
                   KQPROCESSINFO *info) {
  if (!program || !argv) return EINVAL;
  const char *app = std::strcmp(program, "SH") == 0 ? "/bin/sh" : program;
  std::vector<char *> args;
  for (char *const *a = argv; *a; ++a)
    args.push_back(*a);
  if (args.empty()) return EINVAL;
  std::string shell = "/bin/sh";
  if (std::strcmp(args[0], "SH") == 0) args[0] = shell.data();
  args.push_back(nullptr);
  errno = 0;
  if (KQcreateprocess(app, args.data(), 1, 0, nullptr, nullptr, startup, info)) return 0;
  return errno ? errno : ENOMEM;
}

uint32_t nt_times(int32_t times[4]) {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  times[0] = ms_of(self.ru_utime);
  times[1] = ms_of(self.ru_stime);
  times[2] = ms_of(children.ru_utime);
  times[3] = ms_of(children.ru_stime);
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

} // extern "C"
