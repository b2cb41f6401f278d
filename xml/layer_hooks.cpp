// The XML layer's hooks: the query XML output installed for the statement
// driver and the report writer (include/velmora/query_xml_hooks.h); the
// release of the BASIC values that hold an XML document or map; the XML
// documents the file layer reads as files through a map
// (include/velmora/file_observers.h).
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/query_xml_hooks.h"
#include "velmora/runtime_hooks.h"
#include "velmora/vdesc.h"
#include "velmora/xmlengine.h"
#include "velmora/xmlhandles.h"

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
  velmora::observers::XmlDocuments documents;
  documents.open = U_xmldata_open;
  documents.close = [](void *handle) { return U_xmap_close(static_cast<XMAPObject *>(handle)); };
  documents.read_next = [](void *handle, const STR *table, STR *row) {
    return U_xmap_readnext(static_cast<XMAPObject *>(handle), table, row);
  };
  velmora::observers::install(documents);
  velmora::hooks::install_value_release(VD_XMLDOC, [](vdesc *v) { U_xdom_release(v->w0.obj, v); });
  velmora::hooks::install_value_release(VD_XMLMAP, [](vdesc *v) { U_xmap_release(v->w0.obj, v); });
  return true;
}();

} // namespace
