// The network services' step of a session's end
// (include/velmora/layer_hooks.h): every remote connection closes.
#include "velmora/layer_hooks.h"

extern "C" void kqn_close_all(void);

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_netservices = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::hooks::Step::Connections,
                          [](const kqconfig_rec *) { return kqn_close_all(), 0; });
  return true;
}();

} // namespace
