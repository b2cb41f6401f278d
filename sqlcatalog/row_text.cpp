// Column lists and the key-part separator of the row checks (row_text.h).
#include "row_text.h"

#include <cstdlib>

#include "sica_layout.h"
#include "velmora/hot_path.h"

namespace velmora::sqlcatalog::row {

// Parses the view in place, since a view need not end in a null byte. A word without leading
// digits gives 0, which each_list_column takes as the start of a key part.
int list_number(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && (word[i] == ' ' || (word[i] >= '\t' && word[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  long n = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i)
    n = n * 10 + (word[i] - '0');
  return static_cast<int>(negative ? -n : n);
}

std::vector<ListColumn> column_list(std::string_view list) {
  std::vector<ListColumn> out;
  each_list_column(list, [&](ListColumn c) {
    out.push_back(c);
    return true;
  });
  return out;
}

bool in_scope(int selector, std::string_view list, bool referential) {
  // Selector -1 matches every entry, and a blank list is in scope for every selector.
  if (selector == -1 || list.find_first_not_of(' ') == std::string_view::npos) return true;
  if (!referential) {
    for (std::string_view w : words(list))
      if (std::atoi(std::string(w).c_str()) == selector) return true;
    return false;
  }
  // The visitor answers false on a match, which stops the walk, hence the negation. Selector 0
  // matches any key part: "0 2 5" is in scope for 0 and 5, not for 2.
  return !each_list_column(list, [&](ListColumn c) { return !(c.key ? selector == 0 : c.number == selector); });
}

// Gives 0 for an empty list, the number when all words agree ("3 3" gives 3), else -1.
int column_by_list(std::string_view list) {
  const std::vector<std::string_view> w = words(list);
  if (w.empty()) return 0;
  const int first = std::atoi(std::string(w[0]).c_str());
  for (std::string_view x : w)
    if (std::atoi(std::string(x).c_str()) != first) return -1;
  return first;
}

int column_by_refer_list(std::string_view list) {
  int data = 0, keys = 0, last = 0;
  for (const ListColumn &c : column_list(list)) {
    if (c.key) {
      ++keys;
    } else {
      ++data;
      last = c.number;
    }
  }
  // Key parts alone give 0 ("0 2"); one data column counts only without key parts, so "5" gives 5
  // and "0 1 5" gives -1.
  if (data == 0) return 0;
  return data == 1 && keys == 0 ? last : -1;
}

ReferView::ReferView(const unsigned char *entry) {
  // Texts 1, 3 and 4 are never null (an empty text is ""); the others are
  // null when empty, as the copied record has them.
  constexpr bool kAlways[6] = {false, true, false, true, true, false};
  char **slots[6] = {&r_.name, &r_.table, &r_.schema, &r_.other_cols, &r_.own_cols, &r_.unique};
  const EntryShape &shape = entry_shape(kReferential);
  for (int i = 0; i < 6; ++i) {
    // The record points into texts_, so these strings must stay unchanged and in place while it is
    // used.
    texts_[i] = entry_text(shape, entry, i);
    *slots[i] = texts_[i].empty() && !kAlways[i] ? nullptr : texts_[i].data();
  }
  r_.flags = load_le32(entry) & 0x3FFu;
}

VELMORA_HOT unsigned char key_separator(const sqlfinfo *info) {
  if (info == nullptr || info->si_sica == nullptr) return TM;
  const Span s = section_span(info->si_sica, kV4Map, kTableOptions);
  // The separator is the section's fifth byte, so a section of four bytes or fewer falls back to
  // TM.
  if (s.end - s.start > 4) return info->si_sica[s.start + 4];
  return TM;
}

} // namespace velmora::sqlcatalog::row
