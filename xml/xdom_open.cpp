// Document sources: a document parsed from a file (looked up in the
// account's "&XML&" first, then as a path of the system) or from its text,
// wrapped in a new handle; the handle's library object closed.
#include <string>

#include "velmora/xmlengine.h"
#include "velmora/xmlhandles.h"
#include "xml_library.h"
#include "xml_paths.h"

extern "C" {

KQ_EXPORT int U_xdom_open(const STR *source, int kind, XDOMHandle **out) {
  const std::string text =
      source != nullptr ? velmora::xml::text_of(source->data, source->length) : std::string();
  if (U_xml_callbacks_registered() == 0) {
    U_xml_register();
    U_xml_set_registered();
  }
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  XDOMObject *object = nullptr;
  if (kind == 0) {
    const std::string path = velmora::xml::look_up_name(text);
    if (velmora::xml::check_file(path) != 0) return -1;
    if (lib.dom_open != nullptr) object = lib.dom_open(path.c_str(), 0);
  } else if (lib.dom_open != nullptr) {
    object = lib.dom_open(text.c_str(), kind);
  }
  if (object == nullptr) {
    *out = nullptr;
    return -1;
  }
  auto *h = static_cast<XDOMHandle *>(KQcalloc(1, sizeof(XDOMHandle)));
  if (h == nullptr) {
    lib.dom_close(object);
    *out = nullptr;
    return -1;
  }
  h->object = object;
  *out = h;
  return 0;
}

KQ_EXPORT int U_xdom_close_object(XDOMHandle *handle) {
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  if (handle != nullptr && handle->object != nullptr && lib.dom_close != nullptr) lib.dom_close(handle->object);
  if (handle != nullptr) handle->object = nullptr;
  return 0;
}

} // extern "C"
