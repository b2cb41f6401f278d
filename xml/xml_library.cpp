// Binding the XML document library: opened once per process, each routine
// found by name; a routine it lacks is logged and left null.
#include "xml_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "velmora/protolog.h"

namespace velmora::xml {
namespace {

// Opens the XML library with dlopen, looks its routines up with dlsym and keeps the pointers in
// one table for the whole process. The first call of xml_library runs load, and later calls return
// the same table, even after a failed load. The three wrappers at the end go through that table
// and test their pointer first, so a missing routine makes them do nothing or return 0.
constexpr const char *kLibrary = "libxmldom.so";

template <typename F> bool bind(void *library, const char *name, F *slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  // A miss is not fatal: the slot stays null, so a caller must test the pointer it wants to use.
  if (*slot == nullptr) U_logmsg(0, 2, "Unable to find function %s() in the XML library\n", name);
  return *slot != nullptr;
}

XmlLibrary load() {
  XmlLibrary lib;
  const char *env = std::getenv("VELMORA_XMLDOM_LIBRARY");
  // A variable that is set but empty counts as unset.
  const char *file = env != nullptr && *env != 0 ? env : kLibrary;
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. The handle is not
  // closed, since the pointers in the table need the library to stay mapped.
  void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *why = dlerror();
    U_logmsg(0, 2, "Unable to load %s: %s\n", file, why != nullptr ? why : "");
    return lib;
  }
  bool ok = bind(h, "U_XMLPutErrMsgVar", &lib.put_error);
  // bind stands before "&& ok" so that it runs even after an earlier miss; the other way round,
  // one missing routine would leave all later slots null.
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
  ok = bind(h, "U_XMLGetErrCode", &lib.error_code) && ok;
  ok = bind(h, "U_XMLGetDOMStatus", &lib.dom_status) && ok;
  ok = bind(h, "Q7_XDOMCreateRoot", &lib.create_root) && ok;
  ok = bind(h, "Q7_XDOMWrite", &lib.write) && ok;
  ok = bind(h, "Q7_XDOMCloseHandle", &lib.close_handle) && ok;
  ok = bind(h, "Q7_XDOMIsDoc", &lib.is_doc) && ok;
  ok = bind(h, "Q7_XDOMGetOwnerDocument", &lib.owner_document) && ok;
  ok = bind(h, "Q7_XDOMCreateNode", &lib.create_node) && ok;
  ok = bind(h, "Q7_XDOMClone", &lib.clone) && ok;
  ok = bind(h, "Q7_XDOMImportNode", &lib.import_node) && ok;
  ok = bind(h, "Q7_XDOMAppend", &lib.append) && ok;
  ok = bind(h, "Q7_XDOMInsert", &lib.insert) && ok;
  ok = bind(h, "Q7_XDOMAddChild", &lib.add_child) && ok;
  ok = bind(h, "Q7_XDOMReplace", &lib.replace) && ok;
  ok = bind(h, "Q7_XDOMRemove", &lib.remove) && ok;
  ok = bind(h, "Q7_XDOMGetNodeName", &lib.node_name) && ok;
  ok = bind(h, "Q7_XDOMGetNodeValue", &lib.node_value) && ok;
  ok = bind(h, "Q7_XDOMGetNodeType", &lib.node_type) && ok;
  ok = bind(h, "Q7_XDOMGetAttribute", &lib.attribute) && ok;
  ok = bind(h, "Q7_XDOMSetNodeValue", &lib.set_node_value) && ok;
  ok = bind(h, "Q7_XDOMSetUserData", &lib.set_user_data) && ok;
  ok = bind(h, "Q7_XDOMGetUserData", &lib.user_data) && ok;
  ok = bind(h, "Q7_XDOMLocateNode", &lib.locate_node) && ok;
  ok = bind(h, "Q7_XDOMLocate", &lib.locate) && ok;
  ok = bind(h, "Q7_XDOMEvaluate", &lib.evaluate) && ok;
  ok = bind(h, "Q7_XDOMTransform", &lib.transform) && ok;
  ok = bind(h, "Q7_XDOMValidate", &lib.validate) && ok;
  ok = bind(h, "Q7_XMAPToDOM", &lib.map_to_dom) && ok;
  // One miss makes this false, though the routines that were found can still be called.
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

void put_error(int code, const char *text) {
  const XmlLibrary &lib = xml_library();
  // Null becomes an empty text because the pointer is passed on as a variable argument for a "%s".
  if (lib.put_error != nullptr) lib.put_error(code, text != nullptr ? text : "");
}

int dom_status() {
  const XmlLibrary &lib = xml_library();
  return lib.dom_status != nullptr ? lib.dom_status() : 0;
}

} // namespace velmora::xml
