// What the HTTP request files share: ASCII comparisons without regard to
// case, copies into KQmalloc'd texts, and the release of header and
// parameter records.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "velmora/http_request.h"

namespace velmora::net {

inline unsigned char ascii_upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

inline bool starts_with_text(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

// -1, 0 or 1 as a before, equal to or after b, without regard to case.
inline int compare_text(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_upper(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A KQmalloc'd NUL-terminated copy (null when memory runs out).
inline char *copy_of(std::string_view text) {
  auto *p = static_cast<char *>(KQmalloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return p;
}

inline std::string_view view_of(STR s) {
  return s.length > 0 && s.data != nullptr
             ? std::string_view(reinterpret_cast<const char *>(s.data), s.length)
             : std::string_view();
}

inline STR counted_copy(std::string_view text) {
  char *p = copy_of(text);
  return STR{p != nullptr ? static_cast<int32_t>(text.size()) : 0, reinterpret_cast<unsigned char *>(p)};
}

// Headers whose values are credentials: their values never reach the log.
inline bool secret_header(std::string_view name) {
  return same_text(name, "Authorization") || same_text(name, "Proxy-Authorization");
}

void free_param(void *item);

// The process-wide SOAP version code (10, 11 or 12).
int soap_version();

} // namespace velmora::net
