// What the SQL catalog installs in the layers below it at load: the end of
// an outermost transaction frees the trigger states and call frames of its
// integrity context (include/velmora/integrity_context.h); the run machine's
// unloading of a program still in use first takes it from the trigger
// states that hold it (include/velmora/basic.h).
#include "velmora/basic.h"
#include "velmora/integrity_context.h"
#include "velmora/sql_triggers.h"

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
  return true;
}();

} // namespace
