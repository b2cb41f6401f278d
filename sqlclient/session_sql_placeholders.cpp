// Placeholders of the SQL client's session set-up: registering its
// transaction roll-back and resource manager, and the in-process SQL
// connection. Until the SQL client exists there is nothing to register and
// the connection opens no handles (it reports success, the three handle
// values stay 0).
#include "velmora/export.h"

struct vdesc;

extern "C" {
KQ_EXPORT __attribute__((weak)) void KQSQLInitEnvironment(void) {}
KQ_EXPORT __attribute__((weak)) int KQSQLLocalConnect(vdesc *henv, vdesc *hdbc, vdesc *hstmt) {
  (void)henv;
  (void)hdbc;
  (void)hstmt;
  return 0;
}
}
