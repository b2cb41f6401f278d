// Stand-in for the lock daemon.
//   kqdlockd -c     runs: byte 4280 of the main segment holds its process id
//                   (non-zero while it runs); it ends when that word is 0.
//   kqdlockd -stop  clears the word and waits (at most 10 s) for it to end.
#include "daemon_common.h"

#include "velmora/kqos.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace velmora;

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
    for (int i = 0; i < 200 && pid > 0 && os::process_alive(pid); ++i) usleep(50 * 1000);
  } else {
    ms_set_word(DBshmseg, MS_LOCKD_RUNNING, static_cast<uint32_t>(getpid()));
    while (!hosts::stop_requested() && ms_word(DBshmseg, MS_LOCKD_RUNNING) != 0) usleep(50 * 1000);
    ms_set_word(DBshmseg, MS_LOCKD_RUNNING, 0);
  }
  velmora_detach();
  return 0;
}
