// The log's steps of a session's start and end (include/velmora/layer_hooks.h):
// the log daemon's events opened at the start and closed at the end.
#include "velmora/layer_hooks.h"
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
  return true;
}();

} // namespace
