// Placeholders of the lock manager's per-process services that session
// start-up and shutdown call: the log events, the release of every lock of
// the process, the release of the held-lock list after a fault, and the
// process's view of the lock tables. Until the lock manager keeps locks
// (every request is granted at once) there is nothing to release. All are
// weak so that the lock manager's own definitions take their place.
#include "velmora/kqstr.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) int LG_events_init(void) {
  return 1;
}
KQ_EXPORT __attribute__((weak)) void LG_events_fin(void) {}
KQ_EXPORT __attribute__((weak)) void DBclrlock(int which, STR key) {
  (void)which;
  (void)key;
}
KQ_EXPORT __attribute__((weak)) void DBshm_map(void) {}
}

namespace velmora {
// Releases, newest first, every lock and latch of the held-lock list.
__attribute__((weak)) void release_held_locks() {}
} // namespace velmora
