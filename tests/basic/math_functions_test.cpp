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

constexpr uint16_t kAtan = 6, kBitand = 8, kBitnot = 9, kBitor = 10, kBitxor = 11, kCos = 31, kExp = 64, kLn = 105,
                   kSin = 190, kSqrt = 196, kTan = 207, kAcos = 317, kAsin = 318, kBitreset = 319, kBitset = 320,
                   kBittest = 321, kCosh = 322, kSinh = 324, kTanh = 325;

class MathFunctions : public NumberTest {};

} // namespace

TEST_F(MathFunctions, BitsOfThirtyTwoBitIntegers) {
  check({
      {"12 bitand 10", kBitand, false, {I(12), I(10)}, I(8)},
      {"12 bitor 10", kBitor, false, {I(12), I(10)}, I(14)},
      {"12 bitxor 10", kBitxor, false, {I(12), I(10)}, I(6)},
      {"bitnot 0 with -1 inverts every bit", kBitnot, false, {I(0), I(-1)}, I(-1)},
      {"bitnot 0 with 3", kBitnot, false, {I(0), I(3)}, I(8)},
      {"bitset 0 at 31", kBitset, false, {I(0), I(31)}, I(INT_MIN)},
      {"bitset 0 at 33 is bit 1", kBitset, false, {I(0), I(33)}, I(2)},
      {"bitreset 7 at -31 is bit 1", kBitreset, false, {I(7), I(-31)}, I(5)},
      {"bittest 5 at 2", kBittest, false, {I(5), I(2)}, I(1)},
      {"bittest 5 at 1", kBittest, false, {I(5), S("1")}, I(0)},
      {"7.9 bitand 3: the double is truncated", kBitand, false, {D(7.9), I(3)}, I(3)},
      {"-7.9 bitand -1", kBitand, false, {D(-7.9), I(-1)}, I(-7)},
      {"a double beyond the integers is the most negative", kBitor, false, {D(1e10), I(0)}, I(INT_MIN)},
      {"so is one that is not a number", kBitor, false, {D(NAN), I(0)}, I(INT_MIN)},
      {"SQL null and unassigned: no warning", kBitand, false, {Null(), Unassigned()}, Null()},
      {"letters count 0 after 40025", kBitor, false, {S("x"), I(6)}, I(6), {40025}},
  });
}

TEST_F(MathFunctions, AnglesInDegreesAndRadians) {
  const double pi = std::numbers::pi;
  check({
      {"sin 90 degrees", kSin, false, {I(90)}, D(1)},
      {"sin 90 radians", kSin, true, {I(90)}, D(std::sin(90.0))},
      {"cos 180 degrees", kCos, false, {I(180)}, D(-1)},
      {"tan 45 degrees", kTan, false, {I(45)}, D(std::tan(pi / 4))},
      {"tan 90 degrees: 40051 and 0", kTan, false, {I(90)}, D(0), {40051}},
      {"tan of pi/2 radians: 40051 and 0", kTan, true, {D(pi / 2)}, D(0), {40051}},
      {"tan beyond 1e17 radians: 40050 and 0", kTan, true, {D(1e18)}, D(0), {40050}},
      {"sin beyond 1e17: 40048 and 0", kSin, false, {D(2e17)}, D(0), {40048}},
      {"cos beyond 1e17: 40049 and 0", kCos, true, {D(-2e17)}, D(0), {40049}},
      {"acos -1 in degrees", kAcos, false, {I(-1)}, D(180)},
      {"acos 1.5: 40055 and 0", kAcos, false, {D(1.5)}, D(0), {40055}},
      {"asin 1 in radians", kAsin, true, {I(1)}, D(pi / 2)},
      {"asin -2: 40054 and 0", kAsin, false, {I(-2)}, D(0), {40054}},
      {"atan 1 in degrees", kAtan, false, {I(1)}, D(45)},
      {"sinh of 1 radian", kSinh, true, {I(1)}, D(std::sinh(1.0))},
      {"cosh of 180 degrees is cosh pi", kCosh, false, {I(180)}, D(std::cosh(pi))},
      {"tanh 0", kTanh, false, {I(0)}, D(0)},
  });
}

TEST_F(MathFunctions, ExponentsLogarithmsAndRoots) {
  check({
      {"exp 1", kExp, false, {I(1)}, D(std::exp(1.0))},
      {"exp 1000 overflows: 40041 and 0", kExp, false, {I(1000)}, D(0), {40041}},
      {"exp -1000 is 0: 40042", kExp, false, {I(-1000)}, D(0), {40042}},
      {"ln 1", kLn, false, {I(1)}, D(0)},
      {"ln 0: 40045 and 0", kLn, false, {I(0)}, D(0), {40045}},
      {"ln -1: 40046 and 0", kLn, false, {I(-1)}, D(0), {40046}},
      {"sqrt 16", kSqrt, false, {S("16")}, D(4)},
      {"sqrt -4: 40047 and -2", kSqrt, false, {I(-4)}, D(-2), {40047}},
      {"sqrt of SQL null", kSqrt, false, {Null()}, Null()},
  });
}
