// Placeholder of the session's SQL environment set-up, until the bound
// variables and handle release exist: it registers the "ODBC_server"
// resource manager without a rollback hook (listed in docs/placeholders.md).
#include "velmora/export.h"
#include "velmora/sqlclient.h"

extern "C" {
KQ_EXPORT __attribute__((weak)) void KQSQLInitEnvironment(void) {
  KQSQLRegisterRM(nullptr);
}
}
