// What the lock manager tells the transactions: a record or file lock
// granted while a transaction is active goes on that transaction's lists.
// The transactions sit above the lock manager, so they install the two
// reports (locking/tx/layer_hooks.cpp); until then a grant reports nothing.
#pragma once

#include <cstdint>

struct fdesc;

namespace velmora::lock {

struct TransactionReports {
  int (*record_lock)(fdesc *file, int idlen, const unsigned char *id, int64_t group, int kind, int existing);
  int (*file_lock)(fdesc *file, uint32_t granted, uint32_t previous);
};

void set_transaction_reports(const TransactionReports &reports);

} // namespace velmora::lock
