// What warm start installs in the file layer below it: the structure change
// a crash-test stop left half made, handed over for inspection
// (include/velmora/file_observers.h).
#include "velmora/file_observers.h"
#include "velmora/overflow.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_recovery = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::observers::install(velmora::observers::WarmStart{static_cast<int (*)(fdesc *, STR)>(TXwarm)});
  return true;
}();

} // namespace
