// Exact decimal string arithmetic as one-instruction programs: SADD, SSUB,
// SMUL, SCMP and SDIV in both words, operands that are not numbers, and
// numbers longer than any machine word.
#include "string_program.h"

#include "velmora/fmtmask.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;

namespace {

constexpr uint16_t kSadd = 184, kScmp = 185, kSdiv = 186, kSmul = 192, kSsub = 198;

class DecimalText : public StringProgramTest {
protected:
  // Initialised when the fixture is constructed, before SetUp() changes the setting, so it holds
  // the precision that was in force before the test.
  int saved_ = velmora::basic_precision();
  void SetUp() override {
    StringProgramTest::SetUp();
    // The expectations for the variant word depend on this value: 10 / 3 with six digits asked for
    // gives 3.3333, cut at four.
    velmora::set_basic_precision(4);
  }
  void TearDown() override {
    velmora::set_basic_precision(saved_);
    StringProgramTest::TearDown();
  }
};

} // namespace

TEST_F(DecimalText, AddSubtractMultiplyCompare) {
  // Results come out in shortest form, so 007.500 + 0 is 7.5. Text that is no number, such as 1e5,
  // counts as 0 and warns, while the empty string counts as 0 silently. SCMP ranks -0 below 0,
  // although their sum and difference are plain 0.
  struct Row {
    const char *a, *b, *sum, *difference, *product, *cmp;
    bool warns;
  } rows[] = {
      {"1.5", "2.25", "3.75", "-0.75", "3.375", "#-1", false},
      {"-1.5", "2.25", "0.75", "-3.75", "-3.375", "#-1", false},
      {"999", "1", "1000", "998", "999", "#1", false},
      {"-5", "5", "0", "-10", "-25", "#-1", false},
      {"007.500", "0", "7.5", "7.5", "0", "#1", false},
      {".5", ".5", "1", "0", "0.25", "#0", false},
      {"-0", "0", "0", "0", "0", "#-1", false},
      {"1e5", "1", "1", "-1", "0", "#-1", true},
      {"", "1", "1", "-1", "0", "#-1", false},
      {" 12. ", "0.001", "12.001", "11.999", "0.012", "#1", false},
  };
  for (const Row &r : rows) {
    warned.clear();
    EXPECT_EQ(op(kSadd, false, {r.a, r.b}), r.sum) << r.a << " + " << r.b;
    EXPECT_EQ(op(kSsub, false, {r.a, r.b}), r.difference) << r.a << " - " << r.b;
    EXPECT_EQ(op(kSmul, false, {r.a, r.b}), r.product) << r.a << " * " << r.b;
    EXPECT_EQ(op(kScmp, false, {r.a, r.b}), r.cmp) << r.a << " cmp " << r.b;
    // Four instructions ran on the row and each warns once about a bad operand. The list has to be
    // cleared at the top of the loop for this count to hold.
    EXPECT_EQ(warned.size(), r.warns ? 4u : 0u) << r.a;
    if (r.warns) {
      EXPECT_TRUE(warned_with(40025)) << r.a;
    }
  }
  EXPECT_EQ(op(kSadd, false, {Val::null(), "1"}), "<null>");
  EXPECT_EQ(op(kScmp, false, {"1", Val::null()}), "<null>");
  // The variant word cuts the operands' fractions to PRECISION first, and
  // a product's fraction after.
  EXPECT_EQ(op(kSadd, true, {"1.00005", "1"}), "2");
  // The operands are cut to 2.9999 and 0.0000 before the addition. Adding first would carry to 3.
  EXPECT_EQ(op(kSadd, true, {"2.99999", "0.00001"}), "2.9999");
  // The product 0.01001 is cut to four digits and keeps its trailing zeros. In the next row the
  // sign survives even though no digit other than 0 is left.
  EXPECT_EQ(op(kSmul, true, {"0.1001", "0.1"}), "0.0100");
  EXPECT_EQ(op(kSmul, true, {"-0.0001", "0.0001"}), "-0.0000");
  EXPECT_EQ(op(kSmul, true, {"12", "3"}), "36");
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DecimalText, DivideTruncatesToTheAskedDigits) {
  // The digit count p truncates and does not round: 2 / 3 with p 1 is 0.6. A p of 0 still gives
  // one digit, -1 gives fourteen, and trailing zeros are dropped, so 1 / 1000 with p 2 is 0.
  struct Row {
    bool variant;
    const char *a, *b;
    int p;
    const char *out;
  } rows[] = {
      {false, "10", "3", -1, "3.33333333333333"}, {false, "10", "3", 2, "3.33"}, {false, "10", "3", 0, "3.3"},
      {false, "2", "3", 1, "0.6"},                {false, "1", "1000", 2, "0"}, {false, "0", "-5", 2, "0"},
      {false, "-7", "2", 3, "-3.5"},              {false, "1.5", "0.25", 2, "6"}, {true, "10", "3", 6, "3.3333"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(op(kSdiv, r.variant, {r.a, r.b, r.p}), r.out) << r.a << " / " << r.b << " " << r.p;
  // This has to come before the division by zero, which adds warning 40016 and yields 0 without
  // being fatal.
  EXPECT_TRUE(warned.empty());
  EXPECT_EQ(op(kSdiv, false, {"1", "0", 2}), "0");
  EXPECT_TRUE(warned_with(40016));
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DecimalText, NumbersOfAnyLength) {
  // Twenty nines exceed the largest unsigned 64-bit integer, and adding 1 carries through all the
  // digits.
  const std::string nines(20, '9');
  EXPECT_EQ(op(kSadd, false, {nines, "1"}), "1" + std::string(20, '0'));
  // (10^20 - 1)^2 = 10^40 - 2 * 10^20 + 1
  EXPECT_EQ(op(kSmul, false, {nines, nines}), std::string(19, '9') + "8" + std::string(19, '0') + "1");
  // 142857 * 7 is 999999, so five repeats of the group times 7 give thirty nines, and dividing by
  // 7 must return the same thirty digits with no fraction.
  const std::string quotient = "142857142857142857142857142857";
  const std::string multiple = op(kSmul, false, {quotient, "7"});
  EXPECT_EQ(multiple, std::string(30, '9'));
  EXPECT_EQ(op(kSdiv, false, {multiple, "7", 4}), quotient);
  // The longer number has the larger magnitude but is negative, so it must compare as less.
  EXPECT_EQ(op(kScmp, false, {"-" + nines + "1", "-" + nines}), "#-1");
  EXPECT_EQ(fatal_, 0);
}
