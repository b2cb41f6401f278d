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
    if (*ntiflags & bit) {
      *ntiflags &= ~bit;
      velmora::kill(static_cast<int>(getpid()), b + 1);
    }
  }
}
