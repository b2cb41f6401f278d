// The internal text form: encoding, decoding, composing, counting and
// stepping over characters, and display widths.
#include <gtest/gtest.h>

#include "rt_helpers.h"
#include "velmora/nlstext.h"

// Pins down the runtime's internal text form: ordinary characters use the UTF-8 layout of one to
// four bytes, while code points such as U+F8F7 and U+F8FE take a single byte that UTF-8 would not
// accept there. Encoding is checked against fixed bytes and then against decoding; the later cases
// compose, count, step over and measure characters. The cases share no state and can run in any
// order.
TEST(InternalText, EncodeByTheTable) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},      {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"},      {0xF8FE, "\xFE"},
      {0xF8F8, "\xF8"}, {0xF8F7, "\x80"},   {0x1F600, "\xF0\x9F\x98\x80"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, ""},
  };
  for (const auto &c : cases) {
    unsigned char out[4] = {};
    int n = NLSuc2utf(c.cp, out);
    // Building the string from n bytes checks length and content together; 0x200000 needs more
    // than the 21 bits four bytes can carry, so n is 0.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.bytes) << std::hex << c.cp;
  }
}

TEST(InternalText, DecodeAndRoundTrip) {
  uint32_t cp = 0;
  const unsigned char null[] = {0x80};
  EXPECT_EQ(NLSutf2uc(null, &cp), 1);
  EXPECT_EQ(cp, 0xF8F7u);
  // 0xC3 announces a second byte of the form 10xxxxxx, which 0x28 is not, so the result is 0 bytes
  // read.
  const unsigned char bad[] = {0xC3, 0x28};
  EXPECT_EQ(NLSutf2uc(bad, &cp), 0);
  const unsigned char mark[] = {0xFD};
  EXPECT_EQ(NLSutf2uc(mark, &cp), 1);
  EXPECT_EQ(cp, 0xF8FDu);
  // Mostly edges of the encoded lengths: 0x7FF is the last two-byte value, 0x800 the first of
  // three bytes, 0x10000 the first of four.
  for (uint32_t c : {0x41u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x1FFFFFu, 0xF8F9u}) {
    unsigned char out[4];
    int n = NLSuc2utf(c, out);
    uint32_t back = 0;
    EXPECT_EQ(NLSutf2uc(out, &back), n);
    EXPECT_EQ(back, c);
  }
}

TEST(InternalText, ComposeFromHexDigits) {
  unsigned char d[] = {'0', '0', 'e', '9'};
  EXPECT_EQ(UTFcompose(d, 4), 2);
  EXPECT_EQ(d[0], 0xC3);
  EXPECT_EQ(d[1], 0xA9);
  unsigned char g[] = {'0', '0', 'g', '9'};
  EXPECT_EQ(UTFcompose(g, 4), 0);
  EXPECT_EQ(g[0], '0');
  EXPECT_EQ(UTFcompose(g, 0), 0);
}

TEST(InternalText, CountAndStep) {
  std::string e = "\xC3\xA9", four = "\xF0\x9F\x98\x80", marksonly = "\xFE\xFD\xFC";
  auto U = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  EXPECT_EQ(NLSSTRlen((int)e.size(), U(e)), 1);
  EXPECT_EQ(NLSSTRlen((int)four.size(), U(four)), 1); // a code point from U+10000 on
  const std::string stray = "\xF0\x9F" "a";                // no complete sequence: bytes by themselves
  EXPECT_EQ(NLSSTRlen((int)stray.size(), U(stray)), 3);
  EXPECT_EQ(NLSSTRlen((int)marksonly.size(), U(marksonly)), 3);
  EXPECT_EQ(NLSSTRlen(0, nullptr), 0);

  unsigned char s[] = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x62};
  EXPECT_EQ(NLScharfwd(7, s, 2), s + 3);
  EXPECT_EQ(NLScharfwd(7, s, 3), s + 6);
  EXPECT_EQ(NLScharfwd(7, s, 100), s + 7);
  EXPECT_EQ(NLScharfwd(7, s, 0), s);
  unsigned char cut[] = {0x61, 0xE2, 0x82}; // a truncated character never steps past the end
  EXPECT_EQ(NLScharfwd(3, cut, 2), cut + 3);

  unsigned char b[] = {0x61, 0xC3, 0xA9};
  EXPECT_EQ(NLScharback(3, b, 1), b + 1);
  // Going back from the end, 0x62 is one byte and E2 82 AC is three, so two steps land on offset 7
  // - 4 = 3.
  EXPECT_EQ(NLScharback(7, s, 2), s + 3);
  EXPECT_EQ(NLScharback(7, s, 99), s);
  EXPECT_EQ(NLScharback(7, s, 0), s + 7);
}

TEST(InternalText, DisplayWidths) {
  EXPECT_EQ(velmora::nls_char_width(0x3042, 1), 2);
  EXPECT_EQ(velmora::nls_char_width(0x41, 1), 1);
  EXPECT_EQ(velmora::nls_char_width(0x85, 1), 0);
  EXPECT_EQ(velmora::nls_char_width(0x7F, 1), 1);
  // Combining marks and zero-width characters take no column of their own.
  for (uint32_t cp : {0x0301u, 0x20DDu, 0x200Bu, 0xFE0Fu, 0x1D167u, 0xE0100u})
    EXPECT_EQ(velmora::nls_char_width(cp, 1), 0) << std::hex << cp;
  // U+02FF and U+0370 lie just outside the combining block U+0300 to U+036F, so a range that is
  // one too wide fails here.
  for (uint32_t cp : {0x02FFu, 0x0370u, 0x00E9u})
    EXPECT_EQ(velmora::nls_char_width(cp, 1), 1) << std::hex << cp;
}
