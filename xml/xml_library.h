// The XML document library as the engine reaches it: libxmldom.so (or the
// file VELMORA_XMLDOM_LIBRARY names), opened on first use and its routines
// found by name. When the library cannot be loaded the error store calls do
// nothing and the callers go on without it.
#pragma once

#include "velmora/xmldom.h"

namespace velmora::xml {

struct XmlLibrary {
  int (*put_error)(int code, ...) = nullptr; // U_XMLPutErrMsgVar
  void (*reset_errors)() = nullptr;          // U_XMLResetErrMsg
  const char *(*error_text)() = nullptr;     // U_XMLGetErrMsg
  decltype(&Q7_XMLInitial) initial = nullptr;
  decltype(&Q7_XDOMOpen) dom_open = nullptr;
  decltype(&Q7_XDOMClose) dom_close = nullptr;
  decltype(&Q7_XMAPOpen) map_open = nullptr;
  decltype(&Q7_XMAPClose) map_close = nullptr;
  decltype(&Q7_XMAPReadNext) map_read_next = nullptr;
  decltype(&Q7_XMAPWriteNext) map_write_next = nullptr;
  decltype(&Q7_XMAPSetOption) map_set_option = nullptr;
  decltype(&Q7_XMAPGetInfo) map_get_info = nullptr;
  // The document and node routines the engine's wrappers call.
  int (*error_code)() = nullptr;             // U_XMLGetErrCode
  int (*dom_status)() = nullptr;             // U_XMLGetDOMStatus
  decltype(&Q7_XDOMCreateRoot) create_root = nullptr;
  decltype(&Q7_XDOMWrite) write = nullptr;
  decltype(&Q7_XDOMCloseHandle) close_handle = nullptr;
  decltype(&Q7_XDOMIsDoc) is_doc = nullptr;
  decltype(&Q7_XDOMGetOwnerDocument) owner_document = nullptr;
  decltype(&Q7_XDOMCreateNode) create_node = nullptr;
  decltype(&Q7_XDOMClone) clone = nullptr;
  decltype(&Q7_XDOMImportNode) import_node = nullptr;
  decltype(&Q7_XDOMAppend) append = nullptr;
  decltype(&Q7_XDOMInsert) insert = nullptr;
  decltype(&Q7_XDOMAddChild) add_child = nullptr;
  decltype(&Q7_XDOMReplace) replace = nullptr;
  decltype(&Q7_XDOMRemove) remove = nullptr;
  decltype(&Q7_XDOMGetNodeName) node_name = nullptr;
  decltype(&Q7_XDOMGetNodeValue) node_value = nullptr;
  decltype(&Q7_XDOMGetNodeType) node_type = nullptr;
  decltype(&Q7_XDOMGetAttribute) attribute = nullptr;
  decltype(&Q7_XDOMSetNodeValue) set_node_value = nullptr;
  decltype(&Q7_XDOMSetUserData) set_user_data = nullptr;
  decltype(&Q7_XDOMGetUserData) user_data = nullptr;
  decltype(&Q7_XDOMLocateNode) locate_node = nullptr;
  decltype(&Q7_XDOMLocate) locate = nullptr;
  decltype(&Q7_XDOMEvaluate) evaluate = nullptr;
  decltype(&Q7_XDOMTransform) transform = nullptr;
  decltype(&Q7_XDOMValidate) validate = nullptr;
  decltype(&Q7_XMAPToDOM) map_to_dom = nullptr;
  bool ready = false;
};

const XmlLibrary &xml_library();

// Empties the library's error store.
void reset_errors();
// Records an error of the engine's own in the library's store (nothing
// without the library); text fills the message's one "%s".
void put_error(int code, const char *text = nullptr);
// The library's DOM status after a call (0 without the library).
int dom_status();

} // namespace velmora::xml
