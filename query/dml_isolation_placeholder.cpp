// The least forms of the statement's own transaction and of the key probe,
// until the isolation locking of SQL rows is built: a data-changing
// statement begins a transaction of its own at no level of its own (its
// changes reach the file when it commits), and a key is present when a
// plain read finds it (the transaction cache first). docs/placeholders.md
// says what each still lacks.
#include "velmora/dbread.h"
#include "velmora/dml_isolation.h"
#include "velmora/kqstr.h"
#include "velmora/tx.h"

namespace {
constexpr int16_t kNoLevelGiven = 42;
constexpr int16_t kStatementMode = 0x400;
} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) int DMLBeginStatementTx(queryblock *stmt) {
  stmthdr *h = stmt->header;
  h->tx_started = 0;
  if (h->tx_kind == 0 || h->tx_kind == DML_TX_QUERY) return 0;
  if (TXbegin(static_cast<int16_t>(h->tx_kind | kStatementMode), kNoLevelGiven) != 0 || TX_active == nullptr)
    return -1;
  h->tx_started = 1;
  return 0;
}

KQ_EXPORT __attribute__((weak)) int DMLEndStatementTx(queryblock *stmt, int commit) {
  stmthdr *h = stmt->header;
  if (!h->tx_started) return 0;
  h->tx_started = 0;
  if (TX_active == nullptr) return 0;
  return commit ? TXcommit(TX_active) : TXrollback(TX_active);
}

KQ_EXPORT __attribute__((weak)) int DMLProbeRow(queryblock *, tableref *table, STR key) {
  int status = 0;
  STR rec = DBread(table->fd, key, &status);
  if (rec.data != nullptr) KQfree(rec.data);
  return (status & 1) ? 0 : -2;
}

} // extern "C"
