// The log's steps of a session's start and end (include/velmora/layer_hooks.h):
// the log daemon's events opened at the start and closed at the end. Also
// the update log the file layer writes a logged file's changes to
// (include/velmora/file_observers.h).
#include "velmora/layer_hooks.h"
#include "velmora/file_observers.h"
#include "velmora/lglog.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_log = 0;
}

namespace {

using velmora::hooks::Step;

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  install(Step::LogEvents, [](const kqconfig_rec *) { return LG_events_init() ? 0 : 1; });
  install(Step::LogEventsEnd, [](const kqconfig_rec *) { return LG_events_fin(), 0; });
  velmora::observers::UpdateLog log;
  log.log_data = LG_log_data;
  log.last_lsn = LG_last_lsn;
  log.set_appended_lsn_sink = velmora::lg::set_appended_lsn_sink;
  log.structure_records_due = velmora::lg::structure_records_due;
  log.active_log = LG_active_log;
  log.daemon_ok = LG_daemon_ok;
  velmora::observers::install(log);
  return true;
}();

} // namespace
