// Placeholders of the lock manager's per-process services that session
// start-up, shutdown and the fault path call: the release of
// every lock of an ending process and the release of the held-lock list
// after a fault. The lock tables keep granted locks, but nothing releases
// them on a process's behalf yet: a session that ends leaves its locks to be
// released by their own requests. All are weak so that the lock manager's
// own definitions take their place.
#include "velmora/kqstr.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void DBclrlock(int which, STR key) {
  (void)which;
  (void)key;
}
}

namespace velmora {
// Releases, newest first, every lock and latch of the held-lock list.
__attribute__((weak)) void release_held_locks() {}
} // namespace velmora
