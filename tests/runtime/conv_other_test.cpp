// The text and byte conversion codes through OCONV and ICONV: substitution,
// range, length, group, concatenation, Roman numerals, national digits,
// user names, packed decimal, the byte renderings, bit strings and binary
// integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "conv_support.h"
#include "velmora/atvar.h"
#include "velmora/kqusers.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace {

using conv_test::Case;
using conv_test::I;
using conv_test::O;

// Gives every test a current record of three fields, A, B and C, and the id K1, on top of the
// defaults that ConvTest restores. In the tables, a field number therefore yields one of those
// letters and 0 yields K1.
class OtherConv : public conv_test::ConvTest {
protected:
  void SetUp() override {
    ConvTest::SetUp();
    set(AT_RECORD, "A\xFE"
                   "B\xFE"
                   "C");
    set(AT_ID, "K1");
  }
  // The two variables point into held_, so they are marked unassigned before the fixture and its
  // strings go away. NLSon is cleared here because ConvTest::reset does not touch it.
  void TearDown() override {
    ATvar[AT_RECORD].type = VD_UNASSIGNED;
    ATvar[AT_ID].type = VD_UNASSIGNED;
    NLSon = 0;
    ConvTest::TearDown();
  }
  // The descriptor borrows the bytes of the held string. Setting a text again must rewrite the
  // length and pointer, since the assignment can move the buffer.
  void set(int index, const std::string &text) {
    held_[index == AT_ID] = text;
    std::string &h = held_[index == AT_ID];
    ATvar[index].type = VD_STRING;
    ATvar[index].w0.len = static_cast<int32_t>(h.size());
    ATvar[index].w1.data = reinterpret_cast<unsigned char *>(h.data());
  }
  // Slot 1 backs the id, and slot 0 backs whatever other index is given to set.
  std::string held_[2];
};

// One row through both directions. A failed code gives back, for OCONV,
// the value it received and, for ICONV, the empty string.
void both(const Case &c) {
  // Status 3 counts as success and its text is compared as written; any other nonzero status is a
  // failure.
  const bool failed = c.status != 0 && c.status != 3;
  conv_test::check_out({c.value, c.code, failed ? c.value : c.expect, c.status});
  conv_test::check_in({c.value, c.code, failed ? "" : c.expect, c.status});
}

// Each row runs in both directions, which works because these codes give the same result for OCONV
// and ICONV.
TEST_F(OtherConv, SubstitutionRangeLengthGroupConcatenation) {
  const Case rows[] = {
      // S with a delimiter: value, zero or empty, SQL null.
      {"5", "S;'Y';'N'", "Y", 0},
      {"00", "S;'Y';'N'", "Y", 0},
      {"0", "S;'Y';'N'", "N", 0},
      {"", "S;'Y';'N'", "N", 0},
      {"0", "S;'Y'", "", 0},
      {"\x80", "S;'Y';'N'", "\x80", 0},
      {"\x80", "S;'Y';'N';\"U\"", "U", 0},
      {"5", "S;*;'N'", "5", 0},
      {"5", "S;2;'N'", "B", 0},
      {"5", "S;0;'N'", "K1", 0},
      {"5", "S;'a;b';'N'", "a;b", 0},
      {"5", "S;'Y;'N'", "Y;", 0},
      {"5", "S;'Y", "", 2},
      {"5", "S;x", "", 0},
      // R: ranges.
      {"25", "R1,10;20,30", "25", 0},
      {"15", "R1,10;20,30", "", 0},
      {"-5", "R-10,-1", "-5", 0},
      {"7", "R1,10/20,30", "7", 0},
      {"2.5", "R1,10;20,30", "", 1},
      {"5", "R10,1", "5", 2},
      {"5", "R1,", "5", 2},
      {"5", "R1;2", "5", 2},
      {"5", "R1,10x", "5", 2},
      // L: lengths.
      {"abc", "L3", "abc", 0},
      {"ab", "L3", "", 0},
      {"abcde", "L2,4", "", 0},
      {"abc", "L4,2", "abc", 0},
      {"abc", "L", "3", 0},
      {"abc", "L0", "3", 0},
      {"abc", "Lx", "abc", 2},
      {"abc", "L2;4", "abc", 2},
      // G: groups.
      {"a.b.c.d", "G1.2", "b.c", 0},
      {"a.b", "G0.1", "a", 0},
      {"x y z", "G2", "x y", 0},
      {"a.b.c", "G.9", "a.b.c", 0},
      {"a.b.c", "G5.1", "", 0},
      {"a.b", "G1.0", "", 0},
      {"", "G1", "", 0},
      {"a.b", "G", "a.b", 2},
      {"a.b", "G1.", "a.b", 2},
      {"a.b", "G1.1x", "a.b", 2},
      // C: concatenation.
      {"v", "C1;\"-\";2", "A-B", 0},
      {"v", "C1-2", "A-B", 0},
      {"v", "C*;1 0", "vA K1", 0},
      {"v", "C1*", "A*", 0},
      {"v", "C;-", "v", 2},
      {"v", "C1;'x", "v", 2},
      {"", "C1", "", 0},
      {"v", "C;", "v", 2},
  };
  // For rows with status 1 or 2, both puts in the failure text itself, so the expected text
  // written in such a row has no effect.
  for (const Case &c : rows)
    both(c);
}

// Here the record and the id are strings of length zero, not unassigned variables. A reference to
// them ends with status 1 instead of giving an empty result.
TEST_F(OtherConv, FieldsOfAnEmptyRecordAreRefused) {
  set(AT_RECORD, "");
  both({"5", "S;1;*", "", 1});
  both({"5", "C1", "", 1});
  set(AT_ID, "");
  // The id is still K1 after the record is emptied, so it needs its own reset before field 0 is
  // tried.
  both({"5", "S;0", "", 1});
}

TEST_F(OtherConv, RomanNumerals) {
  // Lower-case letters have their plain value and upper-case ones a thousand times that. 3999 is
  // still all lower case, while 4000 becomes IV, 4 times 1000.
  const Case out[] = {
      {"1994", "NR", "mcmxciv", 0}, {"4000", "NR", "IV", 0}, {"3999", "NR", "mmmcmxcix", 0},
      {"2000000", "NR", "MM", 0},   {"0", "NR", "0", 1},     {"1.5", "NR", "1.5", 1},
      {"x", "NR", "x", 1},          {"5", "NRX", "5", 2},
  };
  for (const Case &c : out)
    conv_test::check_out(c);
  // ICONV reads more forms than OCONV writes: IIIm is 3000 + 1000 = 4000, although OCONV gives IV
  // for it. MMxl is 2000000 + 40.
  const Case in[] = {
      {"mcmxciv", "NR", "1994", 0}, {"IV", "NR", "4000", 0},      {"mmmcmxcix", "NR", "3999", 0},
      {"IIIm", "NR", "4000", 0},    {"iiii", "NR", "", 1},        {"q", "NR", "", 1},
      {"", "NR", "0", 0},           {"MMxl", "NR", "2000040", 0},
  };
  for (const Case &c : in)
    conv_test::check_in(c);
  for (int n : {1, 4, 9, 14, 40, 90, 400, 900, 1000, 3888, 4001, 123456, 999999})
    EXPECT_EQ(I(O(std::to_string(n), "NR").text, "NR").text, std::to_string(n)) << n;
}

TEST_F(OtherConv, NationalDigitsAndPackedDecimal) {
  both({"0123", "NL", "0123", 0});
  both({"12a", "NL", "", 1});
  // Two digits go into a byte and a minus becomes a final D half-byte, so -123 fills 12 3D. An odd
  // count of digits is padded in front, which makes 123 into 01 23, and a plus is dropped.
  conv_test::check_in({"-123", "MP", "\x12\x3D", 0});
  conv_test::check_in({"123", "MP", std::string("\x01\x23", 2).c_str(), 0});
  conv_test::check_in({"+12", "MP", "\x12", 0});
  conv_test::check_in({"1x", "MP", "", 1});
  conv_test::check_out({"\x12\x3D", "MP", "-123", 0});
  // The D ends the number, and the 3 after it in the same byte is ignored. In the next row a whole
  // byte follows the one with the D, and the conversion fails.
  conv_test::check_out({"\x12\xD3", "MP", "-12", 0});
  conv_test::check_out({"\x1D\x23", "MP", "\x1D\x23", 1});
  conv_test::check_out({"\x1A", "MP", "\x1A", 1});
  conv_test::check_out({"", "MP", "", 1});
  // Zero bytes need a string with an explicit length, because a Case row ends at the first one.
  // Leading zeros are dropped, so packed zero comes back as empty text, which the round trip below
  // allows for.
  EXPECT_EQ(O(std::string("\x00\x00", 2), "MP").text, "");
  EXPECT_EQ(O(std::string("\x01\x23", 2), "MP").text, "123");
  for (const char *v : {"0", "7", "-7", "1234567890123", "-98765"})
    EXPECT_EQ(O(I(v, "MP").text, "MP").text, std::string(v) == "0" ? "" : v) << v;
}

TEST_F(OtherConv, ByteRenderings) {
  // These strings are named because the tables keep only their c_str pointers, which must stay
  // valid until the loops have run.
  const std::string ones(32, '1');
  // 34 binary digits, of which only the low 32 bits survive on input, so the result is 1.
  const std::string wide = "1" + std::string(32, '0') + "1";
  // With 0C each byte is rendered at a fixed width: A and the line feed are 101 and 012 in octal.
  // MY runs the other way from MX0C, turning hexadecimal into bytes on output.
  const Case out[] = {
      {"5", "MB", "101", 0},
      {"0", "MB", "0", 0},
      {"-1", "MB", ones.c_str(), 0},
      {"x", "MB", "x", 1},
      {"AB", "MB0C", "0100000101000010", 0},
      {"A\n", "MO0C", "101012", 0},
      {"AB", "MX0C", "4142", 0},
      {"4142", "MY", "AB", 0},
      {"255", "MX", "FF", 0},
      {"x", "MBX", "x", 2},
      {"x", "MZ", "x", 2},
      {"abc", "MU0C", "abc", 2},
  };
  for (const Case &c : out)
    conv_test::check_out(c);
  // Octal input must come in groups of three digits, so 10 and 1011 fail. 108 has a digit that is
  // not octal, and 777 is 511, too large for a byte.
  const Case in[] = {
      {"101", "MB", "5", 0},        {ones.c_str(), "MB", "-1", 0},
      {wide.c_str(), "MB", "1", 0}, {"", "MB", "", 1},
      {"12", "MB", "", 1},          {"0100000101000010", "MB0C", "AB", 0},
      {"101012", "MO0C", "A\n", 0}, {"1011", "MO0C", "", 1},
      {"10", "MO0C", "", 1},        {"108", "MO0C", "", 1},
      {"777", "MO0C", "", 1},       {"4142", "MX0C", "AB", 0},
      {"AB", "MY", "4142", 0},      {"FF", "MX", "255", 0},
      {"abc", "MU0C", "", 2},
  };
  for (const Case &c : in)
    conv_test::check_in(c);
  // The PICK family of flavours treats MX as bytes to hexadecimal.
  Flavor = FLAVOR_PICK;
  // The characters 2, 5 and 5 are the bytes 32, 35 and 35. Under the default flavour the same call
  // gave FF.
  conv_test::check_out({"255", "MX", "323535", 0});
  conv_test::check_in({"323535", "MX", "255", 0});
}

TEST_F(OtherConv, CodePointsInNlsMode) {
  NLSon = 1;
  conv_test::check_out({"A", "MU0C", "0041", 0});
  // The two bytes C3 A9 are one character, 00E9, while the mark byte FE is shown as F8FE. A lone
  // C3 is an incomplete character and fails in the next check.
  conv_test::check_out({"A\xC3\xA9\xFE", "MU0C", "004100E9F8FE", 0});
  conv_test::check_out({"A\xC3", "MU0C", "A\xC3", 1});
  conv_test::check_in({"004100E9F8FE", "MU0C", "A\xC3\xA9\xFE", 0});
  conv_test::check_in({"41", "MU0C", "A", 0});
  conv_test::check_in({"00G1", "MU0C", "", 1});
}

TEST_F(OtherConv, BitStringsAndBinaryIntegers) {
  // The last character of a stored bit string tells how many trailing bits do not count: none for
  // a comma, two for an asterisk, three for a closing parenthesis. A8 is 10101000, so A8) gives
  // 10101. Integers have the high byte first: 01 02 is 1 * 256 + 2 = 258.
  const Case out[] = {
      {"A8)", "BB", "10101", 0}, {"1F,", "BB", "00011111", 0}, {"C*", "BB", "11", 0},
      {"1F,", "BX", "1F", 0},    {",", "BX", "", 0},           {"ab", "B", "<bit string>", 0},
      {"a", "BP", "", 0},        {"ab", "BQ", "ab", 2},        {"\x01\x02", "IS", "258", 0},
      {"\x01", "IL", "\x01", 1}, {"ab", "IQ", "ab", 2},
  };
  for (const Case &c : out)
    conv_test::check_out(c);
  EXPECT_EQ(O(std::string(2, '\0'), "IS").text, "0");
  EXPECT_EQ(O(std::string("\x00\x00\x01\x00", 4), "IL").text, "256");
  // 70000 does not fit in two bytes, and a negative number is refused.
  const Case in[] = {
      {"B'10101'", "BB", "A8)", 0}, {"X'1f'", "BX", "1F,", 0}, {"ab", "B", "", 2},
      {"70000", "IS", "", 1},       {"-1", "IL", "", 1},       {"ab", "IQ", "", 2},
  };
  for (const Case &c : in)
    conv_test::check_in(c);
  // Compared outside the table because 256 packs to bytes that include zeros, which would cut a
  // Case text short.
  EXPECT_EQ(I("258", "IS").text, std::string("\x01\x02", 2));
  EXPECT_EQ(I("256", "IL").text, std::string("\x00\x00\x01\x00", 4));
}

TEST_F(OtherConv, UserNames) {
  const int uid = velmora::getuid();
  kq_passwd *pw = velmora::getpwuid(uid);
  // A process can run under a user number that has no user record, and then there is no name to
  // compare with.
  if (pw == nullptr || pw->pw_name == nullptr) GTEST_SKIP() << "no user record for this process";
  // Name and number are copied first, so the checks do not depend on the looked-up record staying
  // unchanged during the conversions.
  const std::string name = pw->pw_name;
  const std::string id = std::to_string(pw->pw_uid);
  conv_test::check_out({id.c_str(), "PW", name.c_str(), 0});
  conv_test::check_out({id.c_str(), "pwn", name.c_str(), 0});
  conv_test::check_out({id.c_str(), "PWU", id.c_str(), 0});
  conv_test::check_out({id.c_str(), "PWQ", id.c_str(), 1});
  conv_test::check_out({"abc", "PW", "abc", 1});
  conv_test::check_in({name.c_str(), "PW", id.c_str(), 0});
  // On input PW turns the name into the number, whereas PWN gives the name itself.
  conv_test::check_in({name.c_str(), "PWN", name.c_str(), 0});
  conv_test::check_in({"no-such-user-xyzzy", "PW", "", 1});
}

} // namespace
