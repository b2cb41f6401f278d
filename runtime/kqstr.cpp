// Counted strings: the exported constant strings, conversions to and from
// NUL-terminated strings, and the copy and join routines that write into
// buffers the caller has sized.
//
// The constant strings share one packed read-only area; quotes, kwotes and
// the one-mark strings overlap in it (kwotes is quotes plus the field mark
// that follows).
#include <cstring>

#include "rt_internal.h"
#include "velmora/errors.h"

extern "C" void *Pmalloc(size_t n); // print-unit arena allocator

namespace {
// " " | \ " ' FE | FD FC FF , 07 | DICT &SAVEDLISTS& STACKWRITE RELLEVEL LOGIN &DEVICE& PDICT
const unsigned char kArea[] = " \\\"'\xFE\xFD\xFC\xFF,\x07"
                              "DICT&SAVEDLISTS&STACKWRITERELLEVELLOGIN&DEVICE&PDICT";
constexpr STR at(int32_t len, size_t off) {
  return STR{len, const_cast<unsigned char *>(kArea) + off};
}

// A NUL-terminated copy of s in memory from the given allocator; null when
// the allocator has none.
char *terminated_copy(STR s, void *(*allocate)(size_t)) {
  int32_t n = s.length > 0 ? s.length : 0;
  auto *p = static_cast<char *>(allocate(static_cast<size_t>(n) + 1));
  if (p == nullptr) return nullptr;
  if (n) std::memcpy(p, s.data, n);
  p[n] = 0;
  return p;
}
} // namespace

namespace velmora::rt {
bool is_constant(const unsigned char *p) {
  if (p == nullptr) return false;
  auto u = reinterpret_cast<uintptr_t>(p);
  auto a = reinterpret_cast<uintptr_t>(kArea);
  auto s = reinterpret_cast<uintptr_t>(empty_sentinel());
  return (u >= a && u < a + sizeof kArea) || (u >= s && u < s + 16);
}
} // namespace velmora::rt

extern "C" {

const STR space = at(1, 0);
const STR quotes = at(3, 1);
const STR kwotes = at(4, 1);
const STR AMSTR = at(1, 4);
const STR VMSTR = at(1, 5);
const STR SVMSTR = at(1, 6);
const STR SMSTR = at(1, 7);
const STR COMMA = at(1, 8);
const STR BELL = at(1, 9);
const STR DICT = at(4, 10);
const STR SAVLST = at(12, 14);
const STR STKWRT = at(10, 26);
const STR RELLVL = at(8, 36);
const STR LOGIN = at(5, 44);
const STR DEVFIL = at(8, 49);
const STR PDICT = at(5, 57);
KQ_EXPORT STR nulstr = {0, nullptr};
KQ_EXPORT unsigned char SQLNUL[2] = {0x80, 0};

KQ_EXPORT STR strtSTR(const char *s) {
  size_t n = s ? std::strlen(s) : 0;
  auto *p = velmora::rt::must_alloc(n);
  if (n) std::memcpy(p, s, n);
  return STR{static_cast<int32_t>(n), p};
}

KQ_EXPORT char *STRtstr(STR s) {
  return terminated_copy(s, KQmalloc);
}

KQ_EXPORT char *STRtpstr(STR s) {
  return terminated_copy(s, Pmalloc);
}

KQ_EXPORT char *STRscpy(char *buffer, STR s) {
  int32_t n = s.length > 0 ? s.length : 0;
  if (n) std::memcpy(buffer, s.data, n);
  buffer[n] = 0;
  return buffer;
}

KQ_EXPORT STR STRcpy(STR dest, STR src) {
  if (src.length > 0) std::memmove(dest.data, src.data, src.length);
  return STR{src.length > 0 ? src.length : 0, dest.data};
}

KQ_EXPORT STR STRncpy(STR dest, STR src, int32_t n) {
  int32_t k = src.length < n ? src.length : n;
  if (k < 0) k = 0;
  if (k) std::memmove(dest.data, src.data, k);
  return STR{k, dest.data};
}

KQ_EXPORT STR STRcat(STR dest, STR src) {
  int32_t d = dest.length > 0 ? dest.length : 0;
  if (src.length > 0) std::memmove(dest.data + d, src.data, src.length);
  return STR{d + (src.length > 0 ? src.length : 0), dest.data};
}

KQ_EXPORT STR STRncat(STR dest, STR src, int32_t n) {
  if (n < 0) return dest;
  int32_t k = src.length < n ? src.length : n;
  if (k < 0) k = 0;
  int32_t d = dest.length > 0 ? dest.length : 0;
  if (k) std::memmove(dest.data + d, src.data, k);
  return STR{d + k, dest.data};
}

KQ_EXPORT STR strScpy(STR dest, const char *s) {
  size_t n = s ? std::strlen(s) : 0;
  if (n) std::memmove(dest.data, s, n);
  return STR{static_cast<int32_t>(n), dest.data};
}

KQ_EXPORT STR strScat(STR dest, const char *s) {
  size_t n = s ? std::strlen(s) : 0;
  int32_t d = dest.length > 0 ? dest.length : 0;
  if (n) std::memmove(dest.data + d, s, n);
  return STR{d + static_cast<int32_t>(n), dest.data};
}

KQ_EXPORT void memrcpy(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  while (n > 0) {
    --n;
    d[n] = s[n];
  }
}

KQ_EXPORT void bigger(STR *s, unsigned char **ptr, int32_t *allocated, int32_t n) {
  int64_t need = static_cast<int64_t>(s->length) + n;
  if (need <= *allocated) return;
  int64_t sum = static_cast<int64_t>(*allocated) + n;
  int64_t size = 1;
  if (sum > 0)
    while (size <= sum)
      size <<= 1;
  unsigned char *old = s->data;
  ptrdiff_t moved = (ptr != nullptr && *ptr != nullptr) ? *ptr - old : 0;
  unsigned char *p = nullptr;
  // A size beyond what a counted string can hold fails like an exhausted heap.
  if (size <= INT32_MAX) p = static_cast<unsigned char *>(KQrealloc(old, static_cast<size_t>(size)));
  if (p == nullptr) {
    s->data = nullptr;
    return;
  }
  if (ptr != nullptr && *ptr != nullptr) *ptr = p + moved;
  s->data = p;
  *allocated = static_cast<int32_t>(size);
}

KQ_EXPORT void STRnop(int32_t *, int, unsigned char *) {}
}
