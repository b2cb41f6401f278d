// Placeholders of the per-process replication start-up and its end: until
// replication exists there are no buffers to set up or free.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void QDRinit(void) {}
KQ_EXPORT __attribute__((weak)) void QDRfin(void) {}
}
