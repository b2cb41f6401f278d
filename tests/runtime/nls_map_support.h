// Helpers of the character-map tests: hexadecimal text, UTF-8 of a code
// point, a table under construction and text mapped through a table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hex_text.h"
#include "velmora/le_coding.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"

namespace nls_test {

using velmora::load_le16;
using velmora::load_le32;

inline std::string hex(const std::string &bytes) {
  return velmora::test::hex_bytes(bytes);
}

inline std::string utf8(uint32_t cp) {
  unsigned char b[4];
  int n = NLSuc2utf(cp, b);
  return std::string(reinterpret_cast<char *>(b), static_cast<size_t>(n));
}

// A table under construction, freed at the end of the test.
struct Table {
  NLSmapbuf m{0, nullptr};
  ~Table() { KQfree(m.table); }
  int add(const std::string &in, const std::string &out, int width, int kind = NLS_ENTRY_ORDINARY) {
    return NLSbuildmap(&m, static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data(),
                       width, kind);
  }
  uint16_t word(size_t i) const { return load_le16(m.table + 112 + i * 2); }
  uint32_t words() const { return load_le32(m.table); }
  uint32_t flags() const { return load_le32(m.table + 4); }
};

// Maps text through a table and returns the bytes and the status.
inline std::string map(const std::string &text, const void *table, int mode, int *status = nullptr) {
  int st = 99;
  STR r = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                    const_cast<void *>(table), &st, mode);
  std::string s(reinterpret_cast<char *>(r.data), static_cast<size_t>(r.length));
  EXPECT_EQ(r.data[r.length], 0);
  KQfree(r.data);
  if (status != nullptr) *status = st;
  return s;
}

// ISO 8859-1 as a table map: every byte to the internal form of its code
// point and back, "?" the substitute on output.
inline void build_latin1(Table &in, Table &out) {
  ASSERT_EQ(in.add("", "EFBFBD", 0), 0);
  ASSERT_EQ(out.add("", "3F", 1), 0);
  for (unsigned b = 0; b < 256; ++b) {
    std::string ext(1, static_cast<char>(b));
    ASSERT_EQ(in.add(hex(ext), hex(utf8(b)), 0), 0);
    ASSERT_EQ(out.add(hex(utf8(b)), hex(ext), 1), 0);
  }
}

} // namespace nls_test
