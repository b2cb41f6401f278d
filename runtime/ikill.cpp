// Delivery of deferred signals: every bit set in this process's pending
// word (designated by ntiflags) is cleared and its signal raised on the own
// process through the signal emulation, lowest signal first.
#include <unistd.h>

#include "velmora/kqstr.h"

extern "C" uint32_t *ntiflags;
namespace velmora {
int kill(int pid, int sig);
}

extern "C" KQ_EXPORT void Ikill(void) {
  for (int b = 0; b < 32; ++b) {
    if (ntiflags == nullptr) return;
    uint32_t bit = 1u << b;
    // The alarm thread and other processes set bits concurrently: test and
    // clear atomically so that no signal posted meanwhile is lost.
    if (__atomic_fetch_and(ntiflags, ~bit, __ATOMIC_SEQ_CST) & bit) {
      velmora::kill(static_cast<int>(getpid()), b + 1);
    }
  }
}
