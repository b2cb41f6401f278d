// The SQL client's hooks in the layers below it: the transactions ask it
// whether the active transaction has a remote server or an ODBC data source
// taking part.
#include "client_records.h"
#include "velmora/tx.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_sqlclient = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::set_tx_external_probe(velmora::sqlclient::external_transaction_in_use);
  return true;
}();

} // namespace
