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
#include "velmora/kqmsg.h"
#include "velmora/protolog.h"
#include "velmora/soap_request.h"

namespace {

struct XDOMObject;

constexpr const char *kLibrary = "libxmldom.so";
constexpr const char *kLibraryVariable = "VELMORA_XMLDOM_LIBRARY";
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

// Without the library every fault reads as "not XML"; the error log says
// why, once a process: the file tried, the variable that names it, the
// reason (without the file's name a loader's text starts with, so that the
// line fits the log's slot).
void report_unavailable(const char *file, std::string why) {
  static bool logged = false;
  if (logged) return;
  logged = true;
  const std::string lead = std::string(file) + ": ";
  if (why.compare(0, lead.size(), lead) == 0) why.erase(0, lead.size());
  errlog_printf("getSOAPFault: cannot load the XML library %N (named by %N): %N\n", file, kLibraryVariable,
                why.c_str());
}

template <typename F> bool bind(void *library, const char *name, F *slot, std::string &missing) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  if (*slot == nullptr) {
    U_logmsg(0, 2, "Unable to find function %s() in the XML library\n", name);
    missing = std::string("it has no routine ") + name;
  }
  return *slot != nullptr;
}

const XmlLibrary &xml_library() {
  static XmlLibrary lib;
  if (lib.ready) return lib;
  const char *env = std::getenv(kLibraryVariable);
  const char *file = env != nullptr && *env != 0 ? env : kLibrary;
  void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *why = dlerror();
    U_logmsg(0, 2, "Unable to load %s: %s\n", file, why != nullptr ? why : "");
    report_unavailable(file, why != nullptr ? why : "");
    return lib;
  }
  std::string missing;
  lib.ready = bind(h, "Q7_XDOMOpen", &lib.open, missing) && bind(h, "Q7_XDOMLocate", &lib.locate, missing) &&
              bind(h, "Q7_XDOMEvaluate", &lib.evaluate, missing) && bind(h, "Q7_XDOMClose", &lib.close, missing) &&
              bind(h, "U_XMLResetErrMsg", &lib.reset, missing);
  if (!lib.ready) report_unavailable(file, missing);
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
