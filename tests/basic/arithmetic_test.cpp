// Arithmetic operators and numeric conversion as one-instruction programs:
// the type and value of each result and the warnings on the way, outside
// and inside exact numeric mode.
#include "number_programs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using namespace velmora::test;

namespace {


// The first three numbers are expected in a row's warning list, where the operation still gives a
// result. kNoNumber appears only in the separate last field, for operands that end the program, so
// those rows carry an empty Val as their result.
constexpr int kDivZero = 40016, kNotNumber = 40025, kUnassigned = 40023, kNoNumber = 40022;

// Only the type is set, because the row that uses this value expects the addition to stop at the
// type, before there is a result.
Val Other() {
  Val v;
  v.type = VD_CALLTARGET; // a value without a numeric meaning
  return v;
}

// The empty subclass gives these tests a suite name of their own on top of the shared NumberTest
// fixture.
class Arithmetic : public NumberTest {};

} // namespace

// The expected type matters as much as the value. 2147483647 + 1 is one past the integer range, so
// it must come back as the double 2147483648. For products the factors decide, not the size of the
// result: -12 and 80000 would fit an integer but are expected as doubles, while 32767 * 32767 =
// 1073676289 stays an integer. An empty warning list is also a check: a null first operand must
// give null without the 40023 of an unassigned second.
TEST_F(Arithmetic, IntegersDoublesAndTheirWarnings) {
  check({
      {"2147483647 + 1 overflows into a double", OP_ADD, false, {I(2147483647), I(1)}, D(2147483648.0), {}},
      {"-2147483647 - 2 overflows into a double", OP_SUB, false, {I(-2147483647), I(2)}, D(-2147483649.0), {}},
      {"2 + 3 stays an integer", OP_ADD, false, {I(2), I(3)}, I(5), {}},
      {"1.5 + 2 is a double", OP_ADD, false, {D(1.5), I(2)}, D(3.5), {}},
      {"\"2.5\" + 1 parses the text", OP_ADD, false, {S("2.5"), I(1)}, D(3.5), {}},
      {"an empty string is 0 quietly", OP_ADD, false, {S(""), I(5)}, I(5), {}},
      {"letters are 0 with 40025", OP_ADD, false, {S("abc"), I(1)}, I(1), {kNotNumber}},
      {"an unassigned operand is 0 with its warning", OP_SUB, false, {Unassigned(), I(1)}, I(-1), {kUnassigned}},
      {"SQL null and 1.5", OP_ADD, false, {Null(), D(1.5)}, Null(), {}},
      {"1.5 and SQL null", OP_ADD, false, {D(1.5), Null()}, Null(), {}},
      {"a null first operand hides an unassigned second", OP_MUL, false, {Null(), Unassigned()}, Null(), {}},
      {"32767 * 32767 stays an integer", OP_MUL, false, {I(32767), I(32767)}, I(1073676289), {}},
      {"-3 * 4 is a double", OP_MUL, false, {I(-3), I(4)}, D(-12), {}},
      {"40000 * 2 is a double", OP_MUL, false, {I(40000), I(2)}, D(80000), {}},
      {"1 / 0 is 0 with 40016", OP_DIV, false, {I(1), I(0)}, I(0), {kDivZero}},
      {"6 / 3 is the double 2", OP_DIV, false, {I(6), I(3)}, D(2), {}},
      {"7 / \"2\"", OP_DIV, false, {I(7), S("2")}, D(3.5), {}},
      {"-5 negated", OP_NEGATE, false, {I(-5)}, I(5), {}},
      {"the most negative integer negated", OP_NEGATE, false, {I(INT_MIN)}, D(2147483648.0), {}},
      {"abs of -2.5", OP_ABS, false, {D(-2.5)}, D(2.5), {}},
      {"abs of \"-7\"", OP_ABS, false, {S("-7")}, I(7), {}},
      {"a value without a number is fatal", OP_ADD, false, {Other(), I(1)}, Val{}, {}, kNoNumber},
  });
}

// The rows separate two ways of rounding the quotient. MOD and QUOTIENT cut towards zero: -7 / 2
// gives -3, leaving -7 + 6 = -1. MODP rounds down: -7 / 2 gives -4, leaving -7 + 8 = 1, so its
// result takes the divisor's sign. With a zero divisor REM and MODP return the first operand
// quietly, but MOD and QUOTIENT return 0 with 40016. As doubles 0.3 / 0.1 falls just below 3, and
// a plain cut to 2 would leave about 0.1 instead of the expected 0.
TEST_F(Arithmetic, RemaindersQuotientsAndTheZeroDivisor) {
  check({
      {"7 rem 0 is 7, quietly", OP_REM, false, {I(7), I(0)}, D(7), {}},
      {"7 mod 0 is 0 with 40016", OP_MOD, false, {I(7), I(0)}, I(0), {kDivZero}},
      {"-7 mod 2", OP_MOD, false, {I(-7), I(2)}, D(-1), {}},
      {"7 mod 3", OP_MOD, false, {I(7), I(3)}, D(1), {}},
      {"0.3 mod 0.1: a quotient just below 3 leaves 0", OP_MOD, false, {D(0.3), D(0.1)}, I(0), {}},
      {"-7 modp 2", OP_MODP, false, {I(-7), I(2)}, D(1), {}},
      {"7 modp -2", OP_MODP, false, {I(7), I(-2)}, D(-1), {}},
      {"-1 modp 3 (the short way)", OP_MODP, false, {I(-1), I(3)}, D(2), {}},
      {"5 modp 0 is 5", OP_MODP, false, {I(5), I(0)}, D(5), {}},
      {"a remainder just below an integer is that integer", OP_MODP, false, {D(2.9999999999999996), I(5)}, I(3), {}},
      {"7 quotient 2", OP_QUOTIENT, false, {I(7), I(2)}, D(3), {}},
      {"-7 quotient 2", OP_QUOTIENT, false, {I(-7), I(2)}, D(-3), {}},
      {"7 quotient 0 is 0 with 40016", OP_QUOTIENT, false, {I(7), I(0)}, I(0), {kDivZero}},
      {"mod of a null divisor", OP_MOD, false, {I(7), Null()}, Null(), {}},
  });
}

// Results are doubles here even when they are whole. 10 ^ 400 is beyond the largest double, about
// 1.8e308, and 10 ^ -400 is below the smallest, about 4.9e-324. Both give 0, so only the warning
// number tells them apart.
TEST_F(Arithmetic, PowersAndTheirSubstitutes) {
  check({
      {"0 ^ 0 is 1", OP_POWER, false, {I(0), I(0)}, D(1), {}},
      {"2 ^ 10", OP_POWER, false, {I(2), I(10)}, D(1024), {}},
      {"-8 ^ 0.5: 40044 and the root of 8", OP_POWER, false, {I(-8), D(0.5)}, D(std::sqrt(8.0)), {40044}},
      {"10 ^ 400 overflows: 40041 and 0", OP_POWER, false, {I(10), I(400)}, D(0), {40041}},
      {"10 ^ -400 underflows: 40042 and 0", OP_POWER, false, {I(10), I(-400)}, D(0), {40042}},
  });
}

TEST_F(Arithmetic, IntegerPartsAndTextForms) {
  check({
      {"int of 2.9999999999999996 (the nudge scales)", OP_INT, false, {D(2.9999999999999996)}, I(3), {}},
      {"int of -3.7", OP_INT, false, {D(-3.7)}, I(-3), {}},
      {"int of 1e10 is a double", OP_INT, false, {D(1e10)}, D(1e10), {}},
      {"int of an integer text", OP_INT, false, {S("42")}, I(42), {}},
      {"int of letters", OP_INT, false, {S("x")}, I(0), {kNotNumber}},
      {"int of SQL null", OP_INT, false, {Null()}, Null(), {}},
      {"int of 2.99996, plain word", OP_INT, false, {D(2.99996)}, I(2), {}},
      {"int of 2.99996, variant word at PRECISION 4", OP_INT, true, {D(2.99996)}, I(3), {}},
      {"fix of 2.71828 at PRECISION 4", OP_FIX, false, {D(2.71828)}, S("2.7183"), {}},
      {"fix of 1/3 at PRECISION 4", OP_FIX, false, {D(1.0 / 3)}, S("0.3333"), {}},
      {"fix2 1.239, 2 decimals, truncated", OP_FIX2, false, {D(1.239), I(2), I(1)}, S("1.23"), {}},
      {"fix2 1.239, 2 decimals, rounded", OP_FIX2, false, {D(1.239), I(2), I(0)}, S("1.24"), {}},
      {"fix2 with an empty P takes PRECISION", OP_FIX2, false, {D(1.23456), S(""), I(0)}, S("1.2346"), {}},
      {"fix2 with a P beyond the integers takes PRECISION", OP_FIX2, false, {D(1.23456), D(1e12), I(0)}, S("1.2346"),
       {}},
      {"fix2 with letters for M rounds after 40025", OP_FIX2, false, {D(1.239), I(2), S("x")}, S("1.24"), {kNotNumber}},
      {"fix2 of SQL null", OP_FIX2, false, {Null(), I(2), I(0)}, Null(), {}},
      {"fix2 with a SQL null P is fatal", OP_FIX2, false, {D(1.5), Null(), I(0)}, Val{}, {}, kNoNumber},
      {"fflt of 1/3", OP_FFLT, false, {D(1.0 / 3)}, S("0.3333333333333"), {}},
      {"fflt of 1e20", OP_FFLT, false, {D(1e20)}, S("1E+20"), {}},
      {"real of the text 7", OP_REAL, false, {S("7")}, D(7), {}},
  });
}

TEST_F(Arithmetic, ExactNumericModeKeepsLongIntegersExact) {
  // The mode has to be on before the rows run. 123456789012345678 is above 2^53 =
  // 9007199254740992, where doubles no longer hold every integer, so the exact results are
  // expected as strings. The row with 0.5 shows the limit: it falls back to doubles, which lie 16
  // apart at this size, so the fraction is lost in the expected literal as well.
  exact_mode(30);
  check({
      {"an 18-digit string plus 1", OP_ADD, false, {S("123456789012345678"), I(1)}, S("123456789012345679"), {}},
      {"an 18-digit string minus a 20-digit one", OP_SUB, false, {S("123456789012345678"), S("10000000000000000000")},
       S("-9876543210987654322"), {}},
      {"-3 * 4 is a string", OP_MUL, false, {I(-3), I(4)}, S("-12"), {}},
      {"two small factors stay an integer", OP_MUL, false, {I(3), I(4)}, I(12), {}},
      {"a ten-digit factor is exact", OP_MUL, false, {S("1234567890"), S("1234567890")}, S("1524157875019052100"), {}},
      {"a fraction takes the doubles", OP_ADD, false, {S("123456789012345678"), D(0.5)}, D(123456789012345678.5),
       {}},
      {"an 18-digit remainder", OP_MOD, false, {S("123456789012345678"), I(10)}, S("8"), {}},
      {"negated 18 digits", OP_NEGATE, false, {S("-123456789012345678")}, S("123456789012345678"), {}},
      {"abs of 18 digits with a plus sign", OP_ABS, false, {S("+123456789012345678")}, S("123456789012345678"), {}},
      {"a short integer stays an integer", OP_ADD, false, {I(2), I(3)}, I(5), {}},
  });
}
