// The per-process segment's base until the session start-up maps the real
// segment: a zero-filled block private to the process, with the effective
// user id in its place as the segment's creator would store it.
#include "velmora/ppseg.h"

#include <unistd.h>

namespace {
alignas(8) unsigned char g_local_segment[PPS_SIZE];

unsigned char *local_segment() {
  uint32_t euid = static_cast<uint32_t>(geteuid());
  memcpy(g_local_segment + PPS_EFFECTIVE_USER, &euid, 4);
  return g_local_segment;
}
} // namespace

extern "C" {
KQ_EXPORT unsigned char *Pshmseg = local_segment();
}
