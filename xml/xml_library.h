// The XML document library as the engine reaches it: libxmldom.so (or the
// file VELMORA_XMLDOM_LIBRARY names), opened on first use and its routines
// found by name. When the library cannot be loaded the error store calls do
// nothing and the callers go on without it.
#pragma once

namespace velmora::xml {

struct XmlLibrary {
  int (*put_error)(int code, ...) = nullptr; // U_XMLPutErrMsgVar
  void (*reset_errors)() = nullptr;          // U_XMLResetErrMsg
  bool ready = false;
};

const XmlLibrary &xml_library();

// Empties the library's error store.
void reset_errors();

} // namespace velmora::xml
