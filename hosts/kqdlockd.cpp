// The lock daemon: finds deadlocks between waiting lock requests and marks
// a victim in each, whose blocked request then stops with "Deadlock
// Detected" and lets the others go on.
//   kqdlockd -c     runs: byte 4280 of the main segment holds its process id
//                   (non-zero while it runs); it ends when that word is 0 or
//                   on SIGTERM/SIGINT. It scans the waiter tables at once and
//                   then every interval, and every second gives back what
//                   processes that died without clean-up held.
//   kqdlockd -stop  clears the word and waits (at most 10 s) for it to end.
// Its settings come from "duvezuze.config" in the home directory (see
// LK_read_config): the interval (default 15 seconds), the victim choice
// (default 0, the youngest process of the deadlock) and the log file (none
// by default; a relative path is taken from the home directory), where it
// notes when it starts and stops and each deadlock it breaks.
#include "daemon_common.h"

#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/lkdeadlock.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using namespace velmora;

namespace {

struct Settings {
  int interval = 15;
  int resolution = LK_VICTIM_YOUNGEST;
  std::string log; // empty: no log
};

Settings read_settings() {
  Settings s;
  int start = 0;
  char logpath[LK_LOGPATH_MAX] = "";
  // A missing file leaves the defaults (LK_read_config has said why).
  LK_read_config(&s.interval, &s.resolution, &start, logpath);
  if (logpath[0]) {
    s.log = logpath;
    if (s.log[0] != '/') {
      const char *home = getkqhome(1);
      s.log = std::string(home ? home : ".") + "/" + s.log;
    }
  }
  return s;
}

// Appends a time-stamped line to the log file, when there is one.
void note(const Settings &s, const std::string &text) {
  if (s.log.empty()) return;
  FILE *f = std::fopen(s.log.c_str(), "a");
  if (!f) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(f, "%s %s\n", stamp, text.c_str());
  std::fclose(f);
}

std::string describe(const LK_deadlock &d) {
  std::string t = "deadlock of " + std::to_string(d.count) + " processes: ";
  const int shown = d.count < LK_CYCLE_MAX ? d.count : LK_CYCLE_MAX;
  for (int i = 0; i < shown; ++i)
    t += "user " + std::to_string(d.sig[i]) + " (pid " + std::to_string(d.pid[i]) + ") waits for ";
  t += d.count > shown ? "..." : "user " + std::to_string(d.sig[0]);
  t += "; victim user " + std::to_string(d.victim_sig) + " (pid " + std::to_string(d.victim_pid) + ")";
  return t;
}

bool keep_running() {
  return !hosts::stop_requested() && ms_word(DBshmseg, MS_LOCKD_RUNNING) != 0;
}

void run(const Settings &s) {
  note(s, "kqdlockd started: pid " + std::to_string(getpid()) + ", interval " + std::to_string(s.interval) +
              " seconds, victim choice " + std::to_string(s.resolution));
  while (keep_running()) {
    LK_deadlock found[8];
    const int n = LK_deadlock_scan(s.resolution, found, 8);
    for (int i = 0; i < n && i < 8; ++i)
      note(s, describe(found[i]));
    if (n > 8) note(s, std::to_string(n - 8) + " more deadlocks broken");
    // Sleep the interval in short steps so that a stop is seen at once;
    // every second, give back what processes that died held.
    for (long waited = 0; waited < s.interval * 1000L && keep_running(); waited += 50) {
      if (waited % 1000 == 0) {
        const int released = LK_release_dead();
        if (released > 0) note(s, "released the locks of " + std::to_string(released) + " ended processes");
      }
      usleep(50 * 1000);
    }
  }
  note(s, "kqdlockd stopped");
}

} // namespace

int main(int argc, char **argv) {
  const bool stop = argc > 1 && std::strcmp(argv[1], "-stop") == 0;
  hosts::catch_stop_signals();
  if (!velmora_attach()) {
    std::fprintf(stderr, "kqdlockd: unable to attach the engine (see the event log)\n");
    return 1;
  }
  if (stop) {
    pid_t pid = static_cast<pid_t>(ms_word(DBshmseg, MS_LOCKD_RUNNING));
    ms_set_word(DBshmseg, MS_LOCKD_RUNNING, 0);
    for (int i = 0; i < 200 && pid > 0 && os::process_alive(pid); ++i)
      usleep(50 * 1000);
  } else {
    DBshm_map();
    const Settings settings = read_settings();
    ms_set_word(DBshmseg, MS_LOCKD_RUNNING, static_cast<uint32_t>(getpid()));
    run(settings);
    ms_set_word(DBshmseg, MS_LOCKD_RUNNING, 0);
  }
  velmora_detach();
  return 0;
}
