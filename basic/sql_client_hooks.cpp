// The run machine's side of its road to the SQL client (the routines the
// client installs, velmora/sql_client_hooks.h): the handler of the SQL
// client opcodes' routine, the end of a level's bindings and the installer.
#include "machine_internal.h"
#include "velmora/sql_client_hooks.h"

namespace velmora::hooks {

namespace {
SqlClientRoutines &routines() {
  static SqlClientRoutines r;
  return r;
}
} // namespace

void install(const SqlClientRoutines &r) {
  routines() = r;
}

const SqlClientRoutines &sql_client() {
  return routines();
}

} // namespace velmora::hooks

namespace velmora::basic {

void end_level_bindings(domain_rec &ending, domain_rec *caller, progdesc *program, uint32_t temps,
                        bool program_idle) {
  const auto &r = hooks::sql_client();
  if (r.level_end == nullptr || (ending.sql_columns == nullptr && ending.sql_params == nullptr)) return;
  hooks::VarRange own[2];
  std::size_t n = 0;
  if (ending.temps != nullptr && temps > 0) own[n++] = {ending.temps, ending.temps + temps - 1};
  if (program_idle && program != nullptr && program->locals && program->header.nlocals > 0)
    own[n++] = {program->locals.get(), program->locals.get() + program->header.nlocals - 1};
  r.level_end(&ending.sql_columns, &ending.sql_params, caller ? &caller->sql_columns : nullptr,
              caller ? &caller->sql_params : nullptr, std::span<const hooks::VarRange>(own, n));
}

} // namespace velmora::basic
