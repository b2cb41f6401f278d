// kitsetup: the first program of an installation kit. It records the kit's
// version in the product's uninstall entry, starts the launchpad install
// and waits a limited time for it. It takes no arguments, shows nothing and
// always ends with status 0.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "velmora/kqos.h"

namespace {

// The product's uninstall entry (named by its installer code) and the
// version this kit records there: 10.3, build 0.
constexpr const char *kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5B0E7A2C-91D4-4F3B-8C6E-2A7D9F10E3B4}";
constexpr const char *kVersionValue = "dword:0a030000";

// How long install may run before the launcher ends without it.
constexpr int kWaitMs = 120000;

int wait_limit_ms() {
  // The test suite shortens the wait; nothing else sets it.
  if (const char *s = std::getenv("VELMORA_KITSETUP_WAIT_MS"); s != nullptr && *s != '\0') {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0 && v <= kWaitMs) return static_cast<int>(v);
  }
  return kWaitMs;
}

std::string own_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Waits for pid to end for at most ms; true when it ended (and was reaped).
bool wait_for(pid_t pid, int ms) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r <= 0) return false;
  }
  // Ended (or no pidfd on this kernel: wait without a limit).
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

} // namespace

int main() {
  using namespace velmora::os;
  // The entry is written only where it exists and can be written; any
  // failure is passed over.
  if (registry_key_exists(kUninstallKey)) (void)registry_set(kUninstallKey, "Version", kVersionValue);

  // install beside this program first, then along PATH.
  SpawnOptions opts;
  pid_t pid = -1;
  const std::string beside = own_folder() + "install";
  if (!beside.empty() && access(beside.c_str(), X_OK) == 0) {
    pid = spawn({beside}, opts);
  } else {
    opts.search_path = true;
    pid = spawn({"install"}, opts);
  }
  if (pid > 0) wait_for(pid, wait_limit_ms());
  return 0;
}
