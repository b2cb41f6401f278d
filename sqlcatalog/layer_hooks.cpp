// What the SQL catalog installs in the layers below it at load: the end of
// an outermost transaction frees the trigger states and call frames of its
// integrity context (include/velmora/integrity_context.h); the run machine's
// unloading of a program still in use first takes it from the trigger
// states that hold it (include/velmora/basic.h); the file layer's row
// integrity observer (include/velmora/file_observers.h): the row triggers
// and referential checks of a write or delete, and a table's information
// and privileges at its opening; the SQL authorization id a logon sets.
#include "velmora/layer_hooks.h"
#include "velmora/basic.h"
#include "velmora/dbwrite.h"
#include "velmora/file_observers.h"
#include "velmora/integrity_context.h"
#include "velmora/row_integrity.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"

extern "C" void VAdadudu_daduvurovod(fdesc *fd, int mode);

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_sqlcatalog = 0;
}

namespace velmora::sqlcatalog {
void install_trigger_context_end();
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::sqlcatalog::install_trigger_context_end();
  velmora::hooks::install_program_release(DBtrigger_prog_release);
  velmora::observers::RowIntegrity rows;
  rows.write_with_triggers = DBcheck_write_integrity;
  rows.delete_with_triggers = DBcheck_delete_integrity;
  rows.check_refer = DBcheck_refer;
  rows.check_referenced = DBcheck_referenced;
  rows.release_locks = DBrelease_ri_locks;
  rows.open_info = DBopen_sqlinfo;
  rows.free_info = DBfree_sqlinfo;
  rows.open_with_access = DBopen_acl;
  rows.release_triggers = VAdadudu_daduvurovod;
  velmora::observers::install(rows);
  velmora::hooks::install_authorization_id(DBset_auth_id);
  return true;
}();

} // namespace
