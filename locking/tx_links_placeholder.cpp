// What the transactions call of units that do not exist yet
// (docs/placeholders.md): the index caches of transactions (none is kept) and the running SQL
// integrity check (none runs).
#include "tx_internal.h"

namespace velmora::tx {

void merge_index_caches(transaction_record *, transaction_record *) {}

void free_index_caches(transaction_record *t) {
  t->index_caches = nullptr;
}

int running_check_level(const transaction_record *) {
  return -1;
}

} // namespace velmora::tx

extern "C" int32_t TXIndexChanges(transaction_record *, fdesc *, int32_t, const unsigned char *, int32_t,
                                  const unsigned char *, int) {
  return 0;
}
