// Walking dynamic arrays: REMOVE, LOCATE, FIND and FINDSTR, the search for
// empty elements, and RAISE.
#include <cstring>

#include "dyn_internal.h"
#include "rt_internal.h"
#include "velmora/dynarray.h"

namespace {

STR remove_next(STR a, int32_t *ptr, int *code, int lowest, bool copy) {
  const int32_t len = a.length > 0 ? a.length : 0;
  int32_t p = *ptr < 0 ? 0 : *ptr;
  if (len - p < 1) {
    *code = 0;
    return nulstr;
  }
  int32_t q = p;
  while (q < len && a.data[q] < lowest)
    ++q;
  *code = q < len ? 256 - a.data[q] : 0;
  *ptr = q + 1;
  int32_t n = q - p;
  if (!copy) return STR{n, n > 0 ? a.data + p : nullptr};
  auto *out = velmora::rt::must_alloc(static_cast<size_t>(n));
  if (n) std::memcpy(out, a.data + p, n);
  return STR{n, out};
}

// Justification and direction of a LOCATE order text.
struct Order {
  int justification = 0; // 0 left, 1 right, 2 length first
  int direction = 0;     // 0 unordered, 1 ascending, -1 descending
};
Order parse_order(int n, const char *text) {
  Order o;
  if (n <= 0 || text == nullptr) return o;
  int i = 0;
  char c = text[0];
  if (c == 'A' || c == 'a') o.direction = 1;
  if (c == 'D' || c == 'd') o.direction = -1;
  if (o.direction != 0) {
    if (n < 2) return o;
    i = 1;
  }
  // The comparison letter is taken in either case, as the direction is.
  if (text[i] == 'R' || text[i] == 'r')
    o.justification = 1;
  else if (text[i] == 'P' || text[i] == 'p')
    o.justification = 2;
  return o;
}

// The element a walk of FIND or the empty-element search stands on, by its
// field, value and subvalue numbers.
struct Place {
  int32_t f = 1, v = 1, s = 1;

  // Moves to the element after the mark that ends the current one: a
  // subvalue mark starts the next subvalue, a value mark the next value and
  // a field mark the next field.
  void step_past(unsigned char mark) {
    if (mark == SVM) {
      ++s;
    } else if (mark == VM) {
      ++v;
      s = 1;
    } else {
      ++f;
      v = s = 1;
    }
  }

  // Hands the position back to the caller and reports it found.
  int found(int32_t *field, int32_t *value, int32_t *subvalue) const {
    *field = f;
    *value = v;
    *subvalue = s;
    return 1;
  }
};

// The index of the first mark (subvalue mark to field mark) at or after p,
// or len when the element runs to the end.
int32_t element_end(const unsigned char *d, int32_t p, int32_t len) {
  while (p < len && (d[p] < SVM || d[p] > AM))
    ++p;
  return p;
}

} // namespace

using namespace velmora;

extern "C" {

KQ_EXPORT STR dyn_remove(STR array, int32_t *pointer, int *code, int lowest) {
  return remove_next(array, pointer, code, lowest, true);
}
KQ_EXPORT STR dyn_xremove(STR array, int32_t *pointer, int *code, int lowest) {
  return remove_next(array, pointer, code, lowest, false);
}

KQ_EXPORT int locate(STR x, STR array, int32_t f, int32_t v, int32_t s, int order_length, const char *order,
                     int32_t *position) {
  // The level searched, its delimiter and the start index.
  int32_t cf = 0, cv = 0, start;
  unsigned char delim;
  if (s > 0) {
    cf = f < 1 ? (v > 0 ? 1 : 0) : f;
    cv = v;
    start = s;
    delim = SVM;
  } else if (v > 0) {
    cf = f < 1 ? 0 : f;
    start = v;
    delim = VM;
  } else if (f > 0) {
    start = f;
    delim = AM;
  } else {
    start = 0;
    delim = SVM;
  }
  dyn::Located r = dyn::locate(array, cf, cv, 0, dyn::take_cache());
  if (!r.found) {
    *position = 1;
    return 0;
  }
  const unsigned char *d = array.data;
  const int32_t cbeg = r.start + 1, cend = r.end;
  const Order o = parse_order(order_length, order);
  const int32_t xlen = x.length > 0 ? x.length : 0;
  if (cend <= cbeg && xlen == 0) {
    *position = 1;
    return 1;
  }
  // Skip start - 1 elements.
  int32_t p = cbeg;
  for (int32_t i = 1; i < start; ++i) {
    if (p >= cend) {
      *position = start;
      return 0;
    }
    // Elements end only at the level's own mark: a search of the whole
    // field or array takes higher marks as ordinary bytes.
    while (p < cend && d[p] != delim)
      ++p;
    ++p; // past the delimiter (or one past the end)
  }
  if (p >= cend) {
    *position = start;
    return 0;
  }
  int32_t number = start > 1 ? start : 1;
  int32_t walked = 0;
  bool trailing_empty = false;
  while (p < cend) {
    int32_t q = p;
    while (q < cend && d[q] != delim)
      ++q;
    STR elem{q - p, const_cast<unsigned char *>(d + p)};
    int c = comp(x, elem, o.justification);
    if (c == 0) {
      *position = number;
      return 1;
    }
    if ((o.direction > 0 && c < 0) || (o.direction < 0 && c > 0)) {
      *position = number;
      return 0;
    }
    ++walked;
    ++number;
    if (q < cend && q + 1 == cend) trailing_empty = true;
    p = q + 1;
  }
  if (trailing_empty) {
    if (xlen == 0) {
      *position = number;
      return 1;
    }
    if (o.direction >= 0) ++walked;
  }
  *position = (start > 0 ? start : 0) + walked;
  return 0;
}

KQ_EXPORT int find(STR x, STR array, int32_t occurrence, int32_t *field, int32_t *value, int32_t *subvalue,
                   int substring) {
  *field = *value = *subvalue = 0;
  const int32_t xlen = x.length > 0 ? x.length : 0;
  const int32_t len = array.length > 0 ? array.length : 0;
  if (xlen == 0 || xlen > len) return 0;
  int32_t n = occurrence == 0 ? 1 : occurrence;
  Place at;
  const unsigned char *d = array.data;
  int32_t p = 0;
  for (;;) {
    const int32_t q = element_end(d, p, len);
    const int32_t elen = q - p;
    if (elen >= xlen) {
      bool match = false;
      if (!substring) {
        match = elen == xlen && std::memcmp(d + p, x.data, xlen) == 0;
      } else {
        for (int32_t i = p; i + xlen <= q && !match; ++i)
          if (d[i] == x.data[0] && STRncmp(STR{q - i, const_cast<unsigned char *>(d + i)}, x, xlen) == 0)
            match = true;
      }
      if (match && n > 0) --n;
    }
    if (n == 0) return at.found(field, value, subvalue);
    if (q >= len) return 0;
    at.step_past(d[q]);
    p = q + 1;
  }
}

KQ_EXPORT int find_empty(STR array, int32_t occurrence, int32_t *field, int32_t *value, int32_t *subvalue) {
  *field = *value = *subvalue = 0;
  const int32_t len = array.length > 0 ? array.length : 0;
  if (len == 0) return 0;
  int32_t n = occurrence == 0 ? 1 : occurrence;
  Place at;
  const unsigned char *d = array.data;
  int32_t p = 0;
  for (;;) {
    const int32_t q = element_end(d, p, len);
    if (q == p && n > 0 && --n == 0) return at.found(field, value, subvalue);
    if (q >= len) return 0;
    at.step_past(d[q]);
    p = q + 1;
  }
}

KQ_EXPORT STR KQraise(STR s) {
  for (int32_t i = 0; i < s.length; ++i)
    if (s.data[i] >= 0xF8 && s.data[i] <= 0xFE) ++s.data[i];
  return s;
}

KQ_EXPORT STR KQraisemarks(STR s) {
  for (int32_t i = 0; i < s.length; ++i)
    if (s.data[i] >= 0xFB && s.data[i] <= 0xFE) ++s.data[i];
  return s;
}
}
