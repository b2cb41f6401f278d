// The implicit transaction of an SQL statement: begun before the statement
// runs when its kind and the isolation level ask for one, committed or
// rolled back when it ends. Alone in its file so that a program with a
// statement transaction of its own links without it.
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/tx.h"

namespace {

// Begin mode of a statement's transaction: the statement code with the
// internal bit.
constexpr int16_t kInternalBegin = TXM_INTERNAL;

int16_t at_least_committed(int16_t level) {
  return level > ISO_READ_COMMITTED ? level : static_cast<int16_t>(ISO_READ_COMMITTED);
}

} // namespace

extern "C" {

KQ_EXPORT int DMLBeginStatementTx(queryblock *stmt) {
  stmthdr *h = stmt->header;
  h->tx_started = 0;
  const int16_t deflt = TXget_isolation_default();
  const bool update_locks = (h->flags & HDR_FOR_UPDATE_COLUMNS) != 0;
  const bool inside = TX_active != nullptr;
  int16_t level = TX_ISOLATION_DEFAULT;
  if (h->tx_kind == DML_TX_QUERY) {
    if (inside) return 0;
    if (update_locks)
      level = at_least_committed(deflt);
    else if (deflt < ISO_READ_COMMITTED)
      return 0;
  } else if (!inside && update_locks) {
    level = at_least_committed(deflt);
  }
  const int32_t r = TXbegin(static_cast<int16_t>(h->tx_kind | kInternalBegin), level);
  if (r != 0) fatal(r);
  h->tx_started = 1;
  return 0;
}

KQ_EXPORT int DMLEndStatementTx(queryblock *stmt, int commit) {
  stmthdr *h = stmt->header;
  if (!h->tx_started) return 0;
  h->tx_started = 0;
  if (TX_active == nullptr) return 0;
  return commit ? TXcommit(TX_active) : TXrollback(TX_active);
}

} // extern "C"
