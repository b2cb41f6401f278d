// Placeholder of the task locks (plock) until they are kept in shared
// memory: the locks this process holds are recorded in the process only,
// so no other process sees them or waits for them. The number and mode
// checks are the real ones.
#include "velmora/errors.h"
#include "velmora/export.h"
#include "velmora/kqlock.h"

#include <bitset>
#include <string>

namespace {

constexpr int kMsgLockNumber = 20007, kMsgNotHolder = 20193, kMsgLockMode = 20194;
constexpr int kMaxLocks = 256;
std::bitset<kMaxLocks> g_held;

} // namespace

extern "C" KQ_EXPORT __attribute__((weak)) int plock(int lock, int mode) {
  if (lock < 0 || lock >= _PSEMNUM || lock >= kMaxLocks) {
    warning(kMsgLockNumber, std::to_string(lock).c_str());
    return -1;
  }
  switch (mode) {
  case 1:
  case 2:
    g_held.set(static_cast<size_t>(lock));
    return 0;
  case 0:
    if (!g_held.test(static_cast<size_t>(lock))) {
      warning(kMsgNotHolder, std::to_string(lock).c_str());
      return -1;
    }
    g_held.reset(static_cast<size_t>(lock));
    return 0;
  default:
    warning(kMsgLockMode, std::to_string(mode).c_str());
    return -1;
  }
}
