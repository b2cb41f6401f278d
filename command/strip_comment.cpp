// Cutting a TCL comment (two adjacent hyphens, outside quotes) off a
// sentence, keeping a continuation mark at its end.
#include <cstring>

#include "velmora/terminal_input.h"

// Shortens the sentence in place where the comment starts and returns 1, or returns 0 and leaves
// it unchanged.
extern "C" KQ_EXPORT int strip_comment(STR *sentence) {
  if (sentence == nullptr || sentence->length <= 0) return 0;
  unsigned char *s = sentence->data;
  const int32_t n = sentence->length;
  const bool continued = s[n - 1] == '_';
  auto *first = static_cast<unsigned char *>(std::memchr(s, '-', static_cast<size_t>(n)));
  if (first == nullptr || first + 1 >= s + n || first[1] != '-') return 0;
  int32_t cut = -1;
  if (!std::memchr(s, '\'', static_cast<size_t>(n)) && !std::memchr(s, '"', static_cast<size_t>(n))) {
    cut = static_cast<int32_t>(first - s);
  } else {
    // Holds the open quote character, so the other kind inside it is plain text and an unclosed
    // quote hides hyphens to the end.
    unsigned char quote = 0;
    for (int32_t i = 0; i < n; ++i) {
      unsigned char c = s[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
        cut = i;
        break;
      }
    }
    if (cut < 0) return 0;
  }
  sentence->length = cut;
  // The mark overwrites the first hyphen, so it needs no extra room: AB --x_ is cut to length 3
  // and ends as AB _ with length 4.
  if (continued) s[sentence->length++] = '_';
  return 1;
}
