// Shared code of the daemons.
#include "daemon_common.h"

#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::hosts {
namespace {
// A signal handler may portably write this type. Nothing resets it, so one signal stops every
// later wait in this process too.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}
} // namespace

void catch_stop_signals() {
  // The flags stay zero, without SA_RESTART, so a signal cuts a running usleep short and the loop
  // sees the stop promptly.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool stop_requested() {
  return g_stop != 0;
}

int run_daemon(const char *name, mainseg_offset pid_offset, mainseg_offset stop_offset, uint32_t stop_value,
               const std::function<bool()> &work) {
  catch_stop_signals();
  if (!velmora_attach()) {
    std::fprintf(stderr, "%s: unable to attach the engine (see the event log)\n", name);
    return 1;
  }
  // Clears a stop value left by an earlier run, which would end the loop at once.
  ms_set_word(DBshmseg, stop_offset, 0);
  if (work) work(); // ready before the daemon is seen running
  ms_set_word(DBshmseg, pid_offset, static_cast<uint32_t>(getpid()));
  while (!g_stop && ms_word(DBshmseg, stop_offset) != stop_value)
    if (!work || !work()) usleep(50 * 1000);
  ms_set_word(DBshmseg, pid_offset, 0);
  ms_set_word(DBshmseg, stop_offset, 0);
  velmora_detach();
  return 0;
}

} // namespace velmora::hosts
