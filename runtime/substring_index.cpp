// INDEX: the position of the n-th occurrence of a substring.
//
// sindex counts non-overlapping occurrences and gives the position in
// characters when NLS is on (bytes otherwise); sindexv moves on by one
// character after a match, so occurrences may overlap; sindexb works in
// bytes whatever the NLS mode.
#include <cstring>

#include "velmora/nlstext.h"
#include "velmora/sortcmp.h"

namespace {

// Bytes of the UTF-8 character whose lead byte is c: 1110xxxx starts three,
// 110xxxxx two, any other byte is one character.
inline int32_t utf8_len(unsigned char c) {
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xE0) == 0xC0) return 2;
  return 1;
}

enum class Walk { Chars, Bytes };

int32_t find_nth(STR s, STR sub, int32_t n, Walk walk, bool overlap) {
  if (sub.length <= 0) return 1;
  if (n < 1 || s.data == nullptr || s.length < sub.length) return 0;
  const unsigned char *p = s.data, *end = s.data + s.length;
  const size_t sub_len = static_cast<size_t>(sub.length);
  // The characters of sub, for the step after a non-overlapping match.
  int32_t sub_chars = 0;
  if (walk == Walk::Chars)
    for (int32_t i = 0; i < sub.length; i += utf8_len(sub.data[i]))
      ++sub_chars;
  int32_t position = 1;
  auto step = [&](const unsigned char *q) {
    const int32_t len = walk == Walk::Chars ? utf8_len(*q) : 1;
    return end - q < len ? static_cast<int32_t>(end - q) : len;
  };
  while (static_cast<size_t>(end - p) >= sub_len) {
    if (std::memcmp(p, sub.data, sub_len) == 0) {
      if (--n == 0) return position;
      if (!overlap) {
        p += sub_len;
        position += walk == Walk::Chars ? sub_chars : sub.length;
        continue;
      }
    }
    p += step(p);
    ++position;
  }
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT int32_t sindex(STR s, STR sub, int32_t n) {
  return find_nth(s, sub, n, NLSon ? Walk::Chars : Walk::Bytes, false);
}

KQ_EXPORT int32_t sindexv(STR s, STR sub, int32_t n) {
  return find_nth(s, sub, n, NLSon ? Walk::Chars : Walk::Bytes, true);
}

KQ_EXPORT int32_t sindexb(STR s, STR sub, int32_t n) {
  return find_nth(s, sub, n, Walk::Bytes, false);
}
}
