// The library's map routines as the engine calls them: each empties the
// library's error store first; texts come back as new copies the caller
// frees.
#include <cstring>
#include <string>

#include "velmora/xmlengine.h"
#include "xml_library.h"

namespace {

constexpr int kFieldMark = 254;
constexpr int kValueMark = 253;
constexpr int kSubvalueMark = 252;
constexpr int kSqlNull = 128;
// Longer table names are cut without an error: a 200-byte name reaches the library as its first
// 127 bytes.
constexpr std::size_t kTableNameMax = 127;

// A new NUL-ended copy of text; {0, null} for none.
STR copy_of(const char *text, std::size_t n) {
  // Null text and empty text stay distinct: null gives a null data pointer, while "" gives length
  // 0 with a one-byte buffer holding just the NUL, which the caller still has to free.
  if (text == nullptr) return STR{0, nullptr};
  auto *p = static_cast<unsigned char *>(KQmalloc(n + 1));
  if (p == nullptr) return STR{0, nullptr};
  std::memcpy(p, text, n);
  p[n] = 0;
  return STR{static_cast<int32_t>(n), p};
}

std::string table_name(const STR *table) {
  // A missing or empty table name becomes an empty string, so the library gets a valid pointer to
  // "" and not null.
  if (table == nullptr || table->data == nullptr || table->length <= 0) return {};
  const std::size_t n = static_cast<std::size_t>(table->length);
  return std::string(reinterpret_cast<const char *>(table->data), n < kTableNameMax ? n : kTableNameMax);
}

} // namespace

extern "C" {

KQ_EXPORT int U_xmap_open(XDOMObject *data, XDOMObject *map, XMAPObject **out, char **info, int mode) {
  *out = nullptr;
  // The callbacks must be handed over before the first map is opened. The flag is set after the
  // call because U_xml_register returns at once when it is already set, and the library would then
  // never get them.
  if (U_xml_callbacks_registered() == 0) {
    U_xml_register();
    U_xml_set_registered();
  }
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  if (lib.map_open == nullptr) return -1;
  *out = lib.map_open(data, map, info, kFieldMark, kValueMark, kSubvalueMark, kSqlNull, mode);
  return *out != nullptr ? 0 : -1;
}

KQ_EXPORT int U_xmap_close(XMAPObject *map) {
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  if (lib.map_close != nullptr && map != nullptr) lib.map_close(map);
  return 0;
}

KQ_EXPORT int U_xmap_readnext(XMAPObject *map, const STR *table, STR *record) {
  *record = STR{0, nullptr};
  const auto &lib = velmora::xml::xml_library();
  const std::string name = table_name(table);
  velmora::xml::reset_errors();
  if (lib.map_read_next == nullptr) return -1;
  char *text = nullptr;
  const int rc = lib.map_read_next(map, name.c_str(), &text);
  if (rc == -1) return -1;
  // At the end, as on failure, the record stays {0, null}; any other code counts as a record read,
  // and null text then becomes an empty record.
  if (rc == XMAP_READ_END) return XMAP_READ_END;
  *record = copy_of(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
  return 0;
}

KQ_EXPORT int U_xmap_writenext(XMAPObject *map, const STR *table, const STR *record) {
  const auto &lib = velmora::xml::xml_library();
  const std::string name = table_name(table);
  velmora::xml::reset_errors();
  if (lib.map_write_next == nullptr) return -1;
  const char *bytes = record != nullptr && record->data != nullptr ? reinterpret_cast<const char *>(record->data) : "";
  const int length = record != nullptr && record->length > 0 ? record->length : 0;
  // Any result but -1 is reported as 0, so other library codes do not reach the caller.
  return lib.map_write_next(map, name.c_str(), bytes, length) == -1 ? -1 : 0;
}

KQ_EXPORT int U_xmap_setoption(XMAPObject *map, int option, int value) {
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  return lib.map_set_option != nullptr ? lib.map_set_option(map, option, value) : -1;
}

KQ_EXPORT int U_xmap_getinfo(XMAPObject *map, STR *info) {
  *info = STR{0, nullptr};
  const auto &lib = velmora::xml::xml_library();
  velmora::xml::reset_errors();
  if (lib.map_get_info == nullptr) return -1;
  char *text = nullptr;
  const int rc = lib.map_get_info(map, &text);
  // The copy depends on the text alone, not on rc, so the caller may have a buffer to free even
  // when the call reports failure.
  if (text != nullptr) *info = copy_of(text, std::strlen(text));
  return rc;
}

// Unlike the other wrappers, this one leaves the error store alone, since a reset would wipe the
// text it is about to read. Call it straight after the failing routine, before another wrapper
// empties the store.
KQ_EXPORT int U_xml_get_errtext(STR *out) {
  const auto &lib = velmora::xml::xml_library();
  const char *text = lib.error_text != nullptr ? lib.error_text() : "";
  *out = copy_of(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
  return 0;
}

} // extern "C"
