// The XML layer's hooks: the query XML output installed for the statement
// driver and the report writer (include/velmora/query_xml_hooks.h).
#include "velmora/query_xml_hooks.h"

namespace velmora::xml {
hooks::QueryXml query_xml_routines();
}

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_xml = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::xml::query_xml_routines());
  return true;
}();

} // namespace
