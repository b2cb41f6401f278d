// Counted strings as the catalog's query helpers pass them: views of a
// std::string, owned copies, fields of a record, and the file pointers
// they make.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::qcat {

inline std::string text(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}
// A view of the string's bytes (valid while the string lives).
inline STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
// A new KQmalloc'd copy; the empty string has no bytes.
inline STR owned(std::string_view s) {
  if (s.empty()) return STR{0, nullptr};
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}
inline STR owned(STR s) {
  return owned(std::string_view(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0));
}
inline void release(STR &s) {
  if (s.data != nullptr && s.length > 0) KQfree(s.data);
  s = STR{0, nullptr};
}

inline bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}
inline bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
// ASCII upper case: type letters and keywords compare in either case.
inline char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Field n (from 1) of a record, empty when absent.
std::string field(const std::string &rec, int n);
// Whether a file pointer's field 9 holds the SQL null value.
inline bool is_sqlnull(const std::string &s) {
  return s.size() == 1 && static_cast<unsigned char>(s[0]) == SQLNULL_BYTE;
}
// A file pointer made by SQL: its field 9 the item, or the SQL null.
// A file pointer made by SQL: field 9 the item, or the SQL null; without
// field 9 the record ends after the dictionary path.
std::string file_pointer(const std::string &data, const std::string &dict, const std::string *item,
                         bool with_item = true);

// The session's catalog tables "sql/catalog/KQ_TABLES" and
// "sql/catalog/KQ_SCHEMA": null when they cannot be opened.
fdesc *kq_tables();
fdesc *kq_schema();
// A record of an open file (fd may be null: nothing is read).
bool read_record(fdesc *fd, const std::string &id, std::string *out);
// The path of a VOC name's data file or dictionary; empty when unresolved.
std::string voc_file_path(const std::string &name, bool dict);

} // namespace velmora::qcat
