// The fault of a SOAP response: the body parsed by the XML document
// library, the first Fault element of the current version's envelope
// namespace located, and its code, string, detail and actor read.
//
// The library (libxmldom.so, or the file VELMORA_XMLDOM_LIBRARY names) is
// opened on first use and its routines found by name, as the engine binds
// it everywhere; its parser refuses external entities and outside DTD
// subsets, so a reply never makes the engine fetch or read anything.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "http_internal.h"
#include "velmora/protolog.h"
#include "velmora/soap_request.h"

namespace {

struct XDOMObject;

constexpr const char *kLibrary = "libxmldom.so";
constexpr unsigned char kFieldMark = 0xFE;
constexpr int kSourceText = 1; // the library's source kind: the text is the document

// The fault namespace declaration of each version.
constexpr const char *kFault11 = "xmlns:env=http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char *kFault12 = "xmlns:env=http://www.w3.org/2001/12/soap-envelope";

struct XmlLibrary {
  XDOMObject *(*open)(const char *, int) = nullptr;
  XDOMObject *(*locate)(XDOMObject *, const char *, const char *) = nullptr;
  char *(*evaluate)(XDOMObject *, const char *, const char *) = nullptr;
  int (*close)(XDOMObject *) = nullptr;
  void (*reset)() = nullptr;
  bool ready = false;
};

template <typename F> bool bind(void *library, const char *name, F *slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  if (*slot == nullptr) U_logmsg(0, 2, "Unable to find function %s() in the XML library\n", name);
  return *slot != nullptr;
}

const XmlLibrary &xml_library() {
  static XmlLibrary lib;
  if (lib.ready) return lib;
  const char *env = std::getenv("VELMORA_XMLDOM_LIBRARY");
  const char *file = env != nullptr && *env != 0 ? env : kLibrary;
  void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *why = dlerror();
    U_logmsg(0, 2, "Unable to load %s: %s\n", file, why != nullptr ? why : "");
    return lib;
  }
  lib.ready = bind(h, "Q7_XDOMOpen", &lib.open) && bind(h, "Q7_XDOMLocate", &lib.locate) &&
              bind(h, "Q7_XDOMEvaluate", &lib.evaluate) && bind(h, "Q7_XDOMClose", &lib.close) &&
              bind(h, "U_XMLResetErrMsg", &lib.reset);
  return lib;
}

// A handle of the library, closed when it goes.
class Handle {
public:
  Handle(const XmlLibrary &lib, XDOMObject *h) : lib_(lib), h_(h) {}
  ~Handle() {
    if (h_ != nullptr) lib_.close(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  XDOMObject *get() const { return h_; }

private:
  const XmlLibrary &lib_;
  XDOMObject *h_;
};

} // namespace

extern "C" {

KQ_EXPORT int getSOAPFault(STR body, STR *fault) {
  if (fault != nullptr) *fault = STR{0, nullptr};
  const XmlLibrary &lib = xml_library();
  if (!lib.ready) return SOAP_FAULT_NOT_XML;
  const std::string text(velmora::net::view_of(body));
  lib.reset();
  Handle document(lib, lib.open(text.c_str(), kSourceText));
  if (document.get() == nullptr) return SOAP_FAULT_NOT_XML;
  const char *space = velmora::net::soap_version() == SOAP_VERSION_1_2 ? kFault12 : kFault11;
  Handle node(lib, lib.locate(document.get(), "//env:Fault", space));
  if (node.get() == nullptr) return SOAP_FAULT_NONE;
  std::string out;
  bool first = true;
  for (const char *item : {"faultcode", "faultstring", "detail", "faultactor"}) {
    if (!first) out.push_back(static_cast<char>(kFieldMark));
    first = false;
    const char *value = lib.evaluate(node.get(), item, space);
    if (value != nullptr) out.append(value);
  }
  if (fault != nullptr) *fault = velmora::net::counted_copy(out);
  return 0;
}
}
