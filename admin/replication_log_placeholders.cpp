// Replication records of writes and deletes, until replication exists:
// nothing is sent (0). Listed in docs/placeholders.md.
#include "velmora/dbwrite.h"

extern "C" {
KQ_EXPORT int QDRlog_write(uint32_t, uint32_t, int, int, STR, STR) {
  return 0;
}
KQ_EXPORT int QDRlog_delete(uint32_t, uint32_t, int, int, STR) {
  return 0;
}
}
