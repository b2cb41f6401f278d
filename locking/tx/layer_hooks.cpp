// The transactions' step of a session's end (include/velmora/layer_hooks.h):
// no transaction is left active.
#include "velmora/kqlock.h"
#include "velmora/layer_hooks.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_tx = 0;
}

namespace {

using velmora::hooks::Step;

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(Step::Transaction, [](const kqconfig_rec *) { return TX_active = nullptr, 0; });
  return true;
}();

} // namespace
