// Placeholder of the signal layer: the signal-aware wait. Until the signal
// emulation exists there is no signal event to wait on besides the object,
// so this waits for the object alone.
#include "velmora/kqos.h"
#include "velmora/kqsem.h"

namespace velmora {

int kq_wait_for_object(os::NamedMutex *handle) {
  if (!handle) return static_cast<int>(os::WaitResult::Failed);
  return static_cast<int>(handle->wait(os::kInfinite));
}

} // namespace velmora
