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
  bool ready = false;
};

const XmlLibrary &xml_library();

// Empties the library's error store.
void reset_errors();

} // namespace velmora::xml
