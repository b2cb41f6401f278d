// Placeholder of the task locks (plock, punlock) until they are kept under
// their semaphores: the locks this process holds are recorded in the
// process, and its user number is written into the shared owner table so
// that listings show the holder, but no other process waits for them or
// is refused. The number and mode checks are the real ones.
#include "velmora/errors.h"
#include "velmora/export.h"
#include "velmora/kqlock.h"
#include "velmora/session.h"

#include <unistd.h>

#include <bitset>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxLocks = 256;
std::bitset<kMaxLocks> g_held;

// Records the owner entry of a task lock (0: free) in the shared table.
void set_owner(int lock, bool held) {
  if (_Lattptr == nullptr) return;
  const int16_t v = held ? static_cast<int16_t>(pid_to_signature(static_cast<int>(::getpid()))) : 0;
  std::memcpy(_Lattptr + 2 * lock, &v, 2);
}

} // namespace

extern "C" KQ_EXPORT __attribute__((weak)) int plock(int lock, int mode) {
  if (lock < 0 || lock >= _PSEMNUM || lock >= kMaxLocks) {
    warning(KQMSG_LOCK_NUMBER, std::to_string(lock).c_str());
    return -1;
  }
  switch (mode) {
  case 1:
  case 2:
    g_held.set(static_cast<size_t>(lock));
    set_owner(lock, true);
    return 0;
  case 0:
    if (!g_held.test(static_cast<size_t>(lock))) {
      warning(KQMSG_LOCK_NOT_HOLDER, std::to_string(lock).c_str());
      return -1;
    }
    g_held.reset(static_cast<size_t>(lock));
    set_owner(lock, false);
    return 0;
  default:
    warning(KQMSG_LOCK_MODE, std::to_string(mode).c_str());
    return -1;
  }
}

extern "C" KQ_EXPORT __attribute__((weak)) int punlock(void) {
  for (int lock = 0; lock < kMaxLocks; ++lock)
    if (g_held.test(static_cast<size_t>(lock))) {
      g_held.reset(static_cast<size_t>(lock));
      if (lock < _PSEMNUM) set_owner(lock, false);
    }
  return 0;
}
