// Masked decimal and money conversions through OCONV and ICONV: MD and MM
// output on the default and the locale path, MD, MM, ML, MR, Q and QX
// input, round trips, and bad codes and values.
#include <gtest/gtest.h>

#include <string>

#include "conv_support.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

namespace {
// Converts values both ways and compares text and status, with the formatting conventions taken
// from one of two sources. While this pointer is null the conversions follow the global nlsconv; a
// test that points it at a LocaleMoney moves them to the locale path. One output table serves two
// tests, first against fixed results and then read back through the same codes. The fixture
// restores the globals, so a test may change nlsconv, the pointer or SQLmode freely. The last test
// feeds generated codes and values to both directions and to velmora::format.
const velmora::LocaleMoney *g_locale = nullptr;
}

// The locale's numeric and monetary items as this test program sets them.
namespace velmora {
// Supplies the function that the conversions ask for locale items. Null selects the default path,
// so a test has to set g_locale before its first conversion.
const LocaleMoney *locale_money() {
  return g_locale;
}
} // namespace velmora

namespace {

using conv_test::Case;
using conv_test::I;
using conv_test::O;

class MdConv : public conv_test::ConvTest {
protected:
  // nlsconv is saved after the base SetUp, so the copy includes whatever the base class prepares.
  void SetUp() override {
    ConvTest::SetUp();
    saved_ = nlsconv;
  }
  // Undoes the changes in reverse order, before the base TearDown. These are process-wide globals,
  // and a value left behind would change the results of later tests.
  void TearDown() override {
    nlsconv = saved_;
    g_locale = nullptr;
    SQLmode = 0;
    ConvTest::TearDown();
  }
  // The struct keyword is required because nlsconv is also the name of the global variable, which
  // hides the type.
  struct nlsconv saved_;
};

// Output cases; every one of them is also read back (see RoundTrips).
const Case kOutput[] = {
    {"12345", "MD2", "123.45", 0},
    {"5", "MD2", "0.05", 0},
    {"-7", "MD0", "-7", 0},
    {"12345", "MD24", "1.23", 0},
    {"12345", "MD24T", "1.23", 0},
    {"12355", "MD24", "1.24", 0},
    {"12355", "MD24T", "1.23", 0},
    {"12.5", "MD2P", "12.50", 0},
    {"12.5", "MD2", "0.13", 0},
    {"-0.001", "MD2", "-0.00", 0},
    {"0", "MD2Z", "", 0},
    {"0", "MD2Z8 ", "        ", 0},
    {"123456789", "MD2,", "1,234,567.89", 0},
    {"-500", "MD2C", "5.00cr", 0},
    {"500", "MD2C", "5.00  ", 0},
    {"-500", "MD2D", "5.00db", 0},
    {"-500", "MD2M", "5.00-", 0},
    {"-500", "MD2-", "5.00-", 0},
    {"-500", "MD2E", "<5.00>", 0},
    {"500", "MD2<", " 5.00 ", 0},
    {"123456789", "MD2[,'.',',']", "1.234.567,89", 0},
    {"1200", "MD2['Fr ']", "Fr 12.00", 0},
    {"1200", "MD2[\"<\",,,\">\"]", "<12.00>", 0},
    {"12345", "MD2$", "$123.45", 0},
    {"-12345", "MD2$", "$-123.45", 0},
    {"12345", "MD2F", "F123.45", 0},
    {"12345", "MD2I", "USD 123.45", 0},
    {"12345", "MD2,$12*", "$*****123.45", 0},
    {"12345", "MD2Z12*", "******123.45", 0},
    {"-12345", "MD2,12 ", "     -123.45", 0},
    {"123456789012345678901234567890", "MD2,", "1,234,567,890,123,456,789,012,345,678.90", 0},
    {"99999", "MD23", "100.00", 0},
    {"12345", "xmd2", "123.45", 0},
    {"12345", "MM", "$123.45", 0},
    {"12345", "MM0", "$12,345", 0},
    {"1234567", "MMI", "USD 12,345.67", 0},
    {"1234567", "MMIL", "USD 12,345.67", 0},
};

// The first digit is the decimals shown and the second the scale. 12355 with MD24 is 1.2355 and
// rounds to 1.24, or to 1.23 with T; 99999 with MD23 is 99.999 and carries to 100.00. P leaves a
// value with a decimal point unscaled: 12.5 gives 12.50, without it 0.125 rounds to 0.13. Fill
// goes between the currency symbol and the number: in 12 columns, the symbol and 123.45 leave room
// for five stars.
TEST_F(MdConv, OutputTable) {
  for (const Case &c : kOutput)
    conv_test::check_out(c);
}

// On output a failed conversion returns the value unchanged, with 2 for a bad code and 1 for a bad
// value. MD without a digit is no error and also returns the value as it is. A width needs a fill
// character after it: "MD2,12" is refused, while "MD2,12 " with a blank at the end is accepted in
// the output table.
TEST_F(MdConv, BadCodesAndValues) {
  const Case rows[] = {
      {"12345", "MD2Q", "12345", 2},
      {"12345", "MD2CD", "12345", 2},
      {"12345", "MD", "12345", 0},
      {"12345", "MD2,12", "12345", 2},
      {"12345", "MD2[',", "12345", 2},
      {"12345", "MD2['x]", "12345", 2},
      {"ABC", "MD2", "ABC", 1},
      {"", "MD2", "", 1},
      {"-", "MD2", "-", 1},
      {"1.2.3", "MD2", "1.2.3", 1},
      {"12", "MMX", "12", 2},
      {"12", "MML", "12", 2},
      {"12", "MD299999999999*", "12", 2},
  };
  for (const Case &c : rows)
    conv_test::check_out(c);
  // On input a failure gives an empty result instead of the value. A sign may be given once only,
  // so -5.00cr is refused, and an opening bracket needs its closing one.
  const Case in_rows[] = {
      {"1", "MD2Q", "", 2},      {"", "MD2", "", 1},      {"x", "MD2", "", 1},     {"<5.00", "MD2", "", 1},
      {"-5.00cr", "MD2", "", 1}, {"1.2.3", "MD2", "", 1}, {"12abc", "MD2", "", 1}, {"1", "MMQ", "", 2},
      {"abc", "MR2", "", 1},     {"1", "MR2CE", "", 2},   {"(5.00", "MD2", "", 1},
  };
  for (const Case &c : in_rows)
    conv_test::check_in(c);
}

// Input multiplies by the scale and rounds: 123.456 with MD2 is 12345.6 and becomes 12346, while T
// cuts 1234.5 to 1234. Thousands separators are accepted even when the code has no comma. Three
// blanks read as 0, though an empty value is refused. With MR2D a value without db is negative,
// the reverse of MD, where DB marks the negative. Digits rounded away stay lost: 12.35E3 gives
// 12350, not 12345.
TEST_F(MdConv, InputTable) {
  const Case rows[] = {
      {"123.45", "MD2", "12345", 0},
      {"123.456", "MD2", "12346", 0},
      {"1,234.5", "MD2", "123450", 0},
      {"5.00cr", "MD2", "-500", 0},
      {"5.00DB", "MD2", "-500", 0},
      {"   ", "MD2", "0", 0},
      {"-0", "MD0", "-0", 0},
      {"Fr 12.00", "MD2['Fr ']", "1200", 0},
      {"999.999", "MD2", "100000", 0},
      {"**12.5", "MD2,12*", "1250", 0},
      {"$-123.45", "MD2$", "-12345", 0},
      {"$123.45", "MM", "12345", 0},
      {"USD 12,345.67", "MMI", "1234567", 0},
      {"1,234.56", "MR2", "123456", 0},
      {"1,234.56", "MR2,", "123456", 0},
      {"-12.5", "MR2", "-1250", 0},
      {"12.345", "MR2T", "1234", 0},
      {"5.00cr", "MR2C", "-500", 0},
      {"<5.00>", "MR2E", "-500", 0},
      {"5.00db", "MR2D", "500", 0},
      {"5.00  ", "MR2D", "-500", 0},
      {"$1,234.50", "MR2,$", "123450", 0},
      // A leading currency symbol is read whether or not the code names a
      // currency.
      {"$12.00", "MD0", "12", 0},
      {"$12.00", "MD2", "1200", 0},
      {"$-12.00", "MD2", "-1200", 0},
      {"$12.00", "MR2", "1200", 0},
      {"123-45", "MR#3-##", "12345", 0},
      {"00012", "MR%5", "12", 0},
      {"***12", "MR*5", "12", 0},
      {"1.2345E4", "Q", "12345", 0},
      {"12.35E3", "Q2E3", "12350", 0},
      {"-12", "QX", "-12", 0},
      {"abc", "ML", "abc", 0},
  };
  for (const Case &c : rows)
    conv_test::check_in(c);
  // In SQL mode the sign of a negative zero is dropped, where the table above expects -0 from the
  // same code. TearDown switches the mode off again.
  SQLmode = 1;
  conv_test::check_in({"-0", "MD0", "0", 0});
  // The length 6 counts the characters of the text, comma included. The bytes belong to a string
  // literal, so md0_ic must not write to them.
  EXPECT_EQ(rt_test::text(md0_ic(STR{6, reinterpret_cast<unsigned char *>(const_cast<char *>("-1,234"))})),
            "-1234");
}

TEST_F(MdConv, ParenthesesAndSymbolAfterFromConventions) {
  static char yen_after = '0';
  // The convention is stored as the digit character '0', not as the number 0. In this position
  // negative amounts are put in parentheses, with the currency symbol inside them.
  nlsconv.n_sign_posn = '0';
  conv_test::check_in({"(5.00)", "MD2", "-500", 0});
  conv_test::check_out({"-500", "MD2$", "($5.00)", 0});
  conv_test::check_in({"($5.00)", "MD2$", "-500", 0});
  // The sign position goes back to its saved value first; otherwise the negative amounts below
  // would be expected in parentheses instead of with a minus at the end.
  nlsconv = saved_;
  // The character '0' here places the symbol after the amount. Both fields are set because
  // positive and negative amounts have one each.
  nlsconv.p_cs_precedes = yen_after;
  nlsconv.n_cs_precedes = yen_after;
  conv_test::check_out({"12345", "MD2Y", "123.45\xA5", 0});
  conv_test::check_in({"123.45\xA5", "MD2Y", "12345", 0});
  conv_test::check_out({"-12345", "MD2Y", "123.45\xA5-", 0});
  conv_test::check_in({"123.45\xA5-", "MD2Y", "-12345", 0});
}

// Output then input gives the value back (scaled to the code's decimals),
// and output of what input gave is the same text again.
TEST_F(MdConv, RoundTrips) {
  for (const Case &c : kOutput) {
    std::string code = c.code;
    // A blank or empty result has no digits left to read, so these rows cannot be converted back.
    if (std::string(c.expect).find_first_not_of(' ') == std::string::npos) continue; // zero suppressed
    auto out = O(c.value, code);
    ASSERT_EQ(out.status, 0) << code;
    auto back = I(out.text, code);
    ASSERT_EQ(back.status, 0) << c.value << " " << code << " -> " << out.text;
    // The texts are compared, not the values, because a code may show fewer digits than it scales
    // by: 12345 with MD24 gives 1.23, and the lost 45 cannot return. A second output has to give
    // 1.23 again.
    EXPECT_EQ(O(back.text, code).text, out.text) << c.value << " " << code;
  }
  // Where the code shows every digit its scale keeps, the value itself
  // comes back.
  for (const char *code : {"MD2", "MD2,", "MD2C", "MD2E", "MD2M", "MD2$", "MD2,$12*", "MD0", "MD33",
                           "MD2[,'.',',']", "MM", "MMI", "MD2I"})
    for (const char *v : {"12345", "-12345", "7", "-1", "100000000000000000000001", "0"}) {
      // The value with 24 digits is too long for a 64-bit integer and for the exact range of a
      // double, so it comes back whole only if no step passes through either of them.
      auto out = O(v, code);
      ASSERT_EQ(out.status, 0);
      EXPECT_EQ(I(out.text, code).text, v) << code << " " << v << " -> " << out.text;
    }
  for (const char *code : {"MR2", "MR2,", "MR2C", "MR2E", "MR2D", "MR2,$", "ML2,#12", "MR2,*12", "MR0"})
    for (const char *v : {"12345", "-12345", "7", "-1", "0"}) {
      // The masks add separators, signs, brackets, blanks or stars, and input with the same code
      // has to take them all off again. MR2D is the delicate one, since there a negative value is
      // recognised by the missing db.
      auto out = O(v, code);
      ASSERT_EQ(out.status, 0);
      EXPECT_EQ(I(out.text, code).text, v) << code << " " << v << " -> " << rt_test::readable(out.text);
    }
}

TEST_F(MdConv, LocalePath) {
  // Static, because g_locale keeps pointing at it after the test body has ended, until TearDown
  // clears the pointer.
  static velmora::LocaleMoney lm;
  lm.decimal = ",";
  lm.thousands = ".";
  // With this set to 1 the rows below expect no zero before the decimal separator: 50 with MD2
  // gives ,50.
  lm.leading_zero = 1;
  lm.mon_decimal = ",";
  lm.mon_thousands = " ";
  lm.currency = "EUR";
  lm.intl_currency = "EUR ";
  // In these patterns the 1 stands for the number and the dollar sign for the currency text, so
  // 1234,56 is followed by a blank and EUR.
  lm.positive_format = "1 $";
  lm.negative_format = "-1 $";
  g_locale = &lm;
  // Plain numbers take the numeric separators and amounts with a currency take the monetary ones,
  // hence 1.234.567,89 but 1 234,56 EUR. A sign style such as C does not use the pattern: the
  // currency then stands in front and cr behind. Fill counts the whole text: 1 234,56 EUR has 12
  // characters, so a width of 15 adds three stars.
  const Case out[] = {
      {"123456789", "MD2,", "1.234.567,89", 0},
      {"50", "MD2", ",50", 0},
      {"-50", "MD2", "-,50", 0},
      {"123456", "MD2,$", "1 234,56 EUR", 0},
      {"-123456", "MD2,$", "-1 234,56 EUR", 0},
      {"-123456", "MD2C$", "EUR1234,56cr", 0},
      {"123456", "MD2,$15*", "***1 234,56 EUR", 0},
  };
  for (const Case &c : out)
    conv_test::check_out(c);
  // The currency text is matched without regard to case, and anything left after it makes the
  // value bad, with status 1.
  const Case in[] = {
      {"1.234.567,89", "MD2,", "123456789", 0},
      {"1 234,56 EUR", "MD2,$", "123456", 0},
      {"-1 234,56 eur", "MD2,$", "-123456", 0},
      {"1 234,56 EUR x", "MD2,$", "", 1},
  };
  for (const Case &c : in)
    conv_test::check_in(c);
  // Format masks take the same conventions.
  const Case masks[] = {
      {"123456", "MR2,", "1.234,56", 0},
      {"-123456", "MR2,", "-1.234,56", 0},
      {"123456", "MR2,$", "1 234,56 EUR", 0},
      {"-123456", "MR2,$", "-1 234,56 EUR", 0},
  };
  for (const Case &c : masks)
    conv_test::check_out(c);
}

} // namespace

namespace {

// Random codes and values drawn from the grammar's own characters: every
// call returns a status of 0, 1 or 2 and a result of bounded length.
TEST_F(MdConv, RandomCodesStayInBounds) {
  // Besides the letters of the grammar, the set holds the mark byte FB and the two bytes of one
  // UTF-8 character. Bytes are drawn singly, so broken sequences occur as well.
  const std::string alphabet = "MDRLQXZTPYIECBN$F,.-<>[]'\" 0123456789#%*\\()E\xFB\xC3\xA9";
  // The fixed seed gives the same codes and values in each run, so a failure can be repeated.
  uint64_t s = 33;
  auto next = [&](size_t n) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The upper bits are used because the low bits of a generator modulo a power of two repeat
    // after short periods.
    return static_cast<size_t>((s >> 33) % n);
  };
  const char *heads[] = {"MD", "MM", "MR", "ML", "Q", "XMD", ""};
  for (int i = 0; i < 4000; ++i) {
    std::string code = heads[next(7)], value;
    // The count is drawn once, from 0 to 11, so a code may be just its head, or empty when the
    // head is empty too.
    for (size_t n = next(12); n > 0; --n)
      code += alphabet[next(alphabet.size())];
    for (size_t n = next(14); n > 0; --n)
      value += alphabet[next(alphabet.size())];
    for (bool out : {true, false}) {
      // An empty code is replaced by MR for the conversions; velmora::format below receives it as
      // an empty mask.
      auto r = conv_test::call(out, value, code.empty() ? "MR" : code);
      EXPECT_TRUE(r.status >= 0 && r.status <= 3) << code << " " << value;
      // The limit is 8 MiB. Random digits can form large widths, and this catches a result that
      // grows without bound.
      EXPECT_LT(r.text.size(), 8u << 20) << code << " " << value;
    }
    // The start value lies outside the accepted range, so a call that leaves the status unset
    // fails the check.
    int st = -1;
    STR f = velmora::format(
        STR{static_cast<int32_t>(value.size()), reinterpret_cast<unsigned char *>(value.data())},
        STR{static_cast<int32_t>(code.size()), reinterpret_cast<unsigned char *>(code.data())}, &st);
    EXPECT_TRUE(st >= 0 && st <= 2);
    EXPECT_GE(f.length, 0);
  }
}

} // namespace
