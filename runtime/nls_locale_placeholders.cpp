// Stand-ins for the locale layer (current locale, collation, character
// classes, hook wrappers, number conventions) until it is built. They give
// the engine's behaviour with no locale in force: no category is in force,
// comparison is by bytes, case mapping is ASCII, the decimal character is
// "." and the case hook reports "not handled".
#include <cstring>

#include "velmora/nlstext.h"

namespace velmora {
bool nls_category_in_force(LocaleCategory) {
  return false;
}
std::string_view number_decimal_separator() {
  return ".";
}
} // namespace velmora

extern "C" {

KQ_EXPORT STR NLSHKcase(STR text, int, int *code) {
  *code = -1;
  return text;
}

KQ_EXPORT int NLSSTRcmp(int len1, const unsigned char *s1, int len2, const unsigned char *s2, int limit) {
  if (limit > 0) {
    if (len1 > limit) len1 = limit;
    if (len2 > limit) len2 = limit;
  }
  int n = len1 < len2 ? len1 : len2;
  if (n > 0) {
    int r = std::memcmp(s1, s2, n);
    if (r != 0) return r;
  }
  return len1 - len2;
}

KQ_EXPORT int NLSSTRnumcmp(STR a, STR b) {
  return NLSSTRcmp(a.length, a.data, b.length, b.data, 0);
}

static int map_case(STR in, STR *out, bool upper) {
  for (int32_t i = 0; i < in.length; ++i) {
    unsigned char c = in.data[i];
    if (upper && c >= 'a' && c <= 'z')
      c -= 32;
    else if (!upper && c >= 'A' && c <= 'Z')
      c += 32;
    out->data[i] = c;
  }
  out->length = in.length > 0 ? in.length : 0;
  return 0;
}

KQ_EXPORT int NLSLCStrToUpper(STR in, STR *out) {
  return map_case(in, out, true);
}
KQ_EXPORT int NLSLCStrToLower(STR in, STR *out) {
  return map_case(in, out, false);
}
}
