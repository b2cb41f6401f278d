// The sort comparison of two keys, used by LOCATE and by sorting:
// justification 0 is text order, 1 a right-justified order in which runs of
// digits compare as numbers, 2 a longer key is greater, equal lengths in
// text order. The locale-aware numeric collation joins with the locale layer.
#include "velmora/dynarray.h"
#include "velmora/nlstext.h"

namespace {
inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline int sign(int x) {
  return x < 0 ? -1 : x > 0 ? 1 : 0;
}

int natural(STR a, STR b) {
  const unsigned char *p = a.data, *pe = a.data + a.length;
  const unsigned char *q = b.data, *qe = b.data + b.length;
  bool na = pe - p >= 2 && *p == '-' && digit(p[1]);
  bool nb = qe - q >= 2 && *q == '-' && digit(q[1]);
  if (na != nb) return na ? -1 : 1;
  if (na) {
    ++p;
    ++q;
  } else {
    if (pe - p >= 2 && *p == '+' && digit(p[1])) ++p;
    if (qe - q >= 2 && *q == '+' && digit(q[1])) ++q;
  }
  bool first_run = true;
  while (p < pe && q < qe) {
    if (digit(*p) && digit(*q)) {
      while (p + 1 < pe && *p == '0' && digit(p[1]))
        ++p;
      while (q + 1 < qe && *q == '0' && digit(q[1]))
        ++q;
      const unsigned char *ps = p, *qs = q;
      while (p < pe && digit(*p))
        ++p;
      while (q < qe && digit(*q))
        ++q;
      int r = 0;
      if (p - ps != q - qs)
        r = (p - ps) < (q - qs) ? -1 : 1;
      else
        for (const unsigned char *x = ps, *y = qs; x < p; ++x, ++y)
          if (*x != *y) {
            r = *x < *y ? -1 : 1;
            break;
          }
      if (r != 0) return (na && first_run) ? -r : r;
      first_run = false;
    } else if (digit(*p)) {
      return -1;
    } else if (digit(*q)) {
      return 1;
    } else {
      while (p < pe && q < qe && !digit(*p) && !digit(*q)) {
        if (*p != *q) return *p < *q ? -1 : 1;
        ++p;
        ++q;
      }
    }
  }
  if (p < pe) return 1;
  if (q < qe) return -1;
  return 0;
}
} // namespace

extern "C" KQ_EXPORT int comp(STR a, STR b, int j) {
  if (a.length < 0) a.length = 0;
  if (b.length < 0) b.length = 0;
  if (j == 0) return sign(STRcmp(a, b));
  if (a.length == 0 || b.length == 0) return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  if (j == 2) {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    return sign(STRcmp(a, b));
  }
  return natural(a, b);
}
