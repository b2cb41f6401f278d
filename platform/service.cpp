// Service control: the service program's start (lay the main segment out
// again, start the daemons), its requests to hold or drop the
// catalogued-program and NLS segments, and its stop.
//
// Daemons start from argument vectors (never through a shell) with the home
// directory as their folder. The boot launcher "<home>/bin/kqbootd" is given
// the daemon's path and arguments and is waited for.
#include "attach_state.h"

#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqutil.h"
#include "velmora/layer_hooks.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

// NLS start-up, run at service start when NLSMODE is on; it belongs to the
// run-time layer and is called only when that layer provides it.

namespace velmora {
namespace {

std::string home_dir() {
  std::string home = getkqhome(1);
  if (home.empty() && DBshmseg) { // the home recorded in the segment, without its "/"
    home = velmora::ms_home(DBshmseg);
    if (!home.empty()) home.pop_back();
  }
  return home;
}

void release_held(int *id) {
  *id = -1;
} // the segment stays until the installation stops

} // namespace

void run_daemon_and_wait(const std::vector<std::string> &argv) {
  os::SpawnOptions opts;
  opts.cwd = home_dir();
  pid_t pid = os::spawn(argv, opts);
  if (pid < 0) {
    kqu_report_error("kqsetup", __LINE__, "Unable to create daemon process.");
    return;
  }
  os::wait_child(pid);
}

void start_program_nowait(const std::string &path) {
  const std::string home = home_dir();
  os::SpawnOptions opts;
  opts.cwd = home;
  opts.stdout_fd = 1;
  opts.stderr_fd = 1;
  pid_t pid = os::spawn({home + path}, opts);
  if (pid < 0) {
    char text[512];
    std::snprintf(text, sizeof text, "Unable to create %s process", path.c_str());
    kqu_report_error("kqsetup", __LINE__, text);
    return;
  }
  std::thread([pid] { os::wait_child(pid); }).detach(); // reaped when it ends
}

} // namespace velmora

using namespace velmora;

extern "C" KQ_EXPORT int kq_service_init(int service_pid, uint32_t routine) {
  AttachState &g = attach_state();
  if (g.main_id < 0 || !DBshmseg) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 28);
    return 0;
  }
  unsigned char *base = DBshmseg;
  ms_set_word(base, MS_SERVICE_PID, static_cast<uint32_t>(service_pid));
  ms_set_word(base, MS_SERVICE_ROUTINE, routine);

  kqconfig_rec rec;
  rec = *velmora::ms_config(base);
  const std::string home = home_dir();
  DBshm_layout(base, DBshm_calcsize(rec), &rec, home.c_str(), 1);

  const std::string bin = home + "/bin/";
  const std::string boot = bin + "kqbootd";
  run_daemon_and_wait({boot, bin + "kqlogd"});
  if (velmora::hooks::run(velmora::hooks::Step::LockDaemonWanted) != 0)
    run_daemon_and_wait({boot, bin + "kqdlockd", "-c"});
  if (rec.w[KQC_QDRMODE]) {
    run_daemon_and_wait({boot, bin + "kqdrlogd", "-startup"});
    run_daemon_and_wait({boot, bin + "kqdrrepd", "-startup"});
  }
  start_program_nowait("/bin/load_shm_cat");
  if (rec.w[KQC_NLSMODE]) velmora::hooks::run(velmora::hooks::Step::ServiceNls);
  return 1;
}

extern "C" KQ_EXPORT int kq_service_request(int code) {
  AttachState &g = attach_state();
  int *held;
  uint32_t key;
  switch (code) {
  case 1:
  case 2:
    held = &g.cat_id;
    key = CATSEG_KEY;
    break;
  case 3:
  case 4:
    held = &g.nls_id;
    key = NLSSEG_KEY;
    break;
  default:
    dbs_event(__LINE__, KQU_EVENT_ERROR, 31, code);
    return 0;
  }
  if (*held >= 0) release_held(held);
  if (code == 2 || code == 4) return 1;
  int created = 0;
  int id = kqu_shm_get(key, 0, 1, &created);
  if (id < 0) {
    dbs_event(__LINE__, KQU_EVENT_ERROR, 30, key, std::strerror(errno));
    return 0;
  }
  *held = id;
  return 1;
}

extern "C" KQ_EXPORT void kq_service_fin(void) {
  AttachState &g = attach_state();
  if (g.main_id >= 0 && DBshmseg) {
    unsigned char *base = DBshmseg;
    ms_set_word(base, MS_SERVICE_PID, 0);
    ms_set_word(base, MS_SERVICE_ROUTINE, 0);
    ms_set_word(base, MS_CATALOGUE_EXPECTED, 0);
    if (ms_word(base, MS_LOG_PID)) ms_set_word(base, MS_LOG_STOP, MS_LOG_STOP_REQUEST);
    if (ms_word(base, MS_QDRLOG_PID)) ms_set_word(base, MS_QDRLOG_STOP, 1);
    if (ms_word(base, MS_QDRREP_PID)) ms_set_word(base, MS_QDRREP_STOP, 1);
    if (ms_word(base, MS_LOCKD_RUNNING)) {
      const std::string home = home_dir();
      os::SpawnOptions opts;
      opts.cwd = home;
      pid_t pid = os::spawn({home + "/bin/kqdlockd", "-stop"}, opts);
      if (pid < 0)
        kqu_report_error("kqsetup", __LINE__, "Unable to create daemon process.");
      else
        os::wait_child(pid);
    }
  }
  release_held(&g.cat_id);
  release_held(&g.nls_id);
}
