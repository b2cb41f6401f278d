// The routines by which a GCI function converts its arguments: loads (a
// BASIC value into native data), inits (an empty native buffer for an
// output argument) and stores (native data into a BASIC value). The family
// contract is at the head of include/velmora/gci.h.
//
// Native buffers of the varying forms: a 16-bit length (or unit count),
// then the bytes (or units); a varying wide text also ends with a zero
// unit. A load never writes more than the capacity it is given: a longer
// text is cut to it.
#include "velmora/gci.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "velmora/errors.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/select.h"
#include "velmora/strtext.h"

namespace {

constexpr uint16_t kWideBlank = 0x0020;
// A code point a 16-bit unit cannot hold becomes the replacement character.
constexpr uint16_t kReplacement = 0xFFFD;
constexpr uint32_t kLastUnit = 0xFFFF;
// Added to a negative signed reading of a 32-bit word to recover its unsigned value.
constexpr double kTwoTo32 = 4294967296.0;
// The first unsigned value that no longer fits a signed 32-bit integer.
constexpr uint32_t kTwoTo31 = 0x80000000u;

// The session's GCI maps when text is to be mapped (NLS on and a map set).
void *gci_out_map() {
  if (!NLSon) return nullptr;
  void *in = nullptr, *out = nullptr;
  velmora::nls_gci_maps(&in, &out);
  return out;
}
void *gci_in_map() {
  if (!NLSon) return nullptr;
  void *in = nullptr, *out = nullptr;
  velmora::nls_gci_maps(&in, &out);
  return in;
}

bool has_text(const vdesc *v) {
  return v->type == VD_STRING || v->type == VD_DOUBLE || v->type == VD_INTEGER;
}

// The text of a value as the loads make it, in new memory: numbers at the
// session's PRECISION, integers in decimal, strings through the output map
// when mapped is set. Fatal 40022 (null data) for another type.
STR load_text(vdesc *v, bool mapped) {
  if (!has_text(v)) {
    fatal(KQMSG_BAD_TYPE);
    return STR{0, nullptr};
  }
  // Only strings go through the map; numbers are always copied as str_load writes them.
  void *map = v->type == VD_STRING && mapped ? gci_out_map() : nullptr;
  if (map) {
    int error = 0;
    return NLSSTRmap(v->w0.len, v->w1.data, map, &error, NLS_MAP_ALL);
  }
  const STR s = str_load(v);
  // sl_tem tells whether str_load made new memory for this text. It is read straight after that
  // call, before another can change it, and decides whether the source is freed once copied.
  const bool made = sl_tem != 0;
  STR copy{s.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(s.length) + 1))};
  if (s.length > 0) std::memcpy(copy.data, s.data, static_cast<size_t>(s.length));
  copy.data[s.length] = '\0';
  if (made) KQfree(s.data);
  return copy;
}

// A string store: the value takes data (new memory) of length n.
void take_string(vdesc *v, unsigned char *data, int32_t n) {
  v->type = VD_STRING;
  v->w0.len = n;
  v->w1.data = data;
  // The value now owns the memory, so whoever passed data in must not free it.
  v->owns = 1;
  v->flag = 0;
  // The cached field position belonged to the previous text and must not be used with the new one.
  v->cache_field = 0;
  v->cache_start = nullptr;
  v->imark = 1;
}

// Copies n bytes into new memory through the input map when one is set.
unsigned char *store_bytes(const unsigned char *text, int32_t n, vdesc *v) {
  if (void *map = gci_in_map()) {
    int error = 0;
    const STR m = NLSSTRmap(n, text, map, &error, NLS_MAP_ALL);
    take_string(v, m.data, m.length);
    return m.data;
  }
  // One byte more than the text, so even a length of 0 gives a real block that holds the
  // terminator.
  auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1));
  if (n > 0) std::memcpy(copy, text, static_cast<size_t>(n));
  copy[n] = '\0';
  take_string(v, copy, n);
  return copy;
}

// Callers return null as soon as this is false, so no wide conversion runs without NLS.
bool need_nls() {
  if (NLSon) return true;
  fatal(KQMSG_WIDE_NEEDS_NLS);
  return false;
}

// A size of 0 marks an unknown element type. The array routines test for it before allocating or
// copying, which lets their last branch assume GCI_DOUBLE.
size_t element_size(int32_t type) {
  switch (type) {
  case GCI_INT16:
    return sizeof(int16_t);
  case GCI_INT32:
  case GCI_LONG32:
    return sizeof(int32_t);
  case GCI_FLOAT:
    return sizeof(float);
  case GCI_DOUBLE:
    return sizeof(double);
  default:
    return 0;
  }
}

// The matrix must be rows by columns (fatal 40006 otherwise).
bool shape_matches(const vdesc *m, int32_t rows, int32_t cols) {
  if (m->type == VD_MATRIX && m->w0.rows == rows && m->w1.cols == cols && rows >= 1 && cols >= 1) return true;
  fatal(m->type == VD_MATRIX ? KQMSG_BAD_DIMENSION : KQMSG_BAD_TYPE);
  return false;
}

// Drops the fraction and clamps to the 32-bit range: 2.9 gives 2, -2.9 gives -2, 3e9 gives
// 2147483647. The tests are written negated so that NaN fails the first one and gives the minimum
// instead of reaching the cast.
int32_t truncated(double d) {
  if (!(d > std::numeric_limits<int32_t>::min() - 1.0)) return std::numeric_limits<int32_t>::min();
  if (!(d < std::numeric_limits<int32_t>::max() + 1.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(d));
}

// 16-bit units of internal text: one unit per character.
uint16_t *to_units(const unsigned char *text, int32_t length, int32_t *count) {
  // The count is in characters, not bytes, because gci_map_to_unicode makes one unit per
  // character.
  const int32_t chars = NLSSTRlen(length, text);
  *count = chars;
  return gci_map_to_unicode(text, chars);
}

// The text of a value in 16-bit units, without the GCI map.
uint16_t *wide_text(vdesc *v, int32_t *count) {
  const STR t = load_text(v, false);
  // On failure the count is left as the caller set it.
  if (!t.data) return nullptr;
  uint16_t *w = to_units(t.data, t.length, count);
  KQfree(t.data);
  return w;
}

// A varying-text buffer: the 16-bit length word, then room for capacity
// items of the given size (and extra items after them).
void *varying(int32_t capacity, size_t item, int32_t extra) {
  const size_t n = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  // Capacity 10 with 2-byte items and 1 extra takes 2 + 11 * 2 = 24 bytes. The memory is zeroed,
  // so the length word already reads 0 and an untouched buffer is a valid empty text.
  return KQcalloc(1, sizeof(uint16_t) + (n + static_cast<size_t>(extra)) * item);
}

// Despite the name nothing is copied: the pointer held by the value is returned, and the value
// goes on holding it.
template <class T> T *copy_of_handle(vdesc *v, unsigned char type) {
  if (v->type == type) return static_cast<T *>(v->w0.obj);
  fatal(KQMSG_BAD_TYPE);
  return nullptr;
}

} // namespace

extern "C" {

// ---- Stores ---------------------------------------------------------------

KQ_EXPORT void int_store(int32_t n, vdesc *v) {
  // The fields are overwritten and nothing is released, so an old value that needs freeing must be
  // released first, as array_store does with rel_var.
  v->type = VD_INTEGER;
  v->w0.ival = n;
  v->imark = 1;
}

// Values below 2^31 are stored as integers, larger ones as doubles, since they would turn negative
// in a signed integer.
KQ_EXPORT double dword_store(uint32_t n, vdesc *v) {
  if (n < kTwoTo31) {
    int_store(static_cast<int32_t>(n), v);
    return n;
  }
  // For n = 4294967295 the signed reading is -1, and -1 + 4294967296 gives 4294967295 again.
  const double d = static_cast<double>(static_cast<int32_t>(n)) + kTwoTo32;
  v->type = VD_DOUBLE;
  v->w0.dval = d;
  v->imark = 1;
  return d;
}

// The text must end with a zero byte and remains the caller's. The returned pointer is the value's
// own data, so it must not be freed separately.
KQ_EXPORT unsigned char *pchar_store(const char *text, vdesc *v) {
  return store_bytes(reinterpret_cast<const unsigned char *>(text), static_cast<int32_t>(std::strlen(text)), v);
}

// Trailing blanks of a fixed-length text are kept; the length is simply that up to the zero byte.
KQ_EXPORT unsigned char *lchar_store(const char *text, vdesc *v) {
  return pchar_store(text, v);
}

// Takes over the caller's memory: with a map set the text is converted and then freed, otherwise
// it becomes the value's data without a copy. Either way the caller must not use it as its own
// afterwards.
KQ_EXPORT void tchar_store(char *text, vdesc *v) {
  if (gci_in_map()) {
    pchar_store(text, v);
    KQfree(text);
    return;
  }
  take_string(v, reinterpret_cast<unsigned char *>(text), static_cast<int32_t>(std::strlen(text)));
}

// The length word gives the size, so the bytes need no terminator. It is read with memcpy, which
// works whatever the buffer's alignment.
KQ_EXPORT vdesc *charvar_store(const void *varying_text, vdesc *v) {
  uint16_t n = 0;
  std::memcpy(&n, varying_text, sizeof n);
  store_bytes(static_cast<const unsigned char *>(varying_text) + sizeof n, n, v);
  return v;
}

// The length is fixed at 1, so a zero byte is stored as a one-byte text and not as an empty one.
KQ_EXPORT void char1_store(unsigned char c, vdesc *v) {
  store_bytes(&c, 1, v);
}

KQ_EXPORT vdesc *pSTR_store(int32_t length, const unsigned char *data, vdesc *v) {
  store_bytes(data, length > 0 ? length : 0, v);
  return v;
}

// Neither copies nor maps: the value takes data as it stands, and with it the duty to free it.
KQ_EXPORT void tSTR_store(int32_t length, unsigned char *data, vdesc *v) {
  take_string(v, data, length);
}

KQ_EXPORT void DB_store(void *file, vdesc *v) {
  v->type = VD_FILE;
  v->w0.obj = file;
  v->imark = 1;
}

// Unlike the file stores, which keep the pointer they are given, this puts a newly allocated list
// structure in the value. It must be initialised before SELcpy fills it.
KQ_EXPORT void SEL_store(void *list, vdesc *v) {
  auto *held = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  SELinit(held);
  SELcpy(held, static_cast<sellist *>(list));
  v->type = VD_SELECT;
  v->w0.obj = held;
  v->imark = 1;
}

KQ_EXPORT void SEQ_store(void *seq, vdesc *v) {
  v->type = VD_SEQFILE;
  v->w0.obj = seq;
  v->imark = 1;
}

KQ_EXPORT void array_store(const void *array, vdesc *matrix, int32_t rows, int32_t cols, int32_t type) {
  const size_t size = element_size(type);
  // An unknown type, an empty shape or a target that is no matrix is ignored without an error,
  // whereas array_load raises a fatal for a bad shape.
  if (size == 0 || rows < 1 || cols < 1 || matrix->type != VD_MATRIX) return;
  const auto *bytes = static_cast<const unsigned char *>(array);
  const int64_t n = static_cast<int64_t>(rows) * cols;
  // Only as many elements as the matrix holds are stored: 6 values into a 2 by 2 matrix store the
  // first 4. A larger matrix keeps its remaining elements unchanged.
  const int64_t room = static_cast<int64_t>(matrix->w0.rows) * matrix->w1.cols;
  for (int64_t i = 0; i < n && i < room; ++i) {
    // The matrix's values start at elems[1], so native element i goes to i + 1.
    vdesc *e = &matrix->w2.elems[i + 1];
    rel_var(e);
    const unsigned char *p = bytes + i * static_cast<int64_t>(size);
    switch (type) {
    case GCI_INT16: {
      int16_t x;
      std::memcpy(&x, p, size);
      int_store(x, e);
      break;
    }
    case GCI_INT32:
    case GCI_LONG32: {
      int32_t x;
      std::memcpy(&x, p, size);
      int_store(x, e);
      break;
    }
    case GCI_FLOAT: {
      float x;
      std::memcpy(&x, p, size);
      num_store(x, e);
      break;
    }
    default: {
      double x;
      std::memcpy(&x, p, size);
      num_store(x, e);
      break;
    }
    }
  }
}

KQ_EXPORT unsigned char *pwchar_store(const uint16_t *wide, vdesc *v) {
  if (!need_nls()) return nullptr;
  unsigned char *text = gci_map_from_unicode(wide, wchar_strlen(wide));
  // The length is the byte count of the converted text, which can exceed the number of units.
  take_string(v, text, static_cast<int32_t>(std::strlen(reinterpret_cast<char *>(text))));
  return text;
}

KQ_EXPORT unsigned char *lwchar_store(const uint16_t *wide, vdesc *v) {
  return pwchar_store(wide, v);
}

// The wide text is freed even when the store is refused because NLS is off, so the caller gives it
// up in every case.
KQ_EXPORT void twchar_store(uint16_t *wide, vdesc *v) {
  pwchar_store(wide, v);
  KQfree(wide);
}

KQ_EXPORT unsigned char *wcharvar_store(const void *varying_wide, vdesc *v) {
  if (!need_nls()) return nullptr;
  uint16_t n = 0;
  std::memcpy(&n, varying_wide, sizeof n);
  // The length word counts units, not bytes, and the units begin right after it.
  const auto *units = reinterpret_cast<const uint16_t *>(static_cast<const unsigned char *>(varying_wide) + sizeof n);
  unsigned char *text = gci_map_from_unicode(units, n);
  take_string(v, text, static_cast<int32_t>(std::strlen(reinterpret_cast<char *>(text))));
  return text;
}

// ---- Loads and inits --------------------------------------------------------

KQ_EXPORT char *char_load(vdesc *v) {
  return reinterpret_cast<char *>(load_text(v, true).data);
}

// Gives exactly n bytes plus a zero byte: "abc" with n = 5 is padded to "abc" and two blanks, with
// n = 2 it is cut to "ab". The width counts bytes after mapping.
KQ_EXPORT char *lchar_load(vdesc *v, int32_t n) {
  const STR t = load_text(v, true);
  if (!t.data) return nullptr;
  const size_t width = n > 0 ? static_cast<size_t>(n) : 0;
  auto *out = static_cast<char *>(KQmalloc(width + 1));
  std::memset(out, ' ', width);
  std::memcpy(out, t.data, std::min(width, static_cast<size_t>(t.length)));
  out[width] = '\0';
  KQfree(t.data);
  return out;
}

KQ_EXPORT char *lchar_init(vdesc *, int32_t n) {
  const size_t width = n > 0 ? static_cast<size_t>(n) : 0;
  auto *out = static_cast<char *>(KQmalloc(width + 1));
  std::memset(out, ' ', width);
  out[width] = '\0';
  return out;
}

KQ_EXPORT void *charvar_load(vdesc *v, int32_t capacity) {
  const STR t = load_text(v, true);
  if (!t.data) return nullptr;
  void *buf = varying(capacity, 1, 0);
  const int32_t room = std::max(capacity, 0);
  // The smallest of text length, capacity and 65535 wins, because the length word has 16 bits; a
  // capacity of 70000 still stores at most 65535 bytes.
  const auto n = static_cast<uint16_t>(std::min({t.length, room, int32_t{UINT16_MAX}}));
  std::memcpy(buf, &n, sizeof n);
  std::memcpy(static_cast<unsigned char *>(buf) + sizeof n, t.data, n);
  KQfree(t.data);
  return buf;
}

KQ_EXPORT void *charvar_init(vdesc *, int32_t capacity) {
  return varying(capacity, 1, 0);
}

KQ_EXPORT STR STR_load(vdesc *v, int32_t *is_new) {
  *is_new = 0;
  // With no map to apply, the value's own memory is lent out. is_new stays 0, so the caller must
  // not free it and may use it only while the value keeps that text.
  if (v->type == VD_STRING && !gci_out_map()) return STR{v->w0.len, v->w1.data};
  const STR t = load_text(v, true);
  if (!t.data) return STR{0, nullptr};
  *is_new = 1;
  return t;
}

// Always returns new memory, unlike STR_load, so the caller can free it without a flag.
KQ_EXPORT STR tSTR_load(vdesc *v) {
  return load_text(v, true);
}

KQ_EXPORT void *DB_load(vdesc *v) {
  return copy_of_handle<void>(v, VD_FILE);
}

KQ_EXPORT void *SEL_load(vdesc *v) {
  return copy_of_handle<void>(v, VD_SELECT);
}

KQ_EXPORT void *SEQ_load(vdesc *v) {
  return copy_of_handle<void>(v, VD_SEQFILE);
}

KQ_EXPORT void *array_load(vdesc *matrix, int32_t rows, int32_t cols, int32_t type) {
  if (!shape_matches(matrix, rows, cols)) return nullptr;
  const size_t size = element_size(type);
  if (size == 0) return nullptr;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  // The result is one flat block in the matrix's own element order, owned by the caller.
  auto *out = static_cast<unsigned char *>(KQcalloc(static_cast<size_t>(n), size));
  for (int64_t i = 0; i < n; ++i) {
    const double d = num_load(&matrix->w2.elems[i + 1]);
    unsigned char *p = out + i * static_cast<int64_t>(size);
    if (type == GCI_INT16) {
      const auto x = static_cast<int16_t>(truncated(d));
      std::memcpy(p, &x, size);
    } else if (type == GCI_INT32 || type == GCI_LONG32) {
      const int32_t x = truncated(d);
      std::memcpy(p, &x, size);
    } else if (type == GCI_FLOAT) {
      const auto x = static_cast<float>(d);
      std::memcpy(p, &x, size);
    } else {
      std::memcpy(p, &d, size);
    }
  }
  return out;
}

// The matrix serves only to check the shape. Its values are not read, and the buffer starts out as
// zeros.
KQ_EXPORT void *array_init(vdesc *matrix, int32_t rows, int32_t cols, int32_t type) {
  if (!shape_matches(matrix, rows, cols)) return nullptr;
  const size_t size = element_size(type);
  if (size == 0) return nullptr;
  return KQcalloc(static_cast<size_t>(rows) * static_cast<size_t>(cols), size);
}

KQ_EXPORT uint16_t *wchar_load(vdesc *v) {
  if (!need_nls()) return nullptr;
  int32_t count = 0;
  // The count is dropped because the units end with a zero unit, which wchar_strlen can find.
  return wide_text(v, &count);
}

KQ_EXPORT uint16_t *lwchar_load(vdesc *v, int32_t n) {
  if (!need_nls()) return nullptr;
  int32_t count = 0;
  uint16_t *w = wide_text(v, &count);
  if (!w) return nullptr;
  const int32_t width = std::max(n, 0);
  // Width is in 16-bit units, with one more for the closing zero: "AB" with n = 4 gives A, B, two
  // blanks and the zero.
  auto *out = static_cast<uint16_t *>(KQmalloc((static_cast<size_t>(width) + 1) * sizeof(uint16_t)));
  for (int32_t i = 0; i < width; ++i)
    out[i] = i < count ? w[i] : kWideBlank;
  out[width] = 0;
  KQfree(w);
  return out;
}

KQ_EXPORT uint16_t *lwchar_init(vdesc *, int32_t n) {
  if (!need_nls()) return nullptr;
  const int32_t width = std::max(n, 0);
  auto *out = static_cast<uint16_t *>(KQmalloc((static_cast<size_t>(width) + 1) * sizeof(uint16_t)));
  for (int32_t i = 0; i < width; ++i)
    out[i] = kWideBlank;
  out[width] = 0;
  return out;
}

KQ_EXPORT void *wcharvar_load(vdesc *v, int32_t capacity) {
  if (!need_nls()) return nullptr;
  int32_t count = 0;
  uint16_t *w = wide_text(v, &count);
  if (!w) return nullptr;
  // The extra unit lies beyond the capacity and is already zero, so a text that fills the buffer
  // still ends with a zero unit.
  void *buf = varying(capacity, sizeof(uint16_t), 1);
  const auto n = static_cast<uint16_t>(std::min({count, std::max(capacity, 0), int32_t{UINT16_MAX}}));
  std::memcpy(buf, &n, sizeof n);
  // n counts units, so the copy is n * 2 bytes: "HELLO" at capacity 3 stores length 3 and the 6
  // bytes of HEL.
  std::memcpy(static_cast<unsigned char *>(buf) + sizeof n, w, n * sizeof(uint16_t));
  KQfree(w);
  return buf;
}

KQ_EXPORT void *wcharvar_init(vdesc *, int32_t capacity) {
  return varying(capacity, sizeof(uint16_t), 1);
}

// ---- Utilities ----------------------------------------------------------------

KQ_EXPORT int32_t wchar_strlen(const uint16_t *wide) {
  // Counts units up to the zero unit, not including it; the text must have one or the loop runs
  // past its end.
  int32_t n = 0;
  while (wide[n] != 0)
    ++n;
  return n;
}

// The caller must pass the number of characters, as NLSSTRlen gives it, and not bytes: the loop
// reads that many characters and never looks for an end.
KQ_EXPORT uint16_t *gci_map_to_unicode(const unsigned char *text, int32_t chars) {
  const int32_t n = std::max(chars, 0);
  auto *out = static_cast<uint16_t *>(KQmalloc((static_cast<size_t>(n) + 1) * sizeof(uint16_t)));
  const unsigned char *p = text;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t cp = 0;
    const int used = NLSutf2uc(p, &cp);
    // A character such as U+1F600 lies above 0xFFFF and becomes U+FFFD. It still takes one unit,
    // so the output always has n units.
    out[i] = used > 0 && cp <= kLastUnit ? static_cast<uint16_t>(cp) : kReplacement;
    // When nothing could be decoded, one byte is skipped so that the loop moves on.
    p += used > 0 ? used : 1;
  }
  out[n] = 0;
  return out;
}

KQ_EXPORT unsigned char *gci_map_from_unicode(const uint16_t *wide, int32_t count) {
  // A 16-bit unit needs at most 3 bytes in UTF-8, as U+20AC does, so 4 units reserve 4 * 3 + 1 =
  // 13 bytes and the loop can write without checking for room.
  constexpr size_t kMaxUtf = 3;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  auto *out = static_cast<unsigned char *>(KQmalloc(n * kMaxUtf + 1));
  size_t at = 0;
  for (size_t i = 0; i < n; ++i)
    at += static_cast<size_t>(NLSuc2utf(wide[i], out + at));
  out[at] = '\0';
  // Gives back the unused part of that worst-case size. The block may move, so only the returned
  // pointer is valid.
  return static_cast<unsigned char *>(KQrealloc(out, at + 1));
}

} // extern "C"
