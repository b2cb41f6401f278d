// The service program: starts the installation and keeps it running in the
// foreground until SIGINT or SIGTERM, then stops it.
//
//   kqservice     attach the engine (creating the main segment when this is
//                 the first process), start the service (the daemons), print
//                 what runs, wait for a stop signal, stop the service and
//                 detach.
//
// The service adopts the daemons its launcher leaves behind (it is their
// subreaper), so that they are reaped when they end. It runs in a process
// group of its own: started from a script at a terminal, it would
// otherwise share the terminal's foreground group and stop at the
// interrupt key meant for a session there.
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

using namespace velmora;

namespace {

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Waits until pred() holds or the time runs out, reaping ended children.
template <class Pred> bool wait_until(Pred pred, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (pred()) return true;
    reap_children();
    usleep(50 * 1000);
  }
  return pred();
}

// How long the service waits for its daemons to record themselves before
// it reports itself running (a loaded machine starts them slowly).
constexpr int kDaemonStartMs = 30000;

struct Daemon {
  const char *name;
  mainseg_offset pid_word;
};
const Daemon kDaemons[] = {{"kqlogd", MS_LOG_PID},
                           {"kqdlockd", MS_LOCKD_RUNNING},
                           {"kqdrlogd", MS_QDRLOG_PID},
                           {"kqdrrepd", MS_QDRREP_PID}};

} // namespace

int main() {
  if (getpgrp() != getpid()) setpgid(0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A starter may have left the stop signals ignored; they are waited for.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!velmora_attach()) {
    std::fprintf(stderr, "kqservice: unable to attach the engine; the event log says why\n");
    return 1;
  }
  if (!kq_service_init(getpid(), 0)) {
    std::fprintf(stderr, "kqservice: the service did not start; the event log says why\n");
    velmora_detach();
    return 1;
  }
  // Sessions' service calls (the NLS and catalogue segments kept here).
  if (!kq_service_listen()) std::fprintf(stderr, "kqservice: service calls cannot be received\n");
  const uint32_t qdr = ms_config_word(DBshmseg, KQC_QDRMODE);
  wait_until(
      [&] {
        return ms_word(DBshmseg, MS_LOG_PID) != 0 &&
               (!qdr || (ms_word(DBshmseg, MS_QDRLOG_PID) && ms_word(DBshmseg, MS_QDRREP_PID)));
      },
      kDaemonStartMs);
  // The lock daemon, when configured, records itself a moment later.
  wait_until([] { return ms_word(DBshmseg, MS_LOCKD_RUNNING) != 0; }, 500);

  int created = 0;
  int id = kqu_shm_get(MAINSEG_KEY, 0, 1, &created);
  kqu_shm_info_rec info{};
  kqu_shm_info(id, &info);
  std::printf("velmora: home %s\n", getkqhome(1));
  std::printf("velmora: namespace %s\n", os::ipc_namespace().c_str());
  std::printf("velmora: main segment key 0x%08X at address %p, %u bytes\n", MAINSEG_KEY,
              static_cast<void *>(DBshmseg), info.w[0]);
  for (const auto &d : kDaemons)
    if (uint32_t pid = ms_word(DBshmseg, d.pid_word))
      std::printf("velmora: daemon %s running, pid %u\n", d.name, pid);
  std::printf("velmora: service running, pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);

  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig == SIGCHLD)
      reap_children();
    else if (sig == SIGINT || sig == SIGTERM)
      break;
  }

  std::printf("velmora: stopping the service\n");
  std::fflush(stdout);
  kq_service_unlisten();
  kq_service_fin();
  bool stopped = wait_until(
      [] {
        for (const auto &d : kDaemons)
          if (ms_word(DBshmseg, d.pid_word)) return false;
        return true;
      },
      10000);
  if (!stopped) std::fprintf(stderr, "kqservice: some daemons did not stop within 10 seconds\n");
  velmora_detach();
  wait_until([] { return waitpid(-1, nullptr, WNOHANG) < 0; }, 5000); // the daemons have ended
  std::printf("velmora: service stopped\n");
  return stopped ? 0 : 1;
}
