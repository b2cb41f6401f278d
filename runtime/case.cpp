// Case conversion of counted strings in place (ltu upper, utl lower).
//
// In order: the NLS case hook when it is installed and armed by the BASIC
// UPCASE/DOWNCASE operations; the locale's character-type mapping when that
// category is in force (never growing the text); with NLS on otherwise an ASCII mapping that skips
// two- and three-byte UTF-8 characters whole; with NLS off an ASCII mapping.
#include "rt_internal.h"
#include "velmora/errors.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"

#include <algorithm>
#include <cstring>

namespace {

enum class Dir { Upper = 1, Lower = 2 };

void ascii_fold(STR s, Dir d, bool utf8) {
  const unsigned char lo = d == Dir::Upper ? 'a' : 'A';
  const unsigned char hi = d == Dir::Upper ? 'z' : 'Z';
  unsigned char *p = s.data, *end = s.data + (s.length > 0 ? s.length : 0);
  while (p < end) {
    unsigned char c = *p;
    if (utf8 && (c & 0xF0) == 0xE0) {
      p += end - p < 3 ? end - p : 3;
    } else if (utf8 && (c & 0xE0) == 0xC0) {
      p += end - p < 2 ? end - p : 2;
    } else {
      if (c >= lo && c <= hi) *p = static_cast<unsigned char>(d == Dir::Upper ? c - 32 : c + 32);
      ++p;
    }
  }
}

// The byte count of the character a lead byte starts (1 to 3).
int char_bytes(unsigned char c) {
  return (c & 0xF0) == 0xE0 ? 3 : (c & 0xE0) == 0xC0 ? 2 : 1;
}

// The locale's case mapping in place. The text never grows: a character
// whose other case takes more bytes keeps its form, as does a byte that
// does not start a valid character.
STR locale_fold(STR s, Dir d) {
  unsigned char *p = s.data;
  const int32_t n = s.length > 0 ? s.length : 0;
  int32_t w = 0;
  for (int32_t i = 0; i < n;) {
    const int len = std::min<int32_t>(char_bytes(p[i]), n - i);
    unsigned char buf[4] = {};
    const int rc = d == Dir::Upper ? NLSLCCharToUpper(p + i, buf) : NLSLCCharToLower(p + i, buf);
    const int m = char_bytes(buf[0]);
    if (rc == 0 && len == char_bytes(p[i]) && m <= len) {
      std::memmove(p + w, buf, static_cast<std::size_t>(m));
      w += m;
    } else {
      std::memmove(p + w, p + i, static_cast<std::size_t>(len));
      w += len;
    }
    i += len;
  }
  s.length = w;
  return s;
}

STR convert(STR s, Dir d) {
  if (NLSon && NLSlcmode && (NLSHKflags & 1u) && ((KQstatusflags & KQ_CASEOP_MASK) >> KQ_CASEOP_SHIFT) == 1) {
    KQstatusflags = (KQstatusflags & ~KQ_CASEOP_MASK) | (2u << KQ_CASEOP_SHIFT);
    int code = 0;
    STR r = NLSHKcase(s, static_cast<int>(d), &code);
    if (code == 0) return r;
    if (code == 1)
      s = r;
    else if (code != -1) {
      warning(KQMSG_CASE_HOOK);
      return s;
    }
  }
  if (NLSon && NLSlcmode && velmora::nls_category_in_force(velmora::LocaleCategory::Ctype))
    return locale_fold(s, d);
  ascii_fold(s, d, NLSon != 0);
  return s;
}

} // namespace

extern "C" {
KQ_EXPORT STR ltu(STR s) {
  return convert(s, Dir::Upper);
}
KQ_EXPORT STR utl(STR s) {
  return convert(s, Dir::Lower);
}
}
