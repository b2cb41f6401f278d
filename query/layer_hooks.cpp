// The select lists' step of a session's end (include/velmora/layer_hooks.h):
// every open select list closes. Also installs the routines the catalog's
// query helpers reach in this layer.
#include "query_internal.h"
#include "velmora/layer_hooks.h"
#include "velmora/select.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_query = 0;
}

namespace {

int close_select_lists(const kqconfig_rec *) {
  for (int guard = 0; SELopenlist && guard < 100000; ++guard)
    SELclose(SELopenlist);
  return 0;
}

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::hooks::Step::SelectLists, close_select_lists);
  velmora::qcat::install_engine(velmora::query::catalog_routines());
  return true;
}();

} // namespace
