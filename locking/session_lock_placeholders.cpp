// Placeholders of the lock manager's per-process services that session
// start-up and shutdown call: the log events. They are weak so that the log
// layer's own definitions take their place.
#include "velmora/kqstr.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) int LG_events_init(void) {
  return 1;
}
KQ_EXPORT __attribute__((weak)) void LG_events_fin(void) {}
}
