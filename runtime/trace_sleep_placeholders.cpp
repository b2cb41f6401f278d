// Stand-ins for the run-time library's trace ring and sleep until they are
// built: TRACEentry hands out the slots of a 100-slot ring of 100 bytes that
// is kept in memory only, and kqsleep sleeps the given seconds.
#include "velmora/export.h"

#include <unistd.h>

namespace {
char g_ring[100][100];
int g_next = 0;
} // namespace

extern "C" KQ_EXPORT char *TRACEentry(void) {
  char *slot = g_ring[g_next];
  g_next = (g_next + 1) % 100;
  slot[0] = '\0';
  return slot;
}

extern "C" KQ_EXPORT void kqsleep(int seconds) {
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}
