// The lock manager's steps of a session's start and end
// (include/velmora/layer_hooks.h): the lock tables mapped once the main
// segment is attached, the locks given back at the end and after a fault,
// and whether the service starts the lock daemon.
#include "velmora/layer_hooks.h"
#include "velmora/kqlock.h"

namespace velmora {
void release_held_locks();
} // namespace velmora

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_lock = 0;
}

namespace {

using velmora::hooks::Step;

// The lock daemon's configuration asks for the daemon.
int lock_daemon_wanted(const kqconfig_rec *) {
  int interval = 0, resolution = 0, start = 0;
  char logpath[LK_LOGPATH_MAX];
  return LK_read_config(&interval, &resolution, &start, logpath) == 0 && start ? 1 : 0;
}

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  install(Step::LockTables, [](const kqconfig_rec *) { return DBshm_map(), 0; });
  install(Step::GroupLocks, [](const kqconfig_rec *) { return DBclrlock(nullptr, 0, nullptr), 0; });
  install(Step::HeldLocks, [](const kqconfig_rec *) { return velmora::release_held_locks(), 0; });
  install(Step::LockDaemonWanted, lock_daemon_wanted);
  return true;
}();

} // namespace
