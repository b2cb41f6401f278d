// Character maps: the compiled table the builder makes, the built-in maps,
// the GB18030 ranges and the conversion of text through maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nls_map_support.h"

namespace {

using namespace nls_test;

struct Builtin {
  void *in = nullptr, *out = nullptr;
  uint32_t sum = 0;
  explicit Builtin(const char *name) {
    EXPECT_EQ(NLSfindmap(static_cast<int>(std::strlen(name)), name, &in, &out, &sum), 0) << name;
  }
};

TEST(NlsMapBuild, NewTableDirectBytesRecordsAndRefusals) {
  Table t;
  ASSERT_EQ(t.add("41", "61", 0), 0);
  EXPECT_EQ(t.m.size, 624u);
  EXPECT_EQ(t.words(), 256u);
  EXPECT_EQ(t.word(0x41), 0x61);
  EXPECT_EQ(t.word(0x42), 0xFFFF);
  EXPECT_EQ(t.flags(), 0u);

  // Width 1 makes a record: record word 0x11, then the byte.
  ASSERT_EQ(t.add("41", "61", 1), 0);
  uint16_t node = t.word(0x41);
  EXPECT_GE(node, 256);
  EXPECT_EQ(t.word(node), 0x11);
  EXPECT_EQ(t.word(node + 1) & 0xFF, 0x61);
  EXPECT_EQ(t.m.size, t.words() * 2 + 112);

  // A multibyte output of width 2 sets both flags.
  ASSERT_EQ(t.add("8140", "E38080", 2), 0);
  EXPECT_EQ(t.flags(), 0x300u);

  // Refusals leave the table as it was.
  std::vector<unsigned char> before(t.m.table, t.m.table + t.m.size);
  struct Bad {
    std::string in, out;
    int kind;
    const char *message;
  } bad[] = {
      {"414", "61", 0, "Bad ip argument length 3\n"},
      {"41", "6", 0, "Bad op argument length 1\n"},
      {"414243444546474849", "61", 0, "Bad ip argument length 18\n"},
      {"81", "61", 0, nullptr}, // 81 already leads longer inputs
      {"8140", "61", 5, "Too many shift sequences\n"},
  };
  ASSERT_EQ(t.add("0E", "SECOND", 0, NLS_ENTRY_SHIFT), 0);
  ASSERT_EQ(t.add("0F", "FIRST", 0, NLS_ENTRY_SHIFT), 0);
  before.assign(t.m.table, t.m.table + t.m.size);
  EXPECT_EQ(t.flags() & 0x80u, 0x80u);
  for (const Bad &b : bad) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.add(b.in, b.out, 0, b.kind), -1) << b.in;
    std::string err = testing::internal::GetCapturedStderr();
    if (b.message != nullptr) {
      EXPECT_EQ(err, b.message);
    }
    EXPECT_EQ(std::vector<unsigned char>(t.m.table, t.m.table + t.m.size), before) << b.in;
  }
}

TEST(NlsMapBuild, LargeTrieSpansPagesAndEveryEntryReadsBack) {
  // A double-byte code page: 126 lead bytes by 191 trail bytes, each to a
  // distinct three-byte internal character, is larger than one trie page.
  Table in;
  ASSERT_EQ(in.add("", "EFBFBD", 0), 0);
  std::string all, expect;
  uint32_t cp = 0x4E00;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail, ++cp) {
      std::string ext{static_cast<char>(lead), static_cast<char>(trail)};
      ASSERT_EQ(in.add(hex(ext), hex(utf8(cp)), 0), 0);
      all += ext;
      expect += utf8(cp);
    }
  }
  EXPECT_GT(in.words(), 65280u);
  int st = 0;
  EXPECT_EQ(map(all, in.m.table, 0, &st), expect);
  EXPECT_EQ(st, 0);
}

TEST(NlsMapBuild, BuiltinMapsAndLookUp) {
  void *in = reinterpret_cast<void *>(1), *out = reinterpret_cast<void *>(1);
  uint32_t sum = 7;
  EXPECT_EQ(NLSfindmap(4, "NONE", &in, &out, &sum), 0);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(NLSfindmap(3, "NONE", &in, &out, &sum), -1);
  EXPECT_EQ(NLSfindmap(5, "UTF8X", &in, &out, &sum), -1);
  EXPECT_EQ(NLSfindmap(3, "UTF8", &in, &out, &sum), -1);
  EXPECT_EQ(NLSfindmap(7, "UNKNOWN", &in, &out, &sum), -1);

  struct Case {
    const char *name;
    uint32_t in_flags, out_flags, out_default;
    std::string out_sub, mark_fe;
  } cases[] = {
      {"UNICODE", 0x102, 0x302, 0x12, std::string("\x00\x3F", 2), std::string("\xF8\xFE", 2)},
      {"CODEUNI", 0x104, 0x304, 0x12, std::string("\x3F\x00", 2), std::string("\xFE\xF8", 2)},
      {"UTF8", 0x101, 0x301, 0x13, "\xEF\xBF\xBD", "\xEF\xA3\xBE"},
  };
  for (const Case &c : cases) {
    Builtin b(c.name);
    auto *ti = static_cast<unsigned char *>(b.in), *to = static_cast<unsigned char *>(b.out);
    EXPECT_EQ(load_le32(ti + 4), c.in_flags) << c.name;
    EXPECT_EQ(load_le32(to + 4), c.out_flags) << c.name;
    EXPECT_EQ(load_le32(ti + 12), 3u) << c.name;
    EXPECT_EQ(load_le32(to + 12), c.out_default) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(to + 16), c.out_sub.size()), c.out_sub) << c.name;
    EXPECT_NE(b.sum, 0u);
    // Marks and the SQL null byte go out as U+F8xx and come back.
    for (unsigned m : {0x80u, 0xF8u, 0xFEu, 0xFFu}) {
      std::string mark(1, static_cast<char>(m));
      std::string ext = map(mark, b.out, NLS_MAP_ALL);
      if (m == 0xFE) {
        EXPECT_EQ(ext, c.mark_fe) << c.name;
      }
      EXPECT_EQ(map(ext, b.in, NLS_MAP_ALL), mark) << c.name << " " << m;
    }
  }
}

TEST(NlsMapBuild, Gb18030Ranges) {
  unsigned char b[4];
  ASSERT_EQ(NLSgbencode(0x0452, b, 1), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "\x81\x30\xD3\x30");
  EXPECT_EQ(NLSgbdecode(b, 1), 0x0452);
  EXPECT_EQ(NLSgbencode(0x00E9, b, 1), -1);
  EXPECT_EQ(NLSgbencode(0x0452, b, 2), -1);
  const unsigned char first[4] = {0x81, 0x30, 0x81, 0x30};
  EXPECT_EQ(NLSgbdecode(first, 1), -1); // 1687218 lies before the first row
  EXPECT_EQ(NLSgbdecode(b, 0), -1);
  // Every row's ends, and U+10000 at 90 30 81 30.
  for (uint32_t cp : {0x200Fu, 0x2643u, 0x2E80u, 0x9FA6u, 0xD7FFu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    ASSERT_EQ(NLSgbencode(cp, b, 1), 4) << cp;
    EXPECT_EQ(NLSgbdecode(b, 1), static_cast<int32_t>(cp));
  }
  NLSgbencode(0x10000, b, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "\x90\x30\x81\x30");
}

TEST(NlsMapConvert, MarksSubstitutesAndBuiltinRules) {
  Builtin u8("UTF8"), ucs("UNICODE");
  int st = 0;
  struct Case {
    std::string text;
    const void *table;
    int mode;
    std::string expect;
    int status;
  } cases[] = {
      {"A\xFE"
       "B",
       u8.out, NLS_MAP_KEEP_MARKS,
       "A\xFE"
       "B",
       0},
      {"A\xFE"
       "B",
       u8.out, NLS_MAP_ALL,
       "A\xEF\xA3\xBE"
       "B",
       0},
      {"\xFD\x80\xFD", u8.out, NLS_MAP_KEEP_MARKS, "\xFD\x80\xFD", 0},
      {"\xC3\x80", u8.out, NLS_MAP_KEEP_MARKS, "\xC3\x80", 0},
      {"\x80", u8.out, NLS_MAP_ALL, "\xEF\xA3\xB7", 0},
      {"\xE4\xB8", u8.out, NLS_MAP_KEEP_MARKS, "\xEF\xBF\xBD", -2},
      {"\xC3\x28", u8.in, NLS_MAP_ALL, "\xEF\xBF\xBD\x28", -2},
      {"\xF0\x9F\x98\x80", u8.in, NLS_MAP_ALL, "\xF0\x9F\x98\x80", 0},
      {std::string("\x00\xE9", 2), ucs.in, NLS_MAP_ALL, "\xC3\xA9", 0},
      {std::string("\x00\xE9\x41", 3), ucs.in, NLS_MAP_ALL, "\xC3\xA9\xEF\xBF\xBD", -2},
      {"\xC3\xA9"
       "A",
       ucs.out, NLS_MAP_KEEP_MARKS, std::string("\x00\xE9\x00\x41", 4), 0},
      {"\xE4\xB8", ucs.out, NLS_MAP_KEEP_MARKS, std::string("\x00\x3F", 2), -2},
      {"", u8.out, NLS_MAP_ALL, "", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(map(c.text, c.table, c.mode, &st)), hex(c.expect)) << hex(c.text);
    EXPECT_EQ(st, c.status) << hex(c.text);
  }
  // No map: a copy.
  EXPECT_EQ(map("a\xFE", nullptr, 0, &st), "a\xFE");

  // Display widths under the UTF-8 output map.
  EXPECT_EQ(NLSDISlen(3, reinterpret_cast<const unsigned char *>("\xE4\xB8\x80"), u8.out), 2);
  EXPECT_EQ(NLSDISlen(1, reinterpret_cast<const unsigned char *>("A"), u8.out), 1);
  EXPECT_EQ(NLSDISlen(1, reinterpret_cast<const unsigned char *>("A"), u8.in), 0);
  EXPECT_EQ(NLSDISlen(4, reinterpret_cast<const unsigned char *>("\xC3\xA9xy"), nullptr), 3);

  // The ring conveniences return their argument itself with NLS off.
  unsigned char text[] = "abc";
  ASSERT_EQ(NLSon, 0);
  STR r = NLStSTRmap(3, text, u8.out, &st);
  EXPECT_EQ(r.data, text);
  EXPECT_EQ(NLStstrmap(reinterpret_cast<char *>(text), u8.out, &st), reinterpret_cast<char *>(text));
  NLSon = 1;
  for (int i = 0; i < 10; ++i) {
    char *s = NLStstrmap(reinterpret_cast<char *>(text), ucs.out, &st);
    EXPECT_NE(s, reinterpret_cast<char *>(text));
    EXPECT_EQ(std::memcmp(s, "\0a\0b\0c", 6), 0);
  }
  NLSon = 0;
}

TEST(NlsMapConvert, Latin1EveryByteRoundTripsAndSubstitutes) {
  Table in, out;
  build_latin1(in, out);
  std::string all;
  for (unsigned b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  int st = 1;
  std::string internal = map(all, in.m.table, NLS_MAP_ALL, &st);
  EXPECT_EQ(st, 0);
  std::string expect;
  for (unsigned b = 0; b < 256; ++b)
    expect += utf8(b);
  EXPECT_EQ(hex(internal), hex(expect));
  EXPECT_EQ(map(internal, out.m.table, NLS_MAP_ALL, &st), all);
  EXPECT_EQ(st, 0);
  // A character outside the map gives one substitute per character.
  EXPECT_EQ(map("a\xE2\x82\xAC"
                "b\xE4\xB8\x80",
                out.m.table, NLS_MAP_KEEP_MARKS, &st),
            "a?b?");
  EXPECT_EQ(st, -2);
  // With marks kept, a field mark stays a mark.
  EXPECT_EQ(map("a\xFE\xC3\xA9", out.m.table, NLS_MAP_KEEP_MARKS, &st), "a\xFE\xE9");
}

TEST(NlsMapConvert, PrefixEntriesAndEscapes) {
  // ASCII as itself, with "\\" a prefix: alone an escape that composes the
  // code point of the four hexadecimal digits after it.
  auto ascii = [](Table &t) {
    ASSERT_EQ(t.add("", "3F", 0), 0);
    ASSERT_EQ(t.add("5C", "5C", 0, NLS_ENTRY_PREFIX), 0);
    for (unsigned b = 0x20; b < 0x7F; ++b) {
      std::string c(1, static_cast<char>(b));
      if (b != 0x5C) {
        ASSERT_EQ(t.add(hex(c), hex(c), 0), 0);
      }
    }
  };
  Table esc, pre;
  ascii(esc);
  ascii(pre);
  ASSERT_EQ(pre.add("5C6E", "0A", 0), 0); // a longer entry hangs under the prefix
  int st = 0;
  struct Case {
    const Table &t;
    std::string text, expect;
  } cases[] = {
      {esc, "x\\00E9y", "x\xC3\xA9y"}, {esc, "\\zz12", "\\zz12"}, {esc, "a\\0", "a\\0"}, {pre, "a\\n", "a\n"},
      {pre, "a\\q\\", "a\\q\\"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(map(c.text, c.t.m.table, 0, &st)), hex(c.expect)) << c.text;
    EXPECT_EQ(st, 0) << c.text;
  }
}

} // namespace

namespace {

TEST(NlsMapBuild, DamagedTablesEndTheirWalks) {
  // A prefix record whose continuation leads back to itself, and an
  // interior node whose table points at itself: mapping, describing and
  // the round trip still end.
  Table in, out;
  ASSERT_EQ(in.add("", "3F", 0), 0);
  ASSERT_EQ(out.add("", "3F", 1), 0);
  ASSERT_EQ(in.add("5C", "5C", 0, NLS_ENTRY_PREFIX), 0);
  ASSERT_EQ(in.add("4142", "61", 0), 0);
  const uint16_t prefix = in.word(0x5C), node = in.word(0x41);
  velmora::store_le16(in.m.table + 112 + (prefix + 1) * 2, prefix);
  const uint16_t high = in.word(node + 4);
  velmora::store_le16(in.m.table + 112 + (high + 2) * 2, node);
  int st = 0;
  EXPECT_EQ(map("\\x", in.m.table, 0, &st), "\\?");
  EXPECT_FALSE(map("AAAAB", in.m.table, 0, &st).empty());
  EXPECT_EQ(NLSmaproundtrip(in.m.table, out.m.table, 0), 0);
  // A pair whose size disagrees with its table is refused.
  NLSmapbuf bad{in.m.size + 2, in.m.table};
  testing::internal::CaptureStderr();
  EXPECT_EQ(NLSbuildmap(&bad, 2, "43", 2, "63", 0, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

} // namespace

namespace {

TEST(NlsMapConvert, ShiftStateKeepsTheMapOfEachChannel) {
  int a = 0, b = 0, c = 0;
  void *cur = nullptr;
  ASSERT_EQ(NLSshiftstate(0, 3, &a, &cur), 0);
  EXPECT_EQ(cur, &a); // a new entry starts at its own map
  void *to = &b;
  ASSERT_EQ(NLSshiftstate(1, 3, &a, &to), 0);
  ASSERT_EQ(NLSshiftstate(0, 3, &a, &cur), 0);
  EXPECT_EQ(cur, &b);
  ASSERT_EQ(NLSshiftstate(0, 4, &a, &cur), 0);
  EXPECT_EQ(cur, &a); // another channel has its own state
  to = &c;
  ASSERT_EQ(NLSshiftstate(1, 4, &c, &to), 0);
  ASSERT_EQ(NLSshiftstate(2, 3, nullptr, nullptr), 0);
  ASSERT_EQ(NLSshiftstate(0, 3, &a, &cur), 0);
  EXPECT_EQ(cur, &a); // freed: back to the starting map
  ASSERT_EQ(NLSshiftstate(0, 4, &a, &cur), 0);
  EXPECT_EQ(cur, &a);
  EXPECT_EQ(NLSshiftstate(3, 4, &a, &cur), -1);
  NLSshiftstate(2, 4, nullptr, nullptr);
}

} // namespace
