// Parts of a string split at one delimiter byte, counted from 1 (the FIELD
// function and its assignments). dlminsert and dlmreplace build a new string
// and free their input; a part past the end is created by appending
// delimiters.
#include <cstring>

#include "dyn_internal.h"
#include "rt_internal.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"

namespace {
STR build(std::initializer_list<std::pair<const unsigned char *, int64_t>> pieces, int64_t fill_at = -1,
          int64_t fill_n = 0, unsigned char fill = 0) {
  int64_t total = fill_n;
  for (auto &x : pieces)
    total += x.second > 0 ? x.second : 0;
  if (total > INT32_MAX) fatal(KQMSG_NO_MEMORY);
  auto *out = velmora::rt::must_alloc(static_cast<size_t>(total));
  int64_t at = 0, i = 0;
  for (auto &x : pieces) {
    if (i++ == fill_at) {
      std::memset(out + at, fill, static_cast<size_t>(fill_n));
      at += fill_n;
    }
    if (x.second > 0) std::memcpy(out + at, x.first, static_cast<size_t>(x.second));
    at += x.second > 0 ? x.second : 0;
  }
  return STR{static_cast<int32_t>(total), out};
}

// Where part n of a string lies: the string's length, the delimiter byte,
// the part number (at least 1) and the part's bounds [b, e).
struct PartAt {
  int32_t len;
  unsigned char dl;
  int32_t n, b, e;
};

// The common frame of dlmreplace and dlminsert. When s has fewer than n
// parts, delimiters are appended until `part` is part n; otherwise `edit`
// builds the new string from where part n lies. The input is freed.
template <class Edit> STR edit_part(STR s, STR part, int delimiter, int32_t n, Edit edit) {
  PartAt at{s.length > 0 ? s.length : 0, static_cast<unsigned char>(delimiter), n < 1 ? 1 : n, 0, 0};
  int found = dlmfind(s, delimiter, at.n, &at.b, &at.e);
  STR r = found < at.n - 1
              ? build({{s.data, at.len}, {part.data, part.length}}, 1, int64_t(at.n - 1) - found, at.dl)
              : edit(at);
  velmora::dyn::free_input(s.data);
  return r;
}
} // namespace

extern "C" {

KQ_EXPORT int dlmfind(STR s, int delimiter, int32_t n, int32_t *start, int32_t *end) {
  const int32_t len = s.length > 0 ? s.length : 0;
  const unsigned char dl = static_cast<unsigned char>(delimiter);
  if (n < 1) n = 1;
  int32_t found = 0, p = 0;
  while (found < n - 1) {
    const void *m = p < len ? std::memchr(s.data + p, dl, len - p) : nullptr;
    if (m == nullptr) break;
    p = static_cast<int32_t>(static_cast<const unsigned char *>(m) - s.data) + 1;
    ++found;
  }
  if (found < n - 1) {
    *start = *end = len;
    return found;
  }
  const void *m = p < len ? std::memchr(s.data + p, dl, len - p) : nullptr;
  *start = p;
  *end = m ? static_cast<int32_t>(static_cast<const unsigned char *>(m) - s.data) : len;
  return found;
}

KQ_EXPORT STR dlmextract(STR s, DLMSPEC spec) {
  int32_t n = spec.n < 1 ? 1 : spec.n, b, e;
  int found = dlmfind(s, spec.delimiter, n, &b, &e);
  if (found < n - 1 || e <= b) return spec.nocopy ? STR{0, nullptr} : STR{0, velmora::rt::must_alloc(0)};
  if (spec.nocopy) return STR{e - b, s.data + b};
  auto *out = velmora::rt::must_alloc(static_cast<size_t>(e - b));
  std::memcpy(out, s.data + b, e - b);
  return STR{e - b, out};
}

KQ_EXPORT STR dlmreplace(STR s, STR part, int delimiter, int32_t n) {
  return edit_part(s, part, delimiter, n, [&](const PartAt &at) {
    int32_t tail = at.e;                   // the closing delimiter and what follows
    if (at.e == at.len - 1) tail = at.len; // a closing delimiter that ends the string is dropped
    return build({{s.data, at.b}, {part.data, part.length}, {s.data + tail, at.len - tail}});
  });
}

KQ_EXPORT STR dlminsert(STR s, STR part, int delimiter, int32_t n) {
  return edit_part(s, part, delimiter, n, [&](const PartAt &at) {
    // Part n is the empty end of the string: the delimiter goes before it.
    if (at.b == at.len && at.n > 1) return build({{s.data, at.len}, {&at.dl, 1}, {part.data, part.length}});
    if (at.b == at.len) return build({{s.data, at.len}, {part.data, part.length}});
    return build({{s.data, at.b}, {part.data, part.length}, {&at.dl, 1}, {s.data + at.b, at.len - at.b}});
  });
}
}
