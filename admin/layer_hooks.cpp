// Replication's steps of a session's start and end
// (include/velmora/layer_hooks.h), and its log of a replicated file's
// changes, which the file layer calls as an observer
// (include/velmora/file_observers.h).
#include "velmora/layer_hooks.h"
#include "velmora/dbwrite.h"
#include "velmora/file_observers.h"
#include "velmora/replication_tx.h"

extern "C" {
void QDRinit(void);
void QDRfin(void);
}

namespace velmora::admin {
void install_gci_builtins();
void install_account_register();
}

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_admin = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  using velmora::hooks::Step;
  install(Step::Replication, [](const kqconfig_rec *) { return QDRinit(), 0; });
  install(Step::ReplicationEnd, [](const kqconfig_rec *) { return QDRfin(), 0; });
  install(velmora::observers::Replication{QDRlog_write, QDRlog_delete, QDRlog_tx});
  velmora::admin::install_gci_builtins();
  velmora::admin::install_account_register();
  return true;
}();

} // namespace
