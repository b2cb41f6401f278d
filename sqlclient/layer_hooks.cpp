// The SQL client's hooks in the layers below it: the transactions ask it
// whether the active transaction has a remote server or an ODBC data source
// taking part; the run machine reaches the BASIC SQL client functions, the
// end of a level's bindings, DIM's bound-variable test and the copy of a
// handle value through it, the statement layer a CALL's own statement
// handle (its mark, its result); the release of a handle value by the value
// routines goes to its holder release.
#include "call_cursors.h"
#include "client_records.h"
#include "velmora/sql_client_hooks.h"
#include "velmora/tx.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_sqlclient = 0;
}

namespace velmora::sqlclient {
void run_sql_opcode(uint16_t opword);
void install_level_hooks(hooks::SqlClientRoutines &r);
} // namespace velmora::sqlclient

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::set_tx_external_probe(velmora::sqlclient::external_transaction_in_use);
  velmora::hooks::SqlClientRoutines r;
  r.opcode = velmora::sqlclient::run_sql_opcode;
  velmora::sqlclient::install_level_hooks(r);
  r.call_mark = velmora::sqlclient::call_mark;
  r.call_result = velmora::sqlclient::call_result;
  velmora::hooks::install(r);
  hook_sqlvalue_free = KQSQLReleaseHook;
  hook_sqlvalue_clear = KQSQLMarkUnassigned;
  return true;
}();

} // namespace
