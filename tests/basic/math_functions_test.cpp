// Bit and mathematical functions as one-instruction programs: bits of
// 32-bit integers (positions modulo 32, doubles truncated, a double beyond
// the integers as the most negative one), angles in degrees and radians,
// and the warnings and substitutes of arguments out of a function's domain.
#include "number_programs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numbers>

using namespace velmora::test;

namespace {


// Adds nothing to NumberTest; it gives these tests a suite name of their own. The rows below hold
// a label, the opcode, a flag, the operands, the expected result and, where one is due, the
// warning numbers. In the angle tests the flag chooses radians when true and degrees when false.
class MathFunctions : public NumberTest {};

} // namespace

// Positions wrap modulo 32: 33 becomes 1, so bitset gives 2, and -31 also becomes 1, so bitreset
// turns 7 (binary 111) into 5 (101). For bitnot, -1 is not a position but means all bits; wrapped
// to 31 it would give INT_MIN instead of -1. The fractions are chosen to tell truncation from
// other conversions: 7.9 rounded to 8 would give 0 with 3, and -7.9 rounded down would give -8.
TEST_F(MathFunctions, BitsOfThirtyTwoBitIntegers) {
  check({
      {"12 bitand 10", OP_BITAND, false, {I(12), I(10)}, I(8)},
      {"12 bitor 10", OP_BITOR, false, {I(12), I(10)}, I(14)},
      {"12 bitxor 10", OP_BITXOR, false, {I(12), I(10)}, I(6)},
      {"bitnot 0 with -1 inverts every bit", OP_BITNOT, false, {I(0), I(-1)}, I(-1)},
      {"bitnot 0 with 3", OP_BITNOT, false, {I(0), I(3)}, I(8)},
      {"bitset 0 at 31", OP_BITSET, false, {I(0), I(31)}, I(INT_MIN)},
      {"bitset 0 at 33 is bit 1", OP_BITSET, false, {I(0), I(33)}, I(2)},
      {"bitreset 7 at -31 is bit 1", OP_BITRESET, false, {I(7), I(-31)}, I(5)},
      {"bittest 5 at 2", OP_BITTEST, false, {I(5), I(2)}, I(1)},
      {"bittest 5 at 1", OP_BITTEST, false, {I(5), S("1")}, I(0)},
      {"7.9 bitand 3: the double is truncated", OP_BITAND, false, {D(7.9), I(3)}, I(3)},
      {"-7.9 bitand -1", OP_BITAND, false, {D(-7.9), I(-1)}, I(-7)},
      {"a double beyond the integers is the most negative", OP_BITOR, false, {D(1e10), I(0)}, I(INT_MIN)},
      {"so is one that is not a number", OP_BITOR, false, {D(NAN), I(0)}, I(INT_MIN)},
      {"SQL null and unassigned: no warning", OP_BITAND, false, {Null(), Unassigned()}, Null()},
      {"letters count 0 after 40025", OP_BITOR, false, {S("x"), I(6)}, I(6), {40025}},
  });
}

// The double nearest pi/2 is slightly off, so std::tan would return a huge finite number there;
// the row expects 40051 and 0 instead. The 1e17 bound applies to the magnitude, as the negative
// cosine operand shows. Inverse functions convert their result rather than their operand: acos of
// -1 is pi, reported as 180.
TEST_F(MathFunctions, AnglesInDegreesAndRadians) {
  const double pi = std::numbers::pi;
  check({
      {"sin 90 degrees", OP_SIN, false, {I(90)}, D(1)},
      {"sin 90 radians", OP_SIN, true, {I(90)}, D(std::sin(90.0))},
      {"cos 180 degrees", OP_COS, false, {I(180)}, D(-1)},
      {"tan 45 degrees", OP_TAN, false, {I(45)}, D(std::tan(pi / 4))},
      {"tan 90 degrees: 40051 and 0", OP_TAN, false, {I(90)}, D(0), {40051}},
      {"tan of pi/2 radians: 40051 and 0", OP_TAN, true, {D(pi / 2)}, D(0), {40051}},
      {"tan beyond 1e17 radians: 40050 and 0", OP_TAN, true, {D(1e18)}, D(0), {40050}},
      {"sin beyond 1e17: 40048 and 0", OP_SIN, false, {D(2e17)}, D(0), {40048}},
      {"cos beyond 1e17: 40049 and 0", OP_COS, true, {D(-2e17)}, D(0), {40049}},
      {"acos -1 in degrees", OP_ACOS, false, {I(-1)}, D(180)},
      {"acos 1.5: 40055 and 0", OP_ACOS, false, {D(1.5)}, D(0), {40055}},
      {"asin 1 in radians", OP_ASIN, true, {I(1)}, D(pi / 2)},
      {"asin -2: 40054 and 0", OP_ASIN, false, {I(-2)}, D(0), {40054}},
      {"atan 1 in degrees", OP_ATAN, false, {I(1)}, D(45)},
      {"sinh of 1 radian", OP_SINH, true, {I(1)}, D(std::sinh(1.0))},
      {"cosh of 180 degrees is cosh pi", OP_COSH, false, {I(180)}, D(std::cosh(pi))},
      {"tanh 0", OP_TANH, false, {I(0)}, D(0)},
  });
}

// Overflow and underflow of exp both give 0, so only the warning, 40041 or 40042, tells them
// apart; ln likewise separates zero from negative operands by number alone. Unlike the others,
// sqrt does not substitute 0 for a bad operand: -4 gives the root of 4 with the sign put back, -2,
// along with 40047. SQL null passes through as null.
TEST_F(MathFunctions, ExponentsLogarithmsAndRoots) {
  check({
      {"exp 1", OP_EXP, false, {I(1)}, D(std::exp(1.0))},
      {"exp 1000 overflows: 40041 and 0", OP_EXP, false, {I(1000)}, D(0), {40041}},
      {"exp -1000 is 0: 40042", OP_EXP, false, {I(-1000)}, D(0), {40042}},
      {"ln 1", OP_LN, false, {I(1)}, D(0)},
      {"ln 0: 40045 and 0", OP_LN, false, {I(0)}, D(0), {40045}},
      {"ln -1: 40046 and 0", OP_LN, false, {I(-1)}, D(0), {40046}},
      {"sqrt 16", OP_SQRT, false, {S("16")}, D(4)},
      {"sqrt -4: 40047 and -2", OP_SQRT, false, {I(-4)}, D(-2), {40047}},
      {"sqrt of SQL null", OP_SQRT, false, {Null()}, Null()},
  });
}
