// The transaction cache's read and the log daemon's readiness until
// transactions and the log daemon exist: no transaction caches a record,
// and logging is always ready.
#include "velmora/file_services.h"

extern "C" {

KQ_EXPORT STR TXread(struct fdesc *, int, const unsigned char *, int *, int, int *served, int) {
  if (served != nullptr) *served = 0;
  return STR{0, nullptr};
}

KQ_EXPORT int LG_daemon_ok(void) {
  return 0;
}
}
