// Counted strings as the catalog's query helpers pass them: views of a
// std::string, owned copies, fields of a record, and the file pointers
// they make.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/kqstr_text.h"

namespace velmora::qcat {

using velmora::strtext::owned;
using velmora::strtext::release;
using velmora::strtext::starts_with;
using velmora::strtext::text;
using velmora::strtext::upper;
using velmora::strtext::view;

inline bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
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
