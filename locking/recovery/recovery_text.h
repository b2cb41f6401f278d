// What the recovery units share to read record texts: a text split at a
// mark into its parts (fields at 0xFE, values at 0xFD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::recovery {

inline std::vector<std::string> split_at(std::string_view text, char mark) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == mark)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

} // namespace velmora::recovery
