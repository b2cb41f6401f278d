// Insert and replace in dynamic arrays.
//
// Both locate the position first. A missing position is created by padding
// with marks at the end of the deepest element that exists (a negative
// position appends at its level); an existing one is replaced, or has the
// new element put before it followed by a delimiter of its level. The
// SQL-null rules keep an array unchanged where the element or its container
// is exactly the SQL null byte; the p-forms skip them. Results are new
// blocks of the exact length; the plain forms free their input.
#include <cstring>

#include "dyn_internal.h"
#include "rt_internal.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"

namespace {

using velmora::dyn::Located;

enum Rules : unsigned { kNullRules = 1, kTwin = 2 };

// Concatenates up to five pieces into a new block.
struct Piece {
  const unsigned char *p;
  int32_t n;
};
STR join(std::initializer_list<Piece> pieces) {
  int64_t total = 0;
  for (const Piece &x : pieces)
    total += x.n > 0 ? x.n : 0;
  if (total > INT32_MAX) fatal(KQMSG_NO_MEMORY); // longer than a string can be
  auto *out = velmora::rt::must_alloc(static_cast<size_t>(total));
  int64_t at = 0;
  for (const Piece &x : pieces)
    if (x.n > 0) {
      std::memcpy(out + at, x.p, x.n);
      at += x.n;
    }
  return STR{static_cast<int32_t>(total), out};
}

STR copy_of(STR a) {
  int32_t n = a.length > 0 ? a.length : 0;
  return join({{a.data, n}});
}

bool is_null(const unsigned char *d, int32_t from, int32_t to) {
  return to - from == 1 && d[from] == SQLNUL[0];
}

// The padding path: the position does not exist.
STR pad(STR a, const Located &r, STR e, unsigned rules) {
  const int32_t len = a.length > 0 ? a.length : 0;
  const unsigned char *d = a.data;
  const int L = r.level;
  if ((rules & kNullRules) && L > 0 && len > 0) {
    int32_t from = L == 1 ? r.field_start : r.value_start;
    if (is_null(d, from, r.end)) return copy_of(a);
  }
  int32_t rem[3] = {r.remain[0], r.remain[1], r.remain[2]};
  rem[L] += 1;
  if (rem[L] < 0) {
    bool add = false;
    if (len > 0 && r.end > 0) {
      unsigned char last = d[r.end - 1];
      int limit = 0xFE - L;
      add = (rules & kTwin) ? last <= limit : last < limit;
    }
    rem[L] = add ? 2 : 0;
  }
  // Marks to add, level by level, until a count of 0 (or below).
  int64_t nmarks[3] = {0, 0, 0};
  int64_t total = 0;
  for (int lvl = L; lvl <= 2; ++lvl) {
    if (rem[lvl] <= 0) break;
    nmarks[lvl] = rem[lvl] - 1;
    total += nmarks[lvl];
  }
  const int32_t elen = e.length > 0 ? e.length : 0;
  int64_t size = static_cast<int64_t>(len) + total + elen;
  if (size > INT32_MAX) fatal(KQMSG_NO_MEMORY); // longer than a string can be
  auto *out = velmora::rt::must_alloc(static_cast<size_t>(size));
  int64_t at = 0;
  if (r.end > 0) std::memcpy(out, d, r.end);
  at = r.end;
  for (int lvl = 0; lvl <= 2; ++lvl) {
    if (nmarks[lvl] > 0) std::memset(out + at, 0xFE - lvl, static_cast<size_t>(nmarks[lvl]));
    at += nmarks[lvl];
  }
  if (elen) std::memcpy(out + at, e.data, elen);
  at += elen;
  if (len - r.end > 0) std::memcpy(out + at, d + r.end, len - r.end);
  return STR{static_cast<int32_t>(size), out};
}

STR insert_at(STR a, int32_t f, int32_t v, int32_t s, STR e, unsigned rules) {
  Located r = velmora::dyn::locate(a, f, v, s, velmora::dyn::take_cache());
  if (!r.found) return pad(a, r, e, rules);
  const int32_t len = a.length > 0 ? a.length : 0;
  const unsigned char *d = a.data;
  const int level = r.level == 0 ? 1 : r.level;
  if ((rules & kNullRules) && level >= 2 && len > 0) {
    bool null_container =
        level == 2 ? is_null(d, r.field_start, r.field_end) : is_null(d, r.value_start, r.value_end);
    if (null_container) return copy_of(a);
  }
  const int32_t at = r.start + 1;
  const unsigned char delim = static_cast<unsigned char>(0xFF - level);
  const bool add = len > 0 && at < len && d[at] <= delim;
  return join({{d, at}, {e.data, e.length}, {&delim, add ? 1 : 0}, {d + at, len - at}});
}

STR replace_at(STR a, int32_t f, int32_t v, int32_t s, STR e, unsigned rules) {
  if (f == 0 && v == 0 && s == 0) return insert_at(a, 1, 0, 0, e, rules);
  Located r = velmora::dyn::locate(a, f, v, s, velmora::dyn::take_cache());
  if (!r.found) return pad(a, r, e, rules);
  const int32_t len = a.length > 0 ? a.length : 0;
  const unsigned char *d = a.data;
  if ((rules & kNullRules) && r.level >= 2 && len > 0 && is_null(d, r.start + 1, r.end)) {
    const unsigned char own = static_cast<unsigned char>(0xFF - r.level);
    bool before = r.start >= 0 && d[r.start] == own;
    bool after = r.end < len && d[r.end] == own;
    if (!before && !after) return copy_of(a);
  }
  return join({{d, r.start + 1}, {e.data, e.length}, {d + r.end, len - r.end}});
}

} // namespace

using velmora::dyn::free_input;

extern "C" {

KQ_EXPORT STR dyn_xinsert(STR array, int32_t f, int32_t v, int32_t s, STR e) {
  return insert_at(array, f, v, s, e, kNullRules);
}
KQ_EXPORT STR dyn_xiinsert(STR array, int32_t f, int32_t v, int32_t s, STR e) {
  return insert_at(array, f, v, s, e, kNullRules | kTwin);
}
KQ_EXPORT STR dyn_insert(STR array, int32_t f, int32_t v, int32_t s, STR e) {
  STR r = insert_at(array, f, v, s, e, kNullRules);
  free_input(array.data);
  return r;
}
KQ_EXPORT STR dyn_insertp(STR array, int32_t f, int32_t v, int32_t s, int32_t length,
                          unsigned char *pointer) {
  STR r = insert_at(array, f, v, s, STR{length, pointer}, 0);
  free_input(array.data);
  return r;
}

KQ_EXPORT STR dyn_xreplace(STR array, int32_t f, int32_t v, int32_t s, STR *e) {
  return replace_at(array, f, v, s, *e, kNullRules);
}
KQ_EXPORT STR dyn_xireplace(STR array, int32_t f, int32_t v, int32_t s, STR *e) {
  return replace_at(array, f, v, s, *e, kNullRules | kTwin);
}
KQ_EXPORT STR dyn_replace(STR array, int32_t f, int32_t v, int32_t s, STR *e) {
  STR r = replace_at(array, f, v, s, *e, kNullRules);
  free_input(array.data);
  return r;
}
KQ_EXPORT STR dyn_replacep(STR array, int32_t f, int32_t v, int32_t s, int32_t length,
                           unsigned char *pointer) {
  STR r = replace_at(array, f, v, s, STR{length, pointer}, 0);
  free_input(array.data);
  return r;
}
}
