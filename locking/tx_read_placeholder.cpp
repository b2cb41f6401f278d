// The transaction cache's read and the transaction layer's logged-
// transaction test until transactions exist: no transaction caches a
// record, and no transaction is logged.
#include "velmora/file_services.h"
#include "velmora/lglog.h"

extern "C" {

KQ_EXPORT STR TXread(struct fdesc *, int, const unsigned char *, int *, int, int *served, int) {
  if (served != nullptr) *served = 0;
  return STR{0, nullptr};
}
}

namespace velmora::lg {
int32_t logged_transaction() {
  return 0;
}
} // namespace velmora::lg
