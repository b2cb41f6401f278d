// Stand-in for the run-time library's trace ring until it is built:
// TRACEentry hands out the slots of a 100-slot ring of 100 bytes that is
// kept in memory only.
#include "velmora/export.h"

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
