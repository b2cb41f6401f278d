// FMT format masks through velmora::format: the mask grammar, numeric
// editing, pictures and justification, and bad masks.
#include <gtest/gtest.h>

#include <string>

#include "conv_support.h"
#include "velmora/fmtmask.h"
#include "velmora/nlstext.h"

namespace {

using conv_test::ConvTest;

// Runs values through velmora::format and compares the edited text and the status, where 0 is
// success, 1 a value that is not a number and 2 a bad mask. Most cases are rows of one table. The
// tests after it cover what a table cannot hold: settings that last for one call, process-wide
// settings such as precision, flavour and NLS mode, and the same masks used as conversion codes.
// Settings changed by a test affect each later call in it, so the order of the checks matters.
struct Fmt {
  std::string text;
  int status;
};

// Copies both arguments because STR needs pointers to writable bytes. The status starts at -9,
// which no case expects, so a call that failed to set it would show up. The result is turned into
// a std::string while the copies are still alive, in case it points into one of them.
Fmt F(const std::string &value, const std::string &mask) {
  std::string v = value, m = mask;
  int status = -9;
  STR r = velmora::format(STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(v.data())},
                          STR{static_cast<int32_t>(m.size()), reinterpret_cast<unsigned char *>(m.data())},
                          &status);
  return Fmt{rt_test::text(r), status};
}

struct Row {
  const char *value, *mask, *expect;
  int status;
};

class FmtMask : public ConvTest {};

// M scales the value: 12345 with MR2 is divided by 100 and gives 123.45, while R2 only fixes the
// decimals. T cuts instead of rounding, so 12.345 gives 12.34. D marks values that are not
// negative with db, and B marks negative ones. Status 1 returns the text unedited, but the field
// is still filled: ABC with R2#6 becomes three blanks and ABC.
TEST_F(FmtMask, TableOfMasks) {
  // R pictures take characters from the right: 12345 in #3-## puts 45 in the last two places and
  // 123 before the dash, and 123456 in ## keeps 56. A value longer than its width is cut into
  // pieces joined by the byte FB, the last one padded: twelve letters in 5L give 5, 5 and 2 plus
  // three blanks. T breaks at blanks, and cuts a word only when it is longer than the width.
  const Row rows[] = {
      // Width written as 0.
      {"123", "0L", "", 0},
      {"123", "0#5", "", 0},
      {"12.7", "0", "13", 0},
      // Width and fill only.
      {"abc", "10*", "*******abc", 0},
      {"abc", "10'x'", "xxxxxxxabc", 0},
      // Decimals and scale.
      {"1234.567", "R2", "1234.57", 0},
      {"12345", "MR2", "123.45", 0},
      {"1234.567", "R24", "1234.57", 0},
      {"1234.5", "R2,", "1,234.50", 0},
      {"1234567.891", "R2,$", "$1,234,567.89", 0},
      {"-1234.5", "R2", "-1234.50", 0},
      {"-5", "R2C", "5.00cr", 0},
      {"5", "R2C", "5.00  ", 0},
      {"-5", "R2D", "5.00  ", 0},
      {"5", "R2D", "5.00db", 0},
      {"-5", "R2B", "5.00db", 0},
      {"-5", "R2E", "<5.00>", 0},
      {"5", "R2E", " 5.00 ", 0},
      {"-5", "R2M", "5.00-", 0},
      {"-5", "R2N", "5.00", 0},
      {"0", "R2Z", "", 0},
      {"0", "R2Z#6", "      ", 0},
      {"12.345", "R2T", "12.34", 0},
      {"3", "R2F", "F3.00", 0},
      {"123456789", "MR2[\"<\",\".\",\",\",\">\"]", "<1.234.567,89>", 0},
      {"123456789", "MR2['', ' ', '.', ' EUR']", "1 234 567.89 EUR", 0},
      // Exponential forms.
      {"12345", "Q", "1.2345E4", 0},
      {"12345", "Q2E3", "12.35E3", 0},
      {"12345", "Q2.3", "12.35E3", 0},
      {"12345", "Q2.3T", "12.34E3", 0},
      {"12000", "Q2.3Z", "12E3", 0},
      {"12345", "Q1.0Z", "12345", 0},
      {"0.0123", "Q", "1.2300E-2", 0},
      // Pictures.
      {"12345", "R#3-##", "123-45", 0},
      {"12", "L%5", "12000", 0},
      {"12", "R%5", "00012", 0},
      {"12", "R*5", "***12", 0},
      {"12", "R(###)", " 12", 0},
      {"5551234", "L###-####", "555-1234", 0},
      {"12", "L\\###", "#12", 0},
      {"123456", "R##", "56", 0},
      // Justification in the width.
      {"abcdefghijkl", "5L",
       "abcde\xFB"
       "fghij\xFB"
       "kl   ",
       0},
      {"abc", "5R", "  abc", 0},
      {"abc", "5.L", "abc..", 0},
      {"the quick brown fox", "10T",
       "the quick \xFB"
       "brown fox ",
       0},
      {"abcdefghijkl now", "10T",
       "abcdefghij\xFB"
       "kl now    ",
       0},
      {"ab", "L#5", "ab   ", 0},
      // Non-numeric and empty values.
      {"ABC", "R2", "ABC", 1},
      {"ABC", "R2#6", "   ABC", 1},
      {"", "R2", "0.00", 0},
      // Bad masks give the value unchanged with status 2.
      {"12", "R2CE", "12", 2},
      {"12", "MR2Y", "12", 2},
      {"12", "R2[',','.']", "12", 2},
      {"12", "MR2[',','.'", "12", 2},
      {"12", "MR2['x", "12", 2},
      {"12", "'ab'R", "12", 2},
      {"12", "Q2", "12", 2},
      {"12", "Q2X3", "12", 2},
      {"12", "99999999999L", "12", 2},
      {"12", "L#99999999999", "12", 2},
  };
  for (const Row &r : rows) {
    Fmt f = F(r.value, r.mask);
    EXPECT_EQ(rt_test::readable(f.text), rt_test::readable(r.expect)) << r.value << " / " << r.mask;
    EXPECT_EQ(f.status, r.status) << r.value << " / " << r.mask;
  }
}

TEST_F(FmtMask, OneShotInputs) {
  velmora::fmt_set_strict_empty();
  // The strict switch lasts for one call: the first empty value is refused with status 1, and the
  // next is edited as zero again.
  EXPECT_EQ(F("", "R2").status, 1);
  EXPECT_EQ(F("", "R2").text, "0.00"); // cleared by the call before
  // With the empty-value switch an empty value is not a number either.
  velmora::ConvSettings s;
  s.picknull = 1;
  velmora::conv_set_settings(s);
  EXPECT_EQ(F("", "R2").status, 1);
  // Default settings are put back so that the checks after this one do not see the empty-value
  // switch.
  velmora::conv_set_settings(velmora::ConvSettings{});
  // The exact value replaces the value passed in for one call: "0" is edited as 12345, giving
  // 12.35E3, and the same call made again gives 0.00E3.
  velmora::fmt_set_exact_value(12345);
  EXPECT_EQ(F("0", "Q2E3").text, "12.35E3");
  EXPECT_EQ(F("0", "Q2E3").text, "0.00E3");
}

TEST_F(FmtMask, PrecisionAndFlavour) {
  velmora::set_basic_precision(2);
  // With the precision at 2, R22 leaves the size of the value alone and gives 12345.00, as R24
  // does with 1234.567 in the table.
  EXPECT_EQ(F("12345", "R22").text, "12345.00");
  velmora::set_basic_precision(4);
  // Digits-only masks outside IDEAL keep their decimals for a non-number.
  Flavor = FLAVOR_PICK;
  EXPECT_EQ(F("", "2").text, "0.00");
  Flavor = FLAVOR_INFORMATION;
  // Without a decimals digit the value keeps the decimals it came with, including the last zero,
  // whether or not thousands are asked for.
  EXPECT_EQ(F("1.250", "R").text, "1.250");
  EXPECT_EQ(F("1.250", "R,").text, "1.250");
}

TEST_F(FmtMask, CharactersAndDisplayColumnsInNlsMode) {
  const int saved = NLSon;
  const uint32_t flags = KQstatusflags;
  NLSon = 1;
  const std::string e = "\xC3\xA9";                                // one character, two bytes
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; // three double-width characters
  // Widths and pictures count characters, not bytes: three characters of two bytes each leave two
  // blanks in a width of 5, and ## keeps two whole characters. A fill character may take two bytes
  // as well.
  EXPECT_EQ(F(e + e + e, "5L").text, e + e + e + "  ");
  EXPECT_EQ(F(e + e + e, "R##").text, e + e);
  EXPECT_EQ(F(e, "3'" + e + "'R").text, e + e + e);
  // With a display map in force the width counts columns; a piece that
  // cannot take the next double-width character ends with a blank.
  KQstatusflags = (flags & ~(3u << 30)) | (3u << 30);
  // Two characters fill 4 of the 5 columns. The third needs 2, so the first piece ends with a
  // blank, and the second piece has 2 columns of text and 3 blanks.
  EXPECT_EQ(F(wide, "5L").text, wide.substr(0, 6) + " \xFB" + wide.substr(6) + "   ");
  EXPECT_EQ(F(wide, "8R").text, "  " + wide);
  // The failed EXPECT checks above do not leave the test, so the saved flags and NLS mode are put
  // back in either case.
  KQstatusflags = flags;
  NLSon = saved;
}

TEST_F(FmtMask, ConversionCodes) {
  using conv_test::O;
  auto r = O("12345", "MR2");
  EXPECT_EQ(r.text, "123.45");
  EXPECT_EQ(r.status, 0);
  // The decimals are edited first and the result is then set in the field: 123.45 has 6
  // characters, so four blanks follow it in a width of 10.
  EXPECT_EQ(O("12345", "ML2,#10").text, "123.45    ");
  EXPECT_EQ(O("12345", "Q2E3").text, "12.35E3");
  EXPECT_EQ(O("-12", "QX").text, "-12");
  EXPECT_EQ(O("12", "MR2CE").status, 2);
  EXPECT_EQ(O("ABC", "MR2").status, 1);
}

} // namespace
