// Cross-check of the character maps against the C library's iconv: for the
// encodings both know, a file of every code point converts to the same
// bytes in both directions.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nls_map_support.h"
#include "temp_dir.h"

namespace {

using namespace nls_test;
using velmora::test::TempDir;

// One iconv conversion descriptor, opened once and reset before each use,
// so that a loop over every code point does not reopen it each time.
class Iconv {
public:
  Iconv(const char *from, const char *to) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole of `in` converted; nothing when iconv refuses it.
  std::optional<std::string> convert(const std::string &in) {
    if (!ok()) return std::nullopt;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char *src = const_cast<char *>(in.data());
    size_t left = in.size();
    char *dst = out.data();
    size_t room = out.size();
    size_t rc = ::iconv(cd_, &src, &left, &dst, &room);
    if (rc != static_cast<size_t>(-1)) rc = ::iconv(cd_, nullptr, nullptr, &dst, &room);
    if (rc == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - room);
    return out;
  }

private:
  iconv_t cd_;
};

std::optional<std::string> iconv_convert(const char *from, const char *to, const std::string &in) {
  return Iconv(from, to).convert(in);
}

bool surrogate(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

// Every code point below `end` except the surrogates: as UTF-8 for iconv,
// in the internal form for the engine.
struct AllCodePoints {
  std::string utf8_text, internal;
  AllCodePoints(uint32_t end, const std::vector<uint32_t> &skip) {
    for (uint32_t cp = 0; cp < end; ++cp) {
      if (surrogate(cp) || std::binary_search(skip.begin(), skip.end(), cp)) continue;
      unsigned char b[4];
      internal.append(reinterpret_cast<char *>(b), static_cast<size_t>(NLSuc2utf(cp, b)));
      if (cp >= 0xF8F7 && cp <= 0xF8FF) {
        utf8_text += static_cast<char>(0xEF);
        utf8_text += static_cast<char>(0xA3);
        utf8_text += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        utf8_text += utf8(cp);
      }
    }
  }
};

// Converts the file of all code points both ways through a map and through
// iconv and compares the bytes; the file goes through a temporary folder as
// a caller's data would.
void cross_check(const char *iconv_name, const void *in, const void *out, uint32_t end,
                 const std::vector<uint32_t> &skip = {}) {
  AllCodePoints all(end, skip);
  auto expect = iconv_convert("UTF-8", iconv_name, all.utf8_text);
  ASSERT_TRUE(expect.has_value()) << iconv_name;
  TempDir dir;
  dir.write("internal", all.internal);
  const std::string internal = TempDir::read(dir.path() / "internal");
  int st = 1;
  const std::string ext = map(internal, out, NLS_MAP_ALL, &st);
  EXPECT_EQ(st, 0) << iconv_name;
  ASSERT_EQ(ext.size(), expect->size()) << iconv_name;
  EXPECT_TRUE(ext == *expect) << iconv_name;
  dir.write("external", *expect);
  const std::string back = map(TempDir::read(dir.path() / "external"), in, NLS_MAP_ALL, &st);
  EXPECT_EQ(st, 0) << iconv_name;
  EXPECT_TRUE(back == internal) << iconv_name;
}

struct Found {
  void *in = nullptr, *out = nullptr;
  uint32_t sum = 0;
  explicit Found(const char *name) {
    EXPECT_EQ(NLSfindmap(static_cast<int>(std::strlen(name)), name, &in, &out, &sum), 0);
  }
};

TEST(NlsMapIconv, BuiltinMapsMatchIconv) {
  Found u8("UTF8"), be("UNICODE"), le("CODEUNI");
  cross_check("UTF-8", u8.in, u8.out, 0x110000);
  cross_check("UCS-2BE", be.in, be.out, 0x10000);
  cross_check("UCS-2LE", le.in, le.out, 0x10000);
}

TEST(NlsMapIconv, Latin1MatchesIconv) {
  Table in, out;
  build_latin1(in, out);
  cross_check("ISO-8859-1", in.m.table, out.m.table, 0x100);
}

TEST(NlsMapIconv, Gb18030RangesMatchIconv) {
  // The one- and two-byte codes, and the four-byte codes outside the range
  // table, are the map's own entries (taken from iconv); every other
  // character must come out of the range table as iconv has it.
  Table in, out;
  ASSERT_EQ(in.add("", "EFBFBD", 0), 0);
  ASSERT_EQ(out.add("", "3F", 1), 0);
  int from_ranges = 0, own_entries = 0;
  std::vector<uint32_t> refused; // code points iconv itself cannot convert
  Iconv to_gb("UTF-8", "GB18030");
  ASSERT_TRUE(to_gb.ok());
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    if (surrogate(cp)) continue;
    auto gb = to_gb.convert(utf8(cp));
    if (!gb) {
      refused.push_back(cp);
      continue;
    }
    unsigned char four[4];
    if (gb->size() == 4 && NLSgbencode(cp, four, 1) == 4 &&
        gb->compare(0, 4, reinterpret_cast<char *>(four), 4) == 0) {
      ++from_ranges;
      continue;
    }
    unsigned char b[4];
    std::string internal(reinterpret_cast<char *>(b), static_cast<size_t>(NLSuc2utf(cp, b)));
    ASSERT_EQ(in.add(hex(*gb), hex(internal), 0), 0) << cp;
    ASSERT_EQ(out.add(hex(internal), hex(*gb), 1), 0) << cp;
    ++own_entries;
  }
  // Above U+FFFF, one conversion of all the planes, cut into each code
  // point's two or four bytes.
  std::string planes;
  for (uint32_t cp = 0x10000; cp < 0x110000; ++cp)
    planes += utf8(cp);
  auto gb_planes = iconv_convert("UTF-8", "GB18030", planes);
  ASSERT_TRUE(gb_planes.has_value());
  size_t at = 0;
  for (uint32_t cp = 0x10000; cp < 0x110000; ++cp) {
    ASSERT_LT(at + 1, gb_planes->size());
    const size_t n = ((*gb_planes)[at + 1] >= 0x30 && (*gb_planes)[at + 1] <= 0x39) ? 4 : 2;
    const std::string code = gb_planes->substr(at, n);
    at += n;
    unsigned char four[4];
    if (n == 4 && NLSgbencode(cp, four, 1) == 4 &&
        code.compare(0, 4, reinterpret_cast<char *>(four), 4) == 0) {
      ++from_ranges;
      continue;
    }
    ASSERT_EQ(in.add(hex(code), hex(utf8(cp)), 0), 0) << cp;
    ASSERT_EQ(out.add(hex(utf8(cp)), hex(code), 1), 0) << cp;
    ++own_entries;
  }
  EXPECT_GT(from_ranges, 32000 + 1000000);
  EXPECT_LT(refused.size(), 64u);
  // Saved as "GB18030" the map uses the range table; loaded back it must
  // convert like iconv.
  TempDir dir;
  const std::string path = dir.str() + "/GB18030";
  ASSERT_EQ(NLSwritemap(in.m.table, out.m.table, static_cast<int>(path.size()), path.c_str(), 0, ""), 0);
  std::vector<unsigned char> entry;
  std::string err;
  ASSERT_TRUE(velmora::nls_read_map_file(dir.str() + "/GB18030", entry, err)) << err;
  const uint32_t first = 0;
  velmora::nls_attach_map_area(entry.data(), std::span<const uint32_t>(&first, 1));
  Found gb("GB18030");
  cross_check("GB18030", gb.in, gb.out, 0x110000, refused);
  velmora::nls_attach_map_area(nullptr, {});
  RecordProperty("own_entries", own_entries);
}

} // namespace
