// Placeholders of the group scan that process shutdown ends: no group scan
// is ever active. Weak so that the group-scan layer's own definitions take
// their place.
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) uint32_t SHd_global[8] = {};

KQ_EXPORT __attribute__((weak)) void DBgrpscan(int code, void *scan) {
  (void)code;
  (void)scan;
}
}
