// The library's error store for the engine's own callers
// (velmora/xmlerrors.h).
#include <string>

#include "velmora/xmlerrors.h"
#include "xml_library.h"

extern "C" {

KQ_EXPORT void U_xml_reset_errors(void) {
  velmora::xml::reset_errors();
}

KQ_EXPORT void U_xml_put_error_text(int code, const STR *text) {
  velmora::xml::reset_errors();
  const std::string t = text != nullptr && text->data != nullptr && text->length > 0
                            ? std::string(reinterpret_cast<const char *>(text->data), text->length)
                            : std::string();
  velmora::xml::put_error(code, t.c_str());
}

} // extern "C"
