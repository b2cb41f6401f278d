// Binding the XML document library: opened once per process, each routine
// found by name; a routine it lacks is logged and left null.
#include "xml_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "velmora/protolog.h"

namespace velmora::xml {
namespace {

constexpr const char *kLibrary = "libxmldom.so";

template <typename F> bool bind(void *library, const char *name, F *slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  if (*slot == nullptr) U_logmsg(0, 2, "Unable to find function %s() in the XML library\n", name);
  return *slot != nullptr;
}

XmlLibrary load() {
  XmlLibrary lib;
  const char *env = std::getenv("VELMORA_XMLDOM_LIBRARY");
  const char *file = env != nullptr && *env != 0 ? env : kLibrary;
  void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *why = dlerror();
    U_logmsg(0, 2, "Unable to load %s: %s\n", file, why != nullptr ? why : "");
    return lib;
  }
  bool ok = bind(h, "U_XMLPutErrMsgVar", &lib.put_error);
  ok = bind(h, "U_XMLResetErrMsg", &lib.reset_errors) && ok;
  ok = bind(h, "U_XMLGetErrMsg", &lib.error_text) && ok;
  ok = bind(h, "Q7_XMLInitial", &lib.initial) && ok;
  ok = bind(h, "Q7_XDOMOpen", &lib.dom_open) && ok;
  ok = bind(h, "Q7_XDOMClose", &lib.dom_close) && ok;
  ok = bind(h, "Q7_XMAPOpen", &lib.map_open) && ok;
  ok = bind(h, "Q7_XMAPClose", &lib.map_close) && ok;
  ok = bind(h, "Q7_XMAPReadNext", &lib.map_read_next) && ok;
  ok = bind(h, "Q7_XMAPWriteNext", &lib.map_write_next) && ok;
  ok = bind(h, "Q7_XMAPSetOption", &lib.map_set_option) && ok;
  ok = bind(h, "Q7_XMAPGetInfo", &lib.map_get_info) && ok;
  lib.ready = ok;
  return lib;
}

} // namespace

const XmlLibrary &xml_library() {
  static const XmlLibrary lib = load();
  return lib;
}

void reset_errors() {
  const XmlLibrary &lib = xml_library();
  if (lib.reset_errors != nullptr) lib.reset_errors();
}

} // namespace velmora::xml
