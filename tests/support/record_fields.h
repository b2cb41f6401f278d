// Records as text: fields joined by field marks, and a field of a record
// read back by its number.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace velmora::test {

inline std::string fields_record(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto &f : fields)
    out += (&f == fields.begin() ? "" : "\xFE") + f;
  return out;
}

// Field n (from 1) of record r; empty past its last field.
inline std::string nth_field(const std::string &r, int n) {
  const std::string fm = "\xFE";
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = r.find(fm, start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const std::size_t end = r.find(fm, start);
  return r.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace velmora::test
