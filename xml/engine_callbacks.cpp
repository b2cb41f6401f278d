// The engine's six services to the XML document library: a file's
// dictionary opened, an item of it read (position, conversion code and
// whether it is multivalued), the dictionary closed, a value converted
// (piece by piece when it holds value or subvalue marks), an element of a
// record located, and the option record. They are handed over once per
// session, before the first document or map is opened.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/numbers.h"
#include "velmora/xmlengine.h"
#include "velmora/xmloptions.h"
#include "xml_library.h"

namespace {

constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;
constexpr unsigned char kSubvalueMark = 0xFC;
constexpr int kItemMissing = -2;
constexpr int kComputedPosition = -1;

// Per-session scratch the callbacks return texts in; each stays valid
// until the next call of the same callback.
struct CallbackState {
  int registered = 0;
  std::string conversion; // the dictionary item's conversion code
  std::string converted;  // the last conversion result
};

CallbackState &state() {
  static CallbackState s;
  return s;
}

STR view_of(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Field n (from 1) of a record, empty when it has fewer.
std::string_view field_of(std::string_view rec, int n) {
  for (int i = 1; i < n; ++i) {
    const std::size_t fm = rec.find(static_cast<char>(kFieldMark));
    if (fm == std::string_view::npos) return {};
    rec.remove_prefix(fm + 1);
  }
  return rec.substr(0, rec.find(static_cast<char>(kFieldMark)));
}

// The part of text up to the n-th (from 1) separator-delimited piece.
std::string_view piece(std::string_view text, unsigned char separator, int n) {
  for (int i = 1; i < n; ++i) {
    const std::size_t at = text.find(static_cast<char>(separator));
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + 1);
  }
  return text.substr(0, text.find(static_cast<char>(separator)));
}

// One conversion of the conversion layer; false when its status is not 0.
bool convert_one(std::string_view value, std::string_view code, int direction, std::string *out) {
  std::string v(value); // the layer may scan its input in place
  std::string c(code);
  int32_t status = 0;
  const STR r = direction == 0 ? oconv(view_of(v), view_of(c), &status) : kq_iconv(view_of(v), view_of(c), &status);
  if (status != 0) return false;
  out->assign(reinterpret_cast<const char *>(r.data), r.data != nullptr && r.length > 0 ? r.length : 0);
  return true;
}

std::size_t count(std::string_view s, unsigned char c) {
  std::size_t n = 0;
  for (const char ch : s)
    if (static_cast<unsigned char>(ch) == c) ++n;
  return n;
}

} // namespace

extern "C" {

KQ_EXPORT void *U_xml_cb_opendict(const char *file) {
  if (file == nullptr || !VOC.fd_isopen) return nullptr;
  int keyword = 0;
  char *path = DBkeyfile(&VOC, 4, "DICT", static_cast<int>(std::strlen(file)), file, &keyword);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) return nullptr;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  int status = 0;
  if (fd == nullptr || DBopen(fd, path, &status, 0) != 1) {
    KQfree(path);
    KQfree(fd);
    return nullptr;
  }
  return fd;
}

KQ_EXPORT int U_xml_cb_readdict(void *dict, const char *column, int *multivalued, char **conversion,
                                int *conversionLength) {
  auto *fd = static_cast<fdesc *>(dict);
  std::string id = column != nullptr ? column : "";
  int status = 0;
  const STR rec = DBread(fd, view_of(id), &status);
  std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(
      rec.length > 0 ? rec.data : nullptr, [](unsigned char *p) { KQfree(p); });
  if ((status & 1) != 0) {
    if (conversionLength != nullptr) *conversionLength = 0;
    return kItemMissing;
  }
  const std::string_view r(reinterpret_cast<const char *>(rec.data), rec.data != nullptr && rec.length > 0 ? rec.length : 0);
  const char type = r.empty() ? 0 : r.front();
  int position = 0;
  std::string_view code;
  if (type == 'I' || type == 'i') {
    position = kComputedPosition;
    code = field_of(r, 3);
  } else {
    std::string f2(field_of(r, 2));
    position = STRtoi(view_of(f2));
    code = (type == 'D' || type == 'd') ? field_of(r, 3) : field_of(r, 7);
  }
  const std::string_view f6 = field_of(r, 6);
  if (multivalued != nullptr) *multivalued = !f6.empty() && (f6.front() == 'M' || f6.front() == 'm') ? 1 : 0;
  CallbackState &s = state();
  s.conversion.assign(code);
  if (conversion != nullptr) *conversion = s.conversion.data();
  if (conversionLength != nullptr) *conversionLength = static_cast<int>(s.conversion.size());
  return position;
}

KQ_EXPORT void U_xml_cb_closedict(void *dict) {
  auto *fd = static_cast<fdesc *>(dict);
  if (fd == nullptr) return;
  DBclose(fd);
  KQfree(fd);
}

// Converts a value, or each value and subvalue of it in turn; no partial
// result is returned when any piece fails.
KQ_EXPORT int U_xml_cb_convert(const char *value, const char *code, char **result, int *resultLength,
                               int direction) {
  const std::string_view v = value != nullptr ? value : "";
  if (code == nullptr) {
    *result = const_cast<char *>(value);
    *resultLength = static_cast<int>(v.size());
    return 0;
  }
  CallbackState &s = state();
  const std::size_t vms = count(v, kValueMark);
  if (vms == 0 && count(v, kSubvalueMark) == 0) {
    if (!convert_one(v, code, direction, &s.converted)) return -1;
  } else {
    std::string out;
    std::string one;
    for (std::size_t vi = 1; vi <= vms + 1; ++vi) {
      const std::string_view val = piece(v, kValueMark, static_cast<int>(vi));
      if (vi != 1) out += static_cast<char>(kValueMark);
      const std::size_t svms = count(val, kSubvalueMark);
      for (std::size_t si = 1; si <= svms + 1; ++si) {
        if (!convert_one(piece(val, kSubvalueMark, static_cast<int>(si)), code, direction, &one)) return -1;
        if (si != 1) out += static_cast<char>(kSubvalueMark);
        out += one;
      }
    }
    s.converted = std::move(out);
  }
  *result = s.converted.data();
  *resultLength = static_cast<int>(s.converted.size());
  return 0;
}

KQ_EXPORT void U_xml_cb_extract(const char *record, int field, int value, int subvalue, char **element,
                                int *elementLength, int *valueMarks, int *subvalueMarks) {
  std::string_view e = record != nullptr ? record : "";
  if (field > 0) e = piece(e, kFieldMark, field);
  if (value > 0) e = piece(e, kValueMark, value);
  if (value > 0 && subvalue > 0) e = piece(e, kSubvalueMark, subvalue);
  if (element != nullptr) *element = const_cast<char *>(e.data());
  if (elementLength != nullptr) *elementLength = static_cast<int>(e.size());
  if (valueMarks != nullptr) *valueMarks = static_cast<int>(count(e, kValueMark));
  if (subvalueMarks != nullptr) *subvalueMarks = static_cast<int>(count(e, kSubvalueMark));
}

KQ_EXPORT int U_xml_register(void) {
  if (state().registered != 0) return 0;
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  if (lib.initial != nullptr)
    lib.initial(U_xml_cb_opendict, U_xml_cb_readdict, U_xml_cb_closedict, U_xml_cb_convert, U_xml_cb_extract,
                U_xml_get_options);
  return 0;
}

KQ_EXPORT int U_xml_callbacks_registered(void) { return state().registered; }

KQ_EXPORT void U_xml_set_registered(void) { state().registered = 1; }

} // extern "C"
