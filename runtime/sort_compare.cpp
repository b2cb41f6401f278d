// The comparisons that order keys and values.
//
// comp is the sort comparison of LOCATE and sorting: justification 0 is
// text order, 1 a right-justified order in which runs of digits compare as
// numbers, 2 a longer key is greater, equal lengths in text order. compare
// is the comparison of two values, numeric when both are numbers, with the
// WIDE0 tolerance. mvquantcompare compares the elements of two multivalued
// operands under an operator and a quantifier with SQL null logic.
#include <cstring>

#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/fmtmask.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/short_integer.h"
#include "velmora/sortcmp.h"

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
  // The locale's numeric-aware collation, when it is in force and neither
  // key starts with a digit.
  if (NLSon && NLSlcmode && velmora::nls_category_in_force(velmora::LocaleCategory::Collate) &&
      !(p < pe && digit(*p)) && !(q < qe && digit(*q)))
    return sign(NLSSTRnumcmp(a.data, b.data, a.length, b.length, 0, 1, 1));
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

namespace {

inline bool starts_with_digit(STR s) {
  return s.length > 0 && digit(s.data[0]);
}

// The exponent field of a double as WIDE0 is compared with it: the high 32
// bits masked with 0x7FF00000, read as a signed number.
int32_t exponent_word(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<int32_t>(static_cast<uint32_t>(bits >> 32) & 0x7FF00000u);
}

bool is_sql_null(STR e) {
  return e.length == 1 && e.data[0] == SQLNUL[0];
}

// The elements of a multivalued operand, split at bytes of 0xFC and above.
template <typename F> bool each_element(STR s, bool whole, F &&f) {
  if (whole || s.length <= 0) return f(STR{s.length > 0 ? s.length : 0, s.data});
  const unsigned char *p = s.data, *end = s.data + s.length;
  for (;;) {
    const unsigned char *e = p;
    while (e < end && *e < 0xFC)
      ++e;
    if (!f(STR{static_cast<int32_t>(e - p), const_cast<unsigned char *>(p)})) return false;
    if (e >= end) return true;
    p = e + 1;
  }
}

bool holds(int op, int c) {
  switch (op) {
  case MVQ_GT:
    return c > 0;
  case MVQ_EQ:
    return c == 0;
  case MVQ_GE:
    return c >= 0;
  case MVQ_LT:
    return c < 0;
  case MVQ_NE:
    return c != 0;
  case MVQ_LE:
    return c <= 0;
  default:
    return false;
  }
}

} // namespace

extern "C" {

KQ_EXPORT int compare(STR a, STR b, int mode) {
  const int plain_mode = mode & ~COMPARE_PRINTED;
  int32_t ia = 0, ib = 0;
  if (velmora::short_integer(a, &ia) && velmora::short_integer(b, &ib)) return ia < ib ? -1 : ia > ib ? 1 : 0;
  double da = 0, db = 0;
  unsigned char *stop = nullptr;
  const int a_int = stfori(a, &ia, &da, &stop);
  if (stop != nullptr) return STRcmp(a, b);
  if (a.length <= 0 && (plain_mode == 0 || !starts_with_digit(b))) return STRcmp(a, b);
  const int b_int = stfori(b, &ib, &db, &stop);
  if (stop != nullptr) return STRcmp(a, b);
  if (b.length <= 0 && (plain_mode == 0 || !starts_with_digit(a))) return STRcmp(a, b);
  if (a_int && b_int) return ia < ib ? -1 : ia > ib ? 1 : 0;
  const double x = a_int ? ia : da, y = b_int ? ib : db;
  if (mode & COMPARE_PRINTED) {
    STR tx = dtoa(x, velmora::basic_precision(), 1, 1);
    std::string sx(reinterpret_cast<const char *>(tx.data),
                   static_cast<size_t>(tx.length > 0 ? tx.length : 0));
    STR ty = dtoa(y, velmora::basic_precision(), 1, 1);
    if (sx.size() == static_cast<size_t>(ty.length > 0 ? ty.length : 0) &&
        std::memcmp(sx.data(), ty.data, sx.size()) == 0)
      return 0;
  } else {
    const double d = x - y;
    const int32_t e = exponent_word(d);
    if (e == 0 || e < velmora::conv_settings().wide0) return 0;
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

KQ_EXPORT int mvquantcompare(mvcompare_fn cmp, STR a, STR b, const MVQUANT *query, int whole_a, int *unknown,
                             int justification) {
  bool met_unknown = false;
  int result = -1;
  const bool any = query->quantifier == MVQ_ANY;
  each_element(a, whole_a != 0, [&](STR ae) {
    return each_element(b, false, [&](STR be) {
      if (is_sql_null(ae) || is_sql_null(be)) {
        met_unknown = true;
        return true;
      }
      const bool truth = holds(query->op, cmp(ae, be, justification));
      if (any && truth) {
        result = 1;
        return false;
      }
      if (!any && !truth) {
        result = 0;
        return false;
      }
      return true;
    });
  });
  if (unknown) *unknown = 0;
  if (result >= 0) return result;
  if (met_unknown) {
    if (unknown) *unknown = 1;
    return 0;
  }
  return any ? 0 : 1;
}
}
