// Number parsing and formatting through the exported routines.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "rt_helpers.h"
#include "velmora/numbers.h"
#include "velmora/vdesc.h"

using namespace rt_test;

namespace {
// Checks the routines that turn text into numbers and numbers into text, mostly through tables of
// input and expected result. S lends a string's bytes to the runtime without copying them, so the
// string must outlive the STR, and parse builds on it to run stfori and express the stop pointer
// as an offset. The last test joins both directions by formatting a value and parsing it again.
// Runtime settings are shared by the whole process, so a test that changes them has to restore
// them.
STR S(const std::string &t) {
  return STR{(int32_t)t.size(), (unsigned char *)t.data()};
}

struct Parse {
  int is_int;
  int32_t i;
  double d;
  long stop; // -1 when the whole string is a number
};
Parse parse(const std::string &t) {
  // The -99 values make an output that stfori did not store stand out, and stop keeps -1 when the
  // pointer stays null.
  Parse p{0, -99, -99.0, -1};
  unsigned char *stop = nullptr;
  p.is_int = stfori(S(t), &p.i, &p.d, &stop);
  if (stop) p.stop = stop - reinterpret_cast<const unsigned char *>(t.data());
  return p;
}
} // namespace

// Nine digits still give an integer, while ten give a double even when the value would fit, as
// with 2147483647. "12." is an integer but "12.0" is a double. An unfinished or out-of-range
// exponent gives integer 0 with the stop on the last byte: "1e400" stops at offset 4.
TEST(Stfori, Table) {
  struct Case {
    std::string in;
    int is_int;
    int32_t i;
    double d;
    long stop;
  } cases[] = {
      {"12", 1, 12, 0, -1},
      {"  -7", 1, -7, 0, -1},
      {"1e0", 1, 1, 0, -1},
      {"12.", 1, 12, 0, -1},
      {"12.0", 0, 0, 12.0, -1},
      {".5", 0, 0, 0.5, -1},
      {"1e2", 0, 0, 100.0, -1},
      {"123456789", 1, 123456789, 0, -1},
      {"1234567890", 0, 0, 1234567890.0, -1},
      {"12abc", 1, 12, 0, 2},
      {"1e", 1, 0, 0, 1},
      {"1e+", 1, 0, 0, 2},
      {"1e400", 1, 0, 0, 4},
      {"- 5", 1, 0, 0, 1},
      {"-", 1, 0, 0, 1},
      {".", 1, 0, 0, 1},
      {"abc", 1, 0, 0, 0},
      {"000", 1, 0, 0, -1},
      {"-0", 1, 0, 0, -1},
      {"+42  ", 1, 42, 0, -1},
      {"42 x", 1, 42, 0, 3},
      {"7\xFE", 1, 7, 0, 1},
      {"0.001", 0, 0, 0.001, -1},
      {"-2.5e-3", 0, 0, -0.0025, -1},
      {"1e-320", 1, 0, 0, 5},
      {"1.5e300", 0, 0, 1.5e300, -1},
      {"123456789012345678901", 0, 0, 123456789012345678000.0, -1},
      {"2147483647", 0, 0, 2147483647.0, -1},
  };
  for (const auto &c : cases) {
    Parse p = parse(c.in);
    EXPECT_EQ(p.is_int, c.is_int) << c.in;
    // Only the output that is_int selects is compared, so the zero in a row's other column is just
    // a filler.
    if (c.is_int)
      EXPECT_EQ(p.i, c.i) << c.in;
    else
      EXPECT_DOUBLE_EQ(p.d, c.d) << c.in;
    EXPECT_EQ(p.stop, c.stop) << c.in;
  }
}

TEST(Stfori, EmptyStringStopsAtItsData) {
  int32_t i = 5;
  double d;
  unsigned char *stop = nullptr;
  // A null stop would mean that the whole string is a number, so even an empty string without data
  // must yield a non-null one.
  EXPECT_EQ(stfori(STR{0, nullptr}, &i, &d, &stop), 1);
  EXPECT_EQ(i, 0);
  EXPECT_NE(stop, nullptr);
  std::string t = "x";
  EXPECT_EQ(stfori(STR{0, (unsigned char *)t.data()}, &i, &d, &stop), 1);
  EXPECT_EQ(stop, (unsigned char *)t.data());
  EXPECT_DOUBLE_EQ(stf(S("2.5"), &stop), 2.5);
  EXPECT_DOUBLE_EQ(stf(S("3"), &stop), 3.0);
}

TEST(Stfori, ExactText) {
  velmora::RuntimeTunables t;
  t.exactnumeric = 25;
  velmora::runtime_setup(t);
  std::string big = "12345678901234567890", mark = "12345678901\xFD", small = "123";
  STR ex;
  unsigned char *stop;
  int32_t i;
  double d;
  // With exactnumeric at 25 the 20 digits come back as text, where a double would keep only about
  // 17 of them. The marked string gives its 11 digits up to the 0xFD byte, and "123" gives no text
  // at all.
  stfori_exact(S(big), &i, &d, &ex, &stop);
  EXPECT_EQ(text(ex), big);
  stfori_exact(S(mark), &i, &d, &ex, &stop);
  EXPECT_EQ(text(ex), "12345678901");
  stfori_exact(S(small), &i, &d, &ex, &stop);
  EXPECT_EQ(ex.data, nullptr);
  stf_exact(S(small), &ex, &stop);
  // stf_exact reports the absence of exact text by length -1, whereas the checks on stfori_exact
  // look at a null data pointer.
  EXPECT_EQ(ex.length, -1);
  // Restores the defaults for tests that run later, and shows that the same 20 digits then give no
  // exact text.
  velmora::runtime_setup(velmora::RuntimeTunables{});
  stfori_exact(S(big), &i, &d, &ex, &stop);
  EXPECT_EQ(ex.data, nullptr);
}

// The size limit is tighter than the range of a double: 1e308 is representable yet refused, while
// 12e306, which is 1.2e307, passes.
TEST(NumTests, NumformAndIntform) {
  struct Case {
    const char *in;
    int num;
  } nums[] = {{" 12 ", 1},  {"1e+5", 1},  {"1e5000", 0}, {"1.2.3", 0},  {"+", 0},
              {"0x10", 0},  {"", 0},      {".5", 1},     {"5.", 1},     {"1e", 0},
              {"1e307", 1}, {"1e308", 0}, {"12e306", 1}, {"99e307", 0}, {"0", 1}};
  for (auto c : nums)
    EXPECT_EQ(numform(S(c.in)), c.num) << c.in;
  EXPECT_EQ(intform(S("-0")), 1);
  EXPECT_EQ(intform(S("")), 0);
  EXPECT_EQ(intform(S("-")), 0);
  EXPECT_EQ(intform(S("12a")), 0);
}

TEST(IntegerParsers, WrapWithoutCheck) {
  EXPECT_EQ(STRtoi(S("")), 0);
  EXPECT_EQ(STRtoi(S("-123xyz")), -123);
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
  EXPECT_EQ(STRtoi(S("4294967297")), 1);
  EXPECT_EQ(STRtol(S("+7")), 7);
  EXPECT_EQ(STRtoll(S("-9000000000")), -9000000000LL);
  EXPECT_EQ(STRtol64(S("x1")), 0);
  std::string t = "99";
  STR s = S(t);
  EXPECT_EQ(STRtonumber(&s, 0), 99);
  EXPECT_EQ(atonumber("  \t-42z"), -42);
}

TEST(Formatting, Kqitoa) {
  EXPECT_EQ(text(kqitoa(0)), "0");
  // Written as a subtraction because 2147483648 does not fit an int; the value also has no
  // positive int counterpart, so it cannot be formatted by simply negating it.
  EXPECT_EQ(text(kqitoa(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(text(kqitoa(1234)), "1234");
  EXPECT_EQ(text(kqitoa(-5)), "-5");
}

// d is the number of decimals, r chooses rounding over cutting (2/3 gives 0.6667 or 0.6666), and s
// drops trailing zeros. At most 15 significant digits survive, so 123456789012345678 becomes
// 123456789012346000 and 0.1 + 0.2 prints as 0.3. With d at -1 no rounding position applies.
TEST(Formatting, DtoaTable) {
  struct Case {
    double x;
    int d, r, s;
    const char *want;
  } cases[] = {
      {1.0 / 3, 4, 1, 0, "0.3333"},
      {2.0 / 3, 4, 1, 0, "0.6667"},
      {2.0 / 3, 4, 0, 0, "0.6666"},
      {123456789012345678.0, 4, 1, 1, "123456789012346000"},
      {-0.00001, 4, 1, 1, "0"},
      {-0.00001, 4, 1, 0, "-0.0000"},
      {1.5, 0, 1, 0, "2"},
      {2.5, 0, 1, 0, "3"},
      {100, 4, 0, 1, "100"},
      {100, 4, 0, 0, "100.0000"},
      {1.0 / 3, 20, 1, 0, "0.333333333333333"},
      {0, 4, 1, 1, "0"},
      {0, 2, 1, 0, "0.00"},
      {-12.345, 2, 1, 0, "-12.35"},
      {0.6, 0, 1, 0, "1"},
      {9.99, 1, 1, 0, "10.0"},
      {-1.5, -1, 1, 1, "-1.5"},
      {1e20, 2, 1, 1, "100000000000000000000"},
      {0.05, 1, 1, 0, "0.1"},
      {0.1 + 0.2, 4, 1, 1, "0.3"},
      {1e-20, 4, 1, 0, "0.0000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(text(dtoa(c.x, c.d, c.r, c.s)), c.want) << c.x << " " << c.d;
  EXPECT_EQ(text(dtoa(NAN, 2, 1, 1)), "0");
}

TEST(Formatting, HugeValuesUseAScratchBuffer) {
  STR t = dtoa(1e300, 0, 0, 1);
  // Has to be an ASSERT, because the lines below read 301 bytes from the result.
  ASSERT_EQ(t.length, 301);
  EXPECT_EQ(t.data[0], '1');
  EXPECT_EQ(std::string((char *)t.data + 1, 300), std::string(300, '0'));
}

TEST(Formatting, DtoaArith) {
  EXPECT_EQ(dtoa_arith(123.5, 4, 0, 1).data, nullptr);
  EXPECT_EQ(text(dtoa_arith(123456789012345.0, 4, 0, 1)), "123456789012345");
  EXPECT_EQ(dtoa_arith(123456789012345.0, 0, 1, 1).data, nullptr); // a rounding position applies
  EXPECT_EQ(dtoa_arith(0.001, 4, 0, 1).data, nullptr);
}

TEST(Formatting, ParseAndFormatAgree) {
  for (double x : {0.1, 1.25, -3.5, 123456.789, 1e-5, 98765.4321}) {
    // Text of 15 significant digits need not give back the identical double, hence the relative
    // tolerance of 1e-14 below.
    STR t = dtoa(x, -1, 1, 1);
    std::string s = text(t);
    int32_t i;
    double d = 0;
    unsigned char *stop;
    // stop has no initial value here, so the check below depends on stfori storing null when it
    // consumes the whole text.
    int is_int = stfori(S(s), &i, &d, &stop);
    EXPECT_EQ(stop, nullptr) << s;
    double back = is_int ? i : d;
    EXPECT_NEAR(back, x, std::fabs(x) * 1e-14) << s;
  }
}
