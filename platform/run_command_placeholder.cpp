// Stand-in for the command runner until it is built: runs the program from
// its argument vector (never through a shell) with this process's standard
// descriptors, waits for it and gives its exit code; no DATA stack, output
// capture, engine-child return words or job records. Weak, so that the
// command runner's definition takes its place.
#include <sys/wait.h>

#include "velmora/errors.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"

namespace {
constexpr int kExitUnknown = 10009;
}

extern "C" KQ_EXPORT __attribute__((weak)) int few(const char *program, char *const argv[], int) {
  KQSTARTUPINFO si{-1, -1, -1};
  KQPROCESSINFO info{};
  if (program == nullptr || argv == nullptr || nt_run_command(program, argv, &si, &info) != 0) {
    warning(kExitUnknown);
    return -1;
  }
  const int status = velmora::os::wait_child(info.pid);
  if (status < 0 || !WIFEXITED(status)) {
    warning(kExitUnknown);
    return -1;
  }
  return WEXITSTATUS(status);
}
