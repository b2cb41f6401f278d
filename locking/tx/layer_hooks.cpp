// The transactions' step of a session's end (include/velmora/layer_hooks.h):
// no transaction is left active. Also the reports the lock manager and the
// log writer below make to the active transaction, and the transaction
// cache the file layer calls as an observer (include/velmora/file_observers.h).
#include "velmora/layer_hooks.h"
#include "velmora/dbwrite.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/lglog.h"
#include "velmora/lock_tx_reports.h"
#include "velmora/tx.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_tx = 0;
}

namespace {

using velmora::hooks::Step;

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(Step::Transaction, [](const kqconfig_rec *) { return TX_active = nullptr, 0; });
  velmora::lock::set_transaction_reports({TXRecordLock, TXFileLock});
  velmora::lg::set_logged_transaction_source(velmora::lg::logged_transaction);
  velmora::observers::install(velmora::observers::TransactionCache{TXread, TXwrite, TXdelete, TXselect,
                                                                   TXbefore, TXforget_file, TXhandover_file});
  return true;
}();

} // namespace
