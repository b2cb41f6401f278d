// What the transactions call of units that do not exist yet
// (docs/placeholders.md): the running SQL integrity check (none runs).
#include "tx_internal.h"

namespace velmora::tx {

int running_check_level(const transaction_record *) {
  return -1;
}

} // namespace velmora::tx
