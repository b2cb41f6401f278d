// Fuzz target of the object converter and the symbol-table reader: random
// objects (sound ones damaged at random) go through Convertobject from a
// chosen byte order and float format, exactly as large as their bytes, so
// any access outside them is caught. The result is 0 or -1 with errno
// EINVAL, EDOM or ERANGE; an object that converted between IEEE formats
// converts back to its original bytes; SYMload on the object (as a file
// in the engine's order, and as the original file when it was in the other
// order) answers 0, 1 or -1 and leaves tables that can be walked and freed.
//
// Input: byte 0 chooses the source byte order (bits 0-1: 1, 2, 3, 1) and
// float format (bits 2-3: 16, 17, 18, 9); the rest is the object.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/object_code.h"

namespace {

[[noreturn]] void fail(const char *what, int value) {
  std::fprintf(stderr, "object_convert_fuzz: %s (%d)\n", what, value);
  std::abort();
}

void check_result(int rc, const char *what) {
  if (rc == 0) return;
  if (rc != -1) fail(what, rc);
  if (errno != EINVAL && errno != EDOM && errno != ERANGE) fail(what, errno);
}

// SYMload on the bytes as a file, with the given engine-order header.
void load_symbols(const std::vector<unsigned char> &file, const unsigned char *header) {
  if (file.empty()) return;
  FILE *f = fmemopen(const_cast<unsigned char *>(file.data()), file.size(), "rb");
  if (f == nullptr) return;
  SYMentry *syms = nullptr;
  uint16_t *lines = nullptr;
  errno = 0;
  int rc = SYMload(f, 0, header, &syms, &lines);
  std::fclose(f);
  if (rc != 0 && rc != 1 && rc != -1) fail("SYMload result", rc);
  if (rc != 0) return;
  uint16_t n = static_cast<uint16_t>(header[OBJHDR_NSYMSLOTS] | header[OBJHDR_NSYMSLOTS + 1] << 8);
  size_t total = 0;
  for (uint16_t i = 0; i < n; ++i)
    total += std::strlen(syms[i].name);
  uint32_t nlines = Getword(header + OBJHDR_NLINES, KQ_ORDER_NATIVE);
  for (uint32_t i = 0; i < nlines; ++i)
    total += lines[i];
  if (total == SIZE_MAX) std::abort(); // keeps the walk
  KQfree(syms);
  KQfree(lines);
}

// Whether the sections of an object (read in its own order) follow one another without
// overlapping (in a damaged object they may overlap, and then converting
// back need not give the original bytes).
bool sections_in_order(const std::vector<unsigned char> &o, int order) {
  if (o.size() < OBJHDR_SIZE) return false;
  const unsigned char *h = o.data();
  auto u16 = [&](size_t at) { return uint64_t{Getshort(h + at, order)}; };
  auto u32 = [&](size_t at) { return uint64_t{Getword(h + at, order)}; };
  unsigned char f[4];
  std::memcpy(f, h + OBJHDR_FLAGS, 4);
  Bitmaskflip(f, order, KQ_ORDER_NATIVE);
  uint32_t flags = Getword(f, KQ_ORDER_NATIVE);
  bool compact = flags & OBJF_COMPACT;
  uint64_t end = OBJHDR_SIZE + u32(OBJHDR_CODESIZE) + u16(OBJHDR_NNAMED) * (compact ? 8 : 36);
  if (u32(OBJHDR_POOLOFF) < end) return false;
  end = u32(OBJHDR_POOLOFF) + u32(OBJHDR_POOLSIZE);
  for (uint64_t i = 0; i < u16(OBJHDR_NRECORDS); ++i) {
    if (end >= o.size()) return false;
    unsigned char type = o[end];
    end += 1 + ((type == OBJREC_STRING || type == OBJREC_STRING2 || type == OBJREC_DOUBLE) ? 8 : 4);
  }
  if (u32(OBJHDR_SYMOFF) != 0) {
    if (u32(OBJHDR_SYMOFF) < end) return false;
    end = u32(OBJHDR_SYMOFF) + u16(OBJHDR_NSYMS) * (compact ? 12 : 40);
  }
  return (flags & OBJF_NO_DEBUG) || u32(OBJHDR_LINEOFF) >= end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const int kOrders[4] = {1, 2, 3, 1};
  static const int kFormats[4] = {16, 17, 18, 9};
  int from = kOrders[data[0] & 3];
  int format = kFormats[data[0] >> 2 & 3];
  const std::vector<unsigned char> original(data + 1, data + size);

  // The code converter alone, on the whole input.
  std::vector<unsigned char> code(original);
  errno = 0;
  check_result(Convertcode(code.data(), code.data() + code.size(), from, 2), "Convertcode");

  // The whole object.
  std::vector<unsigned char> object(original);
  errno = 0;
  int rc = Convertobject(object.size(), object.data(), from, 2, format, KQ_FLOAT_NATIVE);
  check_result(rc, "Convertobject");
  if (rc == 0 && (format & (KQ_FLOAT_IEEE_UNITS | KQ_FLOAT_SHORT_EXP)) == 0 &&
      sections_in_order(original, from)) {
    std::vector<unsigned char> back(object);
    if (Convertobject(back.size(), back.data(), 2, from, KQ_FLOAT_NATIVE, format) != 0)
      fail("converting back failed", errno);
    if (back != original) fail("converting back changed the object", 0);
  }

  if (object.size() >= OBJHDR_SIZE && rc == 0) {
    unsigned char header[OBJHDR_SIZE];
    std::memcpy(header, object.data(), OBJHDR_SIZE);
    header[OBJHDR_FLAGS] &= static_cast<unsigned char>(~OBJF_CONVERTED);
    load_symbols(object, header);
    if (from != KQ_ORDER_NATIVE) {
      header[OBJHDR_FLAGS] |= OBJF_CONVERTED;
      load_symbols(original, header);
    }
  }
  return 0;
}
