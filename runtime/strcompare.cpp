// Comparison, search and counting of counted strings.
//
// STRcmp orders by unsigned bytes, then by length; with NLS, the locale
// mode and the locale's collation in force it defers to NLSSTRcmp.
// count counts non-overlapping occurrences, count_overlap overlapping ones;
// dcount counts delimited elements; dcount_nonnull counts the pieces split
// at any mark that are not the SQL null.
#include <cstring>

#include "rt_internal.h"
#include "velmora/nlstext.h"

namespace {
bool collation_in_force() {
  return NLSon && NLSlcmode && velmora::nls_category_in_force(velmora::LocaleCategory::Collate);
}

int bytecmp(STR a, STR b) {
  int32_t la = a.length > 0 ? a.length : 0, lb = b.length > 0 ? b.length : 0;
  int32_t n = la < lb ? la : lb;
  if (n > 0) {
    int r = std::memcmp(a.data, b.data, n);
    if (r != 0) return r;
  }
  return la - lb;
}

// Position of the first occurrence of pat in [p, p+n), or null.
const unsigned char *search(const unsigned char *p, int32_t n, const unsigned char *pat, int32_t m) {
  if (m <= 0 || n < m) return nullptr;
  const unsigned char *end = p + (n - m) + 1;
  while (p < end) {
    p = static_cast<const unsigned char *>(std::memchr(p, pat[0], end - p));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, pat, m) == 0) return p;
    ++p;
  }
  return nullptr;
}

// Occurrences of sub in s; the next search starts one byte after a match
// when they may overlap, past the whole match otherwise. An empty sub
// counts every byte of s.
int32_t count_occurrences(STR s, STR sub, bool overlapping) {
  if (sub.length <= 0) return s.length > 0 ? s.length : 0;
  if (s.data == nullptr) return 0;
  const int32_t step = overlapping ? 1 : sub.length;
  int32_t n = 0;
  const unsigned char *p = s.data, *end = s.data + (s.length > 0 ? s.length : 0);
  while (const unsigned char *m = search(p, static_cast<int32_t>(end - p), sub.data, sub.length)) {
    ++n;
    p = m + step;
  }
  return n;
}

} // namespace

extern "C" {

KQ_EXPORT int STRcmp(STR a, STR b) {
  if (collation_in_force()) return NLSSTRcmp(a.length, a.data, b.length, b.data, 0);
  return bytecmp(a, b);
}

KQ_EXPORT int STRncmp(STR a, STR b, int32_t n) {
  if (collation_in_force()) return NLSSTRcmp(a.length, a.data, b.length, b.data, n);
  if (n < 0) n = 0;
  if (a.length > n) a.length = n;
  if (b.length > n) b.length = n;
  return bytecmp(a, b);
}

KQ_EXPORT int STRdiff(STR a, STR b) {
  if (a.length != b.length) return 1;
  if (a.length <= 0) return 0;
  return std::memcmp(a.data, b.data, a.length) != 0;
}

KQ_EXPORT STR STRsearch(STR buffer, STR pattern) {
  if (buffer.length <= 0 || buffer.data == nullptr) return STR{0, nullptr};
  const unsigned char *m = search(buffer.data, buffer.length, pattern.data, pattern.length);
  if (m == nullptr) return STR{0, nullptr};
  return STR{static_cast<int32_t>(buffer.data + buffer.length - m), const_cast<unsigned char *>(m)};
}

KQ_EXPORT int32_t count(STR s, STR sub) {
  return count_occurrences(s, sub, false);
}

KQ_EXPORT int32_t count_overlap(STR s, STR sub) {
  return count_occurrences(s, sub, true);
}

KQ_EXPORT int32_t dcount(STR s, STR delimiter) {
  if (s.length <= 0) return 0;
  if (delimiter.length <= 0) return s.length + 1;
  if (delimiter.length == 1) {
    int32_t n = 1;
    const unsigned char *p = s.data, *end = s.data + s.length;
    while ((p = static_cast<const unsigned char *>(std::memchr(p, delimiter.data[0], end - p))) != nullptr) {
      ++n;
      ++p;
    }
    return n;
  }
  return count(s, delimiter) + 1;
}

KQ_EXPORT int32_t dcount_nonnull(STR s) {
  int32_t n = 0;
  int32_t len = s.length > 0 ? s.length : 0;
  int32_t start = 0;
  for (int32_t i = 0; i <= len; ++i) {
    if (i == len || s.data[i] >= 0xF7) {
      bool null_piece = (i - start == 1 && s.data[start] == SQLNUL[0]);
      if (!null_piece) ++n;
      start = i + 1;
    }
  }
  return n;
}
}
