// Counted strings as the column and dictionary-item routines handle them:
// views, owned copies, fields and values of a record.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/kqstr.h"
#include "query_internal.h"
#include "velmora/kqstr_text.h"

namespace velmora::query::cols {

using namespace velmora::strtext;

// Moves a string out of a record, leaving it empty there.
inline STR take(STR &s) {
  STR out = s;
  s = STR{0, nullptr};
  return out;
}
inline bool same(STR a, STR b) {
  const int32_t la = a.length > 0 ? a.length : 0, lb = b.length > 0 ? b.length : 0;
  return la == lb && (la == 0 || std::memcmp(a.data, b.data, la) == 0);
}
inline bool empty(STR s) {
  return s.data == nullptr || s.length <= 0;
}

// The parts of a text split at a delimiter byte (one empty part for an
// empty text).
inline std::vector<std::string> split(const std::string &s, unsigned char delim) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(static_cast<char>(delim), start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}
inline std::string join(const std::vector<std::string> &parts, unsigned char delim) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += static_cast<char>(delim);
    out += parts[i];
  }
  return out;
}
// Field n (from 1) of a record; empty when it has fewer fields.
inline std::string field(const std::string &rec, int n) {
  return field_of(rec, n);
}
// The record with field n (from 1) replaced, fields added as needed.
inline std::string with_field(const std::string &rec, int n, const std::string &value) {
  std::vector<std::string> f = split(rec, AM);
  if (static_cast<int>(f.size()) < n) f.resize(static_cast<std::size_t>(n));
  f[static_cast<std::size_t>(n - 1)] = value;
  return join(f, AM);
}
// The number at the front of a text (0 when none).
inline int leading_number(const std::string &s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 1000000) break;
  }
  return n;
}
inline bool is_integer(const std::string &s) {
  if (s.empty()) return false;
  std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

} // namespace velmora::query::cols
