// Trimming and field extraction: STRspn, the trims (trim, trimb, trimf,
// ptrim) and FIELD (xfield, field).
//
// The trims work in place on the caller's buffer: the result starts at the
// same address and is never longer. In NLS mode characters are whole UTF-8
// sequences. Blanks are space and tab, single bytes that never occur inside
// a multi-byte character, so the blank scans work on bytes; while the
// locale's character types are in force its white space (a no-break or an
// ideographic space, say) counts as blank too, and the scan steps by
// characters.
#include <cstring>

#include "conv_internal.h"
#include "rt_internal.h"
#include "velmora/errors.h"
#include "velmora/strtext.h"

namespace velmora::text {
namespace {

constexpr uint32_t kTrimHookBit = 1u << 8;

enum class TrimKind { Both = 1, Front = 2, Back = 3 };

inline bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

STR finish(STR s, int32_t n, bool reallocate) {
  s.length = n;
  if (reallocate && s.data != nullptr && !rt::is_constant(s.data)) {
    auto *p = static_cast<unsigned char *>(KQrealloc(s.data, static_cast<size_t>(n)));
    if (p != nullptr) s.data = p;
  }
  return s;
}

// Leading and trailing blanks removed, inner runs become one space.
int32_t trim_both(unsigned char *p, int32_t n) {
  int32_t out = 0;
  bool pending = false;
  for (int32_t i = 0; i < n; ++i) {
    if (is_blank(p[i])) {
      pending = out > 0;
      continue;
    }
    if (pending) p[out++] = ' ';
    pending = false;
    p[out++] = p[i];
  }
  return out;
}

int32_t trim_back(const unsigned char *p, int32_t n) {
  while (n > 0 && is_blank(p[n - 1]))
    --n;
  return n;
}

int32_t trim_front(unsigned char *p, int32_t n) {
  int32_t i = 0;
  while (i < n && is_blank(p[i]))
    ++i;
  if (i > 0 && n > i) std::memmove(p, p + i, static_cast<size_t>(n - i));
  return n - i;
}

// The same three trims by whole characters, with the locale's white space
// as blanks (its character types in force).
int32_t trim_chars(unsigned char *p, int32_t n, TrimKind kind, const conv::Classes &c) {
  const unsigned char *end = p + n;
  int32_t out = 0;
  int32_t keep_end = 0; // the output's length up to its last character that is not a blank
  bool seen = false, pending = false;
  for (const unsigned char *q = p; q < end;) {
    const int l = conv::char_len(q, end);
    const bool blank = c.blank(q, l);
    if (blank && (kind == TrimKind::Front ? !seen : kind == TrimKind::Both)) {
      pending = seen;
      q += l;
      continue;
    }
    if (kind == TrimKind::Both && pending && !blank) p[out++] = ' ';
    pending = false;
    std::memmove(p + out, q, static_cast<size_t>(l));
    out += l;
    q += l;
    if (!blank) keep_end = out;
    seen = true;
  }
  return kind == TrimKind::Front ? out : keep_end;
}

// Offers the string to the locale's trim hook. Returns true when the hook
// decided the result (s updated in place); s may also be replaced by the
// hook's text for the ordinary trimming to follow.
bool offer_hook(STR &s, TrimKind kind) {
  if (!(NLSon && NLSlcmode && (NLSHKflags & kTrimHookBit) && !(KQstatusflags & KQ_IN_NLS_HOOK))) return false;
  int code = 0;
  STR h = NLSHKtrim(s, static_cast<int>(kind), &code);
  auto release = [&]() {
    if (h.data != nullptr && h.data != s.data) KQfree(h.data);
  };
  if (code == -1) {
    release();
    return false;
  }
  if (code != 0 && code != 1) {
    release();
    warning(KQMSG_TRIM_HOOK_CODE);
    return true;
  }
  if (h.length > s.length) {
    release();
    warning(KQMSG_TRIM_HOOK_LONGER);
    return true;
  }
  if (h.length > 0 && h.data != s.data) std::memmove(s.data, h.data, static_cast<size_t>(h.length));
  release();
  s.length = h.length > 0 ? h.length : 0;
  return code == 0;
}

STR run_trim(STR s, bool reallocate, TrimKind kind) {
  if (s.length <= 0 || s.data == nullptr) return finish(s, 0, reallocate);
  if (offer_hook(s, kind)) return finish(s, s.length, reallocate);
  int32_t n = s.length;
  if (const conv::Classes c; c.locale()) return finish(s, trim_chars(s.data, n, kind, c), reallocate);
  switch (kind) {
  case TrimKind::Both:
    n = trim_both(s.data, n);
    break;
  case TrimKind::Front:
    n = trim_front(s.data, n);
    break;
  case TrimKind::Back:
    n = trim_back(s.data, n);
    break;
  }
  return finish(s, n, reallocate);
}

// One character of the trim character argument.
struct Unit {
  const unsigned char *p;
  int len;
};

bool at(const unsigned char *p, const unsigned char *end, Unit c) {
  return end - p >= c.len && std::memcmp(p, c.p, static_cast<size_t>(c.len)) == 0;
}

// The trims of ptrim that take a character: every c removed (A), leading
// (L), trailing (T) or both (B) runs removed, or both removed with inner
// runs reduced to one (R).
int32_t trim_char(unsigned char *s, int32_t n, Unit c, unsigned char type) {
  const unsigned char *end = s + n;
  const unsigned char *first = s;
  const unsigned char *last = end;
  if (type != 'T' && type != 'A')
    while (first < end && at(first, end, c))
      first += c.len;
  if (type != 'L' && type != 'A') {
    // Trailing runs: walk forward to find where the final run of c begins.
    const unsigned char *p = first;
    const unsigned char *run = nullptr;
    while (p < end) {
      if (at(p, end, c)) {
        if (run == nullptr) run = p;
        p += c.len;
      } else {
        run = nullptr;
        p += conv::char_len(p, end);
      }
    }
    if (run != nullptr) last = run;
  }
  int32_t out = 0;
  bool prev_c = false;
  for (const unsigned char *p = first; p < last;) {
    if (at(p, last, c)) {
      if (type == 'A' || (type == 'R' && prev_c)) {
        p += c.len;
        continue;
      }
      prev_c = true;
      std::memmove(s + out, p, static_cast<size_t>(c.len));
      out += c.len;
      p += c.len;
      continue;
    }
    prev_c = false;
    int l = conv::char_len(p, last);
    std::memmove(s + out, p, static_cast<size_t>(l));
    out += l;
    p += l;
  }
  return out;
}

} // namespace
} // namespace velmora::text

using namespace velmora::text;

extern "C" {

KQ_EXPORT int STRspn(STR s, STR set) {
  int n = 0;
  for (int32_t i = 0; i < s.length; ++i) {
    if (set.length <= 0 || std::memchr(set.data, s.data[i], static_cast<size_t>(set.length)) == nullptr)
      break;
    ++n;
  }
  return n;
}

KQ_EXPORT STR trim(STR s, int reallocate) {
  return run_trim(s, reallocate != 0, TrimKind::Both);
}

KQ_EXPORT STR trimb(STR s, int reallocate) {
  return run_trim(s, reallocate != 0, TrimKind::Back);
}

KQ_EXPORT STR trimf(STR s, int reallocate) {
  return run_trim(s, reallocate != 0, TrimKind::Front);
}

KQ_EXPORT STR ptrim(STR s, STR character, STR type, int reallocate) {
  unsigned char t = type.length > 0 ? velmora::conv::upper(type.data[0]) : 'R';
  switch (t) {
  case 'D':
    return trim(s, reallocate);
  case 'E':
    return trimb(s, reallocate);
  case 'F':
    return trimf(s, reallocate);
  case 'A':
  case 'B':
  case 'L':
  case 'R':
  case 'T':
    break;
  default:
    return s;
  }
  if (character.length <= 0 || s.length <= 0) return s;
  Unit c{character.data, velmora::conv::char_len(character.data, character.data + character.length)};
  int32_t n = trim_char(s.data, s.length, c, t);
  return finish(s, n, reallocate != 0);
}

KQ_EXPORT STR xfield(STR s, STR delimiter, int32_t occurrence, int32_t count, int32_t *start, int32_t *end) {
  using velmora::conv::char_len;
  if (occurrence < 1) occurrence = 1;
  if (count < 1) count = 1;
  const int32_t len = s.length > 0 ? s.length : 0;
  auto chars = [&](int32_t bytes) { return NLSon ? NLSSTRlen(bytes, s.data) : bytes; };
  if (delimiter.length <= 0) {
    *start = 0;
    *end = chars(len) + 1;
    return STR{len, s.data};
  }
  if (len == 0) {
    *start = 0;
    *end = occurrence == 1 ? 1 : 0;
    return STR{0, s.data};
  }
  const unsigned char *d = delimiter.data;
  const int dl = char_len(d, d + delimiter.length);
  const unsigned char *p = s.data;
  const unsigned char *stop = s.data + len;
  auto is_delim = [&](const unsigned char *q) {
    return stop - q >= dl && std::memcmp(q, d, static_cast<size_t>(dl)) == 0;
  };
  // Pass occurrence - 1 delimiters.
  for (int32_t passed = 0; passed < occurrence - 1;) {
    if (p >= stop) {
      *start = 0;
      *end = 0;
      return STR{0, nullptr};
    }
    if (is_delim(p)) {
      ++passed;
      p += dl;
    } else {
      p += char_len(p, stop);
    }
  }
  const unsigned char *from = p;
  for (int32_t taken = 0; p < stop;) {
    if (is_delim(p)) {
      if (++taken == count) break;
      p += dl;
    } else {
      p += char_len(p, stop);
    }
  }
  *start = chars(static_cast<int32_t>(from - s.data));
  *end = p < stop ? chars(static_cast<int32_t>(p - s.data)) + 1 : chars(len) + 1;
  return STR{static_cast<int32_t>(p - from), const_cast<unsigned char *>(from)};
}

KQ_EXPORT STR field(STR s, STR delimiter, int32_t occurrence, int32_t count, int32_t *start, int32_t *end) {
  STR r = xfield(s, delimiter, occurrence, count, start, end);
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(r.length)));
  if (b == nullptr) fatal(KQMSG_NO_MEMORY);
  if (r.length > 0) std::memcpy(b, r.data, static_cast<size_t>(r.length));
  return STR{r.length, b};
}
}
