// What the view files share: the fields of a dictionary item they read,
// the view part of a view's SICA (its option word and its three texts),
// the key and data column counts of a SICA, and blank-separated words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/sica.h"

namespace velmora::views {

// Fields of a dictionary item: the heading and the association name.
inline constexpr int kDictHeadingField = 4;
inline constexpr int kDictAssocField = 7;

// The table-options section of a SICA: its option word (0 when the section
// is shorter than a word) and, for a view's (13 bytes or more), the query
// text, the table list and the column map list.
std::uint32_t sica_view_options(const SICA *rec);
struct ViewPart {
  bool present = false;
  std::uint32_t options = 0;
  std::string query, tables, map;
};
ViewPart sica_view_part(const SICA *rec);
// The key-part and data-column counts of a SICA.
std::int32_t sica_key_count(const SICA *rec);
std::int32_t sica_data_count(const SICA *rec);
// The key-part separator of a base table's SICA (the text mark without a
// separator section).
unsigned char sica_key_separator(const SICA *rec);

std::vector<std::string> split_words(const std::string &text);

} // namespace velmora::views
