// The lock manager's side of the active transaction. The session's
// innermost transaction (TX_active) is kept here, below the transactions
// that set it, because every latch and lock granted while it is set goes
// on its lists; the reports of granted locks are the transactions' own
// routines, installed as hooks.
#include "velmora/kqlock.h"
#include "velmora/lock_tx_reports.h"

#include "lock_tables.h"

extern "C" {
KQ_EXPORT transaction_record *TX_active = nullptr;
}

namespace velmora::lock {

namespace {
TransactionReports g_reports{};
} // namespace

void set_transaction_reports(const TransactionReports &reports) {
  g_reports = reports;
}

int report_record_lock(fdesc *file, int idlen, const unsigned char *id, int64_t group, int kind, int existing) {
  return g_reports.record_lock ? g_reports.record_lock(file, idlen, id, group, kind, existing) : 0;
}

int report_file_lock(fdesc *file, uint32_t granted, uint32_t previous) {
  return g_reports.file_lock ? g_reports.file_lock(file, granted, previous) : 0;
}

} // namespace velmora::lock
