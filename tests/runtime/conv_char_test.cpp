// Character conversions through OCONV and ICONV (MC codes, hexadecimal and
// decimal) and the exported routines behind them: bit-string literals,
// binary digits to bytes, CONVERT and integer text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "conv_support.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace {

using conv_test::Case;

// Runs tables of value, code, expected text and status through both conversion directions, then
// calls the exported routines directly. In the tables status 0 is success, 1 a value that does not
// fit and 2 a code that is refused. view() lends a string's bytes without copying, so the string
// must outlive the call. NLSon and the title-case switch are shared by the whole process; tests
// set them and the fixture puts them back.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

class CharConv : public conv_test::ConvTest {
protected:
  // Runs after a failed test too, so a test may set these switches without restoring them.
  void TearDown() override {
    NLSon = 0;
    velmora::set_title_case_words(false);
    ConvTest::TearDown();
  }
};

TEST_F(CharConv, OutputTable) {
  // On failure output hands the value back unchanged, as "fg" shows. MCX keeps the low 32 bits as
  // a signed number, so FFFFFFFF and 1FFFFFFFF both give -1. MCM and MCW are refused here because
  // NLSon is 0.
  const Case rows[] = {
      {"A1-b2", "MCA", "Ab", 0},
      {"A1-b2", "MC/A", "1-2", 0},
      {"A1-b2", "MCN", "12", 0},
      {"A1-b2", "MC/N", "A-b", 0},
      {"A1-b2", "mcu", "A1-B2", 0},
      {"A1-b2", "MCL", "a1-b2", 0},
      {"hello wORLD,again", "MCT", "Hello World,Again", 0},
      {"o'neil-smith", "MCT", "O'neil-smith", 0},
      {"\"ab cd", "MCT", "\"Ab Cd", 0},
      {"a\tb\xFE", "MCP", "a.b.", 0},
      {"ff", "MCX", "255", 0},
      {"FFFFFFFF", "MCXD", "-1", 0},
      {"1FFFFFFFF", "MCX", "-1", 0},
      {"", "MCX", "", 1},
      {"fg", "MCX", "fg", 1},
      {"255", "MCD", "FF", 0},
      {"-1", "MCDX", "FFFFFFFF", 0},
      {"0", "MCD", "0", 0},
      {"1.5", "MCD", "1.5", 1},
      {"abc", "MCM", "abc", 2},
      {"abc", "MCW", "abc", 2},
      {"abc", "MCZ", "abc", 2},
      {"abc", "MCAX", "abc", 2},
      {"abc", "MC", "abc", 2},
  };
  for (const Case &c : rows)
    conv_test::check_out(c);
}

TEST_F(CharConv, InputTable) {
  // The letter codes work as they do on output, but MCX and MCD change places: 255 becomes FF
  // under MCX. A value that fails gives empty text instead of itself.
  const Case rows[] = {
      {"A1-b2", "MCA", "Ab", 0}, {"A1-b2", "MC/N", "A-b", 0},
      {"ab", "MCU", "AB", 0},    {"255", "MCX", "FF", 0},
      {"ff", "MCD", "255", 0},   {"ff", "MCDX", "255", 0},
      {"x", "MCD", "", 1},       {"o'neil-smith", "MCT", "O'neil-smith", 0},
  };
  for (const Case &c : rows)
    conv_test::check_in(c);
}

TEST_F(CharConv, TitleCaseSecondVariantForOutputOnly) {
  // The variant also starts a word after a hyphen, though not after an apostrophe. Input keeps the
  // first form.
  velmora::set_title_case_words(true);
  conv_test::check_out({"o'neil-smith", "MCT", "O'neil-Smith", 0});
  conv_test::check_out({"hello wORLD,again", "MCT", "Hello World,Again", 0});
  conv_test::check_in({"o'neil-smith", "MCT", "O'neil-smith", 0});
}

TEST_F(CharConv, NlsModeCodes) {
  NLSon = 1;
  const std::string e = "\xC3\xA9"; // é
  // c_str() on these temporaries is valid because they live until the whole call statement ends.
  conv_test::check_out({("a" + e + "1").c_str(), "MCM", e.c_str(), 0});
  conv_test::check_out({("a" + e + "1").c_str(), "MC/M", "a1", 0});
  conv_test::check_out({("a" + e + "1").c_str(), "MCA", "a", 0});
  conv_test::check_out({("a" + e + "1").c_str(), "MC/A", (e + "1").c_str(), 0});
  // Full width: "A" is U+FF21, the blank stays.
  conv_test::check_out({"A b", "MCW", "\xEF\xBC\xA1 \xEF\xBD\x82", 0});
  // Input is the reverse: U+FF21 less 0xFEE0 is 0x41, "A".
  conv_test::check_in({"\xEF\xBC\xA1 \xEF\xBD\x82", "MCW", "A b", 0});
  // One "." per multi-byte character, and one per stray byte.
  conv_test::check_out({("a" + e + "\t\xC3").c_str(), "MCP", "a...", 0});
}

TEST_F(CharConv, HexadecimalLiteralsAndBytes) {
  // An odd count of hexadecimal digits gets a leading zero, so 414 is 04 14, and pairs before a
  // bad digit are kept. The literal routines give hexadecimal digits plus a closing character,
  // which in these rows is "(" advanced by the bits used in the last digit. 10101 is padded to
  // 10101000, or A8, with one bit used in the 8, hence ")". Digits for bits_to_bytes_ic must come
  // in whole groups of eight.
  struct Row {
    STR (*routine)(STR, int32_t *);
    const char *value;
    std::string expect;
    int32_t status;
  } rows[] = {
      {mx0c_ic, "414", std::string("\x04\x14", 2), 0},
      {mx0c_ic, "4142", "AB", 0},
      {mx0c_ic, "4G", "", 1},
      {mx0c_ic, "414G", "A", 1},
      {mx0c_ic, "", "", 1},
      {hexlit_ic, "X'1f'", "1F,", 0},
      {hexlit_ic, "1f", "1F,", 0},
      {hexlit_ic, "X''", "", 1},
      {hexlit_ic, "X'1g'", "", 1},
      {hexlit_ic, "X'1f", "", 1},
      {binlit_ic, "B'10101'", "A8)", 0},
      {binlit_ic, "10101010", "AA,", 0},
      {binlit_ic, "b'11'", "C*", 0},
      {binlit_ic, "111", "E+", 0},
      {binlit_ic, "B'102'", "", 1},
      {binlit_ic, "", "", 1},
      {bits_to_bytes_ic, "0100000101000010", "AB", 0},
      {bits_to_bytes_ic, "0100000101", "", 1},
      {bits_to_bytes_ic, "0100000X", "", 1},
  };
  for (const Row &r : rows) {
    // Starts at -1, a value no row expects, so a routine that leaves the status alone is noticed.
    int32_t status = -1;
    std::string v = r.value;
    STR out = r.routine(view(v), &status);
    EXPECT_EQ(rt_test::text(out), r.expect) << r.value;
    EXPECT_EQ(status, r.status) << r.value;
  }
}

TEST_F(CharConv, ConvertReplacesByPosition) {
  auto run = [](const std::string &v, const std::string &from, const std::string &to) {
    STR r = convert(view(v), view(from), view(to));
    std::string out = rt_test::text(r);
    // The text is copied out before the result's buffer is freed.
    KQfree(r.data);
    return out;
  };
  // C has no partner in the shorter list and is deleted. In the next case A is listed twice and
  // its first partner wins.
  EXPECT_EQ(run("ABCA", "AC", "x"), "xBx");
  EXPECT_EQ(run("ABCA", "AA", "xy"), "xBCx");
  EXPECT_EQ(run("", "A", "x"), "");
  NLSon = 1;
  EXPECT_EQ(run("a\xC3\xA9z", "\xC3\xA9z", "\xE2\x82\xAC"), "a\xE2\x82\xAC");
}

TEST_F(CharConv, IntegerText) {
  EXPECT_EQ(rt_test::text(kqltoa(0)), "0");
  EXPECT_EQ(rt_test::text(kqltoa(-42)), "-42");
  // The lowest integer has no positive counterpart, so negating it before writing the digits would
  // overflow.
  EXPECT_EQ(rt_test::text(kqltoa(INT32_MIN)), "-2147483648");
  EXPECT_EQ(rt_test::text(numbertoa(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(rt_test::text(numbertoa(INT64_MAX)), "9223372036854775807");
  // All 64 bits are written for a negative number, while 255 shows that leading zeros are dropped.
  EXPECT_EQ(rt_test::text(dtxs(-1)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(rt_test::text(dtxs(255)), "FF");
  EXPECT_EQ(hexform(view("aF09")), 1);
  EXPECT_EQ(hexform(view("")), 0);
  EXPECT_EQ(hexform(view("ag")), 0);
}

} // namespace
