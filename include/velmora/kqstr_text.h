// Counted strings (STR) as C++ code handles them: the text of one, a view
// of a std::string's bytes, a new KQmalloc'd copy, and the release of a
// copy (the empty string has no bytes).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "velmora/kqstr.h"

namespace velmora::strtext {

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
// ASCII upper case: type letters and keywords compare in either case.
inline char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace velmora::strtext
