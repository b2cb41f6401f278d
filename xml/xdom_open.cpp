// Document sources: a document parsed from a file (looked up in the
// account's "&XML&" first, then as a path of the system) or from its text,
// wrapped in a new handle; the handle's library object closed; the check
// that a file can be read before the library is given it.
#include <cerrno>
#include <cstring>
#include <string>

#include "velmora/kqpaths.h"
#include "velmora/netfile.h"
#include "velmora/xmlengine.h"
#include "velmora/xmlhandles.h"
#include "xml_library.h"

namespace {

constexpr int kErrNoFile = 5;
constexpr int kErrReadDenied = 6;
constexpr int kErrNotRegular = 7;
constexpr uint16_t kTypeBits = 0xF000;
constexpr uint16_t kRegularFile = 0x8000;
constexpr int kReadAccess = 4;

void put_error(int code, const char *text) {
  const auto &lib = velmora::xml::xml_library();
  if (lib.put_error != nullptr) lib.put_error(code, text);
}

// The look-up rule: "&XML&"'s record of that name when it has one, else
// the name as given.
std::string look_up(const std::string &name) {
  char *dir = U_xml_xmldir_path(name.c_str(), 1);
  if (dir == nullptr) return name;
  std::string path = std::string(dir) + "/" + name;
  KQfree(dir);
  return path;
}

} // namespace

extern "C" {

KQ_EXPORT int U_xml_check_file(const char *path) {
  kq_stat_rec st{};
  if (netkq_stat(path, &st) != 0) {
    put_error(kErrNoFile, path);
    return -1;
  }
  if ((st.st_mode & kTypeBits) != kRegularFile) {
    put_error(kErrNotRegular, path);
    return -1;
  }
  if (netaccess(path, kReadAccess) != 0) {
    put_error(kErrReadDenied, path);
    return -1;
  }
  return 0;
}

KQ_EXPORT int U_xdom_open(const STR *source, int kind, XDOMHandle **out) {
  const std::string text = source != nullptr && source->data != nullptr && source->length > 0
                               ? std::string(reinterpret_cast<const char *>(source->data), source->length)
                               : std::string();
  if (U_xml_callbacks_registered() == 0) {
    U_xml_register();
    U_xml_set_registered();
  }
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  XDOMObject *object = nullptr;
  if (kind == 0) {
    const std::string path = look_up(text);
    if (U_xml_check_file(path.c_str()) != 0) return -1;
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
