// Two text helpers of page headings: the longest part of a heading between
// its marks (MaxPartLength) and the quoted addition of a line to a heading
// or footing text (AppendHeadingText).
#include <algorithm>
#include <string>

#include "velmora/kqstr.h"
#include "velmora/kqstr_text.h"
#include "velmora/nlstext.h"
#include "velmora/report_layout.h"

namespace {

// The first mark byte that separates a heading's parts.
constexpr unsigned char kFirstMark = 0xFB;
bool needs_quote(unsigned char c) {
  return c == '\'' || c == '\\' || c == ']' || c == '^';
}

} // namespace

extern "C" {

KQ_EXPORT int MaxPartLength(STR text) {
  int longest = 0, current = 0;
  for (int32_t i = 0; i < text.length; ++i) {
    const unsigned char c = text.data[i];
    if (c >= kFirstMark) {
      longest = std::max(longest, current);
      current = 0;
      continue;
    }
    ++current;
    if (NLSon) {
      if (c >= 0xC0 && c <= 0xDF)
        ++i;
      else if (c >= 0xE0 && c <= 0xEF)
        i += 2;
    }
  }
  return std::max(longest, current);
}

KQ_EXPORT void AppendHeadingText(STR text, STR *target, int quote, int prepend) {
  std::string add;
  for (int32_t i = 0; i < text.length; ++i) {
    const unsigned char c = text.data[i];
    // Every character of the added text is quoted: the heading's own codes
    // ("'L'" between lines) are added unquoted, apart from it.
    if (quote && needs_quote(c)) add += '\'';
    add += static_cast<char>(c);
  }
  std::string whole = velmora::strtext::text(*target);
  whole = prepend ? add + whole : whole + add;
  velmora::strtext::release(*target);
  *target = velmora::strtext::owned(whole);
}

} // extern "C"
