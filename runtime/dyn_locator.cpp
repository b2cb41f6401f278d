// The field locator and extraction.
//
// The locator finds <field, value, subvalue> in a dynamic array. Fields are
// found by a word-at-a-time scan for field marks with the array's last byte
// replaced by a field mark as a stop (restored before returning), so the
// bytewise tail of the scan needs no bounds test. A cache pair {field
// number, where that field starts}, armed by the caller before a call (the
// interpreter hands words 3 and 4 of the variable's vdesc), lets a walk
// over the fields of one record continue from the last field found, or
// scan backwards when that is shorter, so that the walk is linear.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dyn_internal.h"
#include "rt_internal.h"
#include "velmora/dynarray.h"
#include "velmora/vdesc.h"
#include "velmora/word_bytes.h"

extern "C" {
KQ_EXPORT int dyn_level = 0;
KQ_EXPORT int dyn_delim = 0xFF;
KQ_EXPORT int32_t dyn_remain[3] = {0, 0, 0};
KQ_EXPORT int dyn_nullflag = 0;
}

namespace velmora::dyn {
namespace {

int32_t *g_arm_field = nullptr;
unsigned char **g_arm_start = nullptr;
int32_t g_priv_field = 0;
unsigned char *g_priv_start = nullptr;
unsigned char g_empty_base[2] = {0, 0};


inline uint64_t load64(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// Non-zero when some byte of w is a field mark.
inline uint64_t has_mark(uint64_t w) {
  return velmora::bytes_equal(w, 0xFE);
}

// First field mark in [p, end); with a stop byte at end[-1] the bytewise
// tail runs unbounded. Returns end when there is none (no stop). Whole words
// (16-byte vectors where the machine has them, else 8-byte words) with no
// field mark are skipped at once.
inline unsigned char *next_mark(unsigned char *p, unsigned char *end, bool stopped) {
#if defined(__SSE2__)
  const __m128i marks = _mm_set1_epi8(static_cast<char>(0xFE));
  while (end - p >= 64) {
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), marks);
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), marks);
    __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), marks);
    __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), marks);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), marks));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#else
  while (end - p >= 32) {
    if (has_mark(load64(p)) | has_mark(load64(p + 8)) | has_mark(load64(p + 16)) | has_mark(load64(p + 24)))
      break;
    p += 32;
  }
#endif
  while (end - p >= 8 && !has_mark(load64(p)))
    p += 8;
  if (stopped) {
    while (*p != AM)
      ++p;
    return p;
  }
  while (p < end && *p != AM)
    ++p;
  return p;
}

void publish(const Located &r) {
  dyn_level = r.level;
  dyn_delim = r.delim;
  dyn_remain[0] = r.remain[0];
  dyn_remain[1] = r.remain[1];
  dyn_remain[2] = r.remain[2];
}

Located missing(int level, int32_t at, int32_t rf, int32_t rv, int32_t rs) {
  Located r;
  r.found = false;
  r.level = level;
  r.delim = 0xFF - level;
  r.remain[0] = rf;
  r.remain[1] = rv;
  r.remain[2] = rs;
  r.start = r.end = at;
  return r;
}

// x - 1 without running below the smallest integer.
inline int32_t minus1(int32_t x) {
  return x == INT32_MIN ? INT32_MIN : x - 1;
}

// First byte at or above `limit` in [from, to), or `to`.
// With SMISDATA the segment mark is data and closes nothing.
inline int32_t find_delim(const unsigned char *d, int32_t from, int32_t to, unsigned char limit,
                          bool smisdata = false) {
  while (from < to && (d[from] < limit || (smisdata && d[from] == SM)))
    ++from;
  return from;
}

} // namespace

CachePair take_cache() {
  if (g_arm_field != nullptr && g_arm_start != nullptr) {
    CachePair c{g_arm_field, g_arm_start};
    g_arm_field = nullptr;
    g_arm_start = nullptr;
    return c;
  }
  g_arm_field = nullptr;
  g_arm_start = nullptr;
  g_priv_field = 0;
  g_priv_start = nullptr;
  return CachePair{&g_priv_field, &g_priv_start};
}

void free_input(unsigned char *p) {
  if (!rt::is_constant(p)) KQfree(p);
}

int32_t skip_fields(unsigned char *data, int32_t len, int32_t pos, int32_t skip, int32_t *left) {
  if (skip <= 0) return pos;
  if (pos >= len) {
    *left = skip;
    return -1;
  }
  unsigned char *p = data + pos, *end = data + len;
  const bool stopped = !rt::is_constant(data);
  unsigned char saved = end[-1];
  if (stopped) end[-1] = AM;
  int32_t result = -1;
  for (;;) {
    unsigned char *q = next_mark(p, end, stopped);
    if (q == end || (q == end - 1 && saved != AM)) break; // ran out
    p = q + 1;
    if (--skip == 0) {
      result = static_cast<int32_t>(p - data);
      break;
    }
    if (p == end) break;
  }
  if (stopped) end[-1] = saved;
  if (result < 0) *left = skip;
  return result;
}

Located locate(STR a, int32_t f, int32_t v, int32_t s, CachePair cache) {
  const int32_t len = a.length > 0 ? a.length : 0;
  unsigned char *d = a.data != nullptr ? a.data : g_empty_base + 1;
  const bool smisdata = runtime_tunables().smisdata;
  auto field_end_at = [&](int32_t from) {
    if (!smisdata) return find_delim(d, from, len, 0xFE);
    const void *m = from < len ? std::memchr(d + from, AM, len - from) : nullptr;
    return m ? static_cast<int32_t>(static_cast<const unsigned char *>(m) - d) : len;
  };

  if (v == 0 && s > 0) v = 1;
  if (f == 0) {
    if (v == 0) {
      Located r;
      r.found = true;
      r.level = 0;
      r.delim = 0xFF;
      r.start = -1;
      r.end = len;
      publish(r);
      return r;
    }
    f = 1;
  }
  if (f < 0) {
    Located r = missing(0, len, minus1(f), v, s);
    publish(r);
    return r;
  }

  // Where to start the field scan: the cached field when it helps.
  int32_t pos = 0, cur = 1;
  const int32_t c = *cache.field;
  unsigned char *cs = *cache.start;
  if (f > 1 && c > 0 && cs != nullptr && cs >= d && cs <= d + len && (cs == d ? c == 1 : cs[-1] == AM)) {
    const int32_t off = static_cast<int32_t>(cs - d);
    if (c > f && c - f + 1 < f) {
      int32_t need = c - f + 1, p = off;
      while (need > 0 && p > 0) {
        --p;
        if (d[p] == AM) --need;
      }
      if (need == 0) {
        pos = p + 1;
        cur = f;
      }
    } else if (c <= f) {
      pos = off;
      cur = c;
    }
  }
  if (cur < f) {
    int32_t left = 0;
    int32_t p = skip_fields(d, len, pos, f - cur, &left);
    if (p < 0) {
      Located r = missing(0, len, left, v, s);
      publish(r);
      return r;
    }
    pos = p;
  }
  *cache.field = f;
  *cache.start = d + pos;

  const int32_t fe = field_end_at(pos);
  Located r;
  r.field_start = pos;
  r.field_end = fe;
  if (v == 0) {
    r.found = true;
    r.level = 1;
    r.delim = 0xFE;
    r.start = pos - 1;
    r.end = fe;
    publish(r);
    return r;
  }
  // Values of the field.
  int32_t vs = pos;
  if (v < 0) {
    Located m = missing(1, fe, 0, minus1(v), s);
    m.field_start = pos;
    m.field_end = fe;
    publish(m);
    return m;
  }
  for (int32_t k = v - 1; k > 0; --k) {
    int32_t q = find_delim(d, vs, fe, VM, smisdata);
    if (q >= fe) {
      Located m = missing(1, fe, 0, k, s);
      m.field_start = pos;
      m.field_end = fe;
      publish(m);
      return m;
    }
    vs = q + 1;
  }
  const int32_t ve = find_delim(d, vs, fe, VM, smisdata);
  r.value_start = vs;
  r.value_end = ve;
  if (s == 0) {
    r.found = true;
    r.level = 2;
    r.delim = 0xFD;
    r.start = vs - 1;
    r.end = ve;
    publish(r);
    return r;
  }
  // Subvalues of the value.
  int32_t ss = vs;
  auto miss_sub = [&](int32_t k) {
    Located m = missing(2, ve, 0, 0, k);
    m.field_start = pos;
    m.field_end = fe;
    m.value_start = vs;
    m.value_end = ve;
    publish(m);
    return m;
  };
  if (s < 0) return miss_sub(minus1(s));
  for (int32_t k = s - 1; k > 0; --k) {
    int32_t q = find_delim(d, ss, ve, SVM, smisdata);
    if (q >= ve) return miss_sub(k);
    ss = q + 1;
  }
  r.found = true;
  r.level = 3;
  r.delim = 0xFC;
  r.start = ss - 1;
  r.end = find_delim(d, ss, ve, SVM, smisdata);
  publish(r);
  return r;
}

} // namespace velmora::dyn

using namespace velmora;

extern "C" {

KQ_EXPORT void dyn_setcache(int32_t *field, unsigned char **start) {
  dyn::g_arm_field = field;
  dyn::g_arm_start = start;
}

KQ_EXPORT int dyn_findpos(unsigned char **start, unsigned char **end, STR *array, int32_t field,
                          int32_t value, int32_t subvalue) {
  dyn::Located r = dyn::locate(*array, field, value, subvalue, dyn::take_cache());
  unsigned char *base = array->data != nullptr ? array->data : dyn::g_empty_base + 1;
  if (start != nullptr) *start = base + r.start;
  if (end != nullptr) *end = base + r.end;
  return r.found ? 0 : 1;
}

KQ_EXPORT STR dyn_xtract(STR array, int32_t field, int32_t value, int32_t subvalue) {
  dyn_nullflag = 0;
  dyn::CachePair cache = dyn::take_cache();
  if (field == 0 && value == 0 && subvalue == 0) {
    *cache.field = 0;
    *cache.start = nullptr;
    return STR{0, nullptr};
  }
  dyn::Located r = dyn::locate(array, field, value, subvalue, cache);
  if (!r.found) {
    *cache.field = 0;
    *cache.start = nullptr;
    return STR{0, nullptr};
  }
  int32_t n = r.end - r.start - 1;
  if (n <= 0) return STR{0, nullptr};
  STR e{n, array.data + r.start + 1};
  if (n == 1 && e.data[0] == SQLNUL[0]) dyn_nullflag = 1;
  return e;
}

KQ_EXPORT STR dyn_extract(STR array, int32_t field, int32_t value, int32_t subvalue) {
  STR e = dyn_xtract(array, field, value, subvalue);
  auto *p = rt::must_alloc(static_cast<size_t>(e.length));
  if (e.length) std::memcpy(p, e.data, e.length);
  return STR{e.length, p};
}
}
