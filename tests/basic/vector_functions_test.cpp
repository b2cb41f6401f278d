// Vector functions as one-instruction programs: arrays of different shapes
// walked in step (with and without REUSE), the vector arithmetic on plain
// numbers and on arrays, the SQL null value as an operand and as an
// element, display widths under NLS, and the three-input form of vec_trim
// that the load check must know.
#include "number_programs.h"

#include "velmora/nlstext.h"

#include <gtest/gtest.h>

#include <climits>

using namespace velmora::test;

namespace {

constexpr uint16_t kVecAdd = 225, kVecAnd = 226, kVecCat = 227, kVecChar = 228, kVecCount = 229, kVecDiv = 230,
                   kVecEq = 231, kVecField = 232, kVecFmt = 233, kVecFmtdp = 444, kVecGe = 234, kVecIconv = 236, kVecIf = 237,
                   kVecIndex = 238, kVecLen = 240, kVecMod = 242, kVecMul = 243, kVecNot = 245, kVecNum = 246,
                   kVecOconv = 247, kVecOr = 248, kVecSbstr = 249, kVecSeq = 250, kVecSpace = 251, kVecSplice = 252,
                   kVecStr = 253, kVecSub = 254, kVecTrim = 255, kVecTrimf = 315, kVecTrimb = 316, kVecNeg = 326,
                   kVecAbs = 340, kVecUnichar = 430, kVecUniseq = 432, kVecLendp = 441, kVecCast = 476;
constexpr uint16_t kReturn = 174;

class VectorFunctions : public NumberTest {};

} // namespace

TEST_F(VectorFunctions, ArithmeticOnNumbersAndOnArrays) {
  check({
      {"1]2]3 + 10]20", kVecAdd, false, {A("1]2]3"), A("10]20")}, A("11]22]3")},
      {"1]2]3 + 10]20 with REUSE", kVecAdd, false, {A("1]2]3"), Reuse("10]20")}, A("11]22]23")},
      {"1 + 2 is the integer 3", kVecAdd, false, {I(1), I(2)}, I(3)},
      {"\"1\" + \"2\" too", kVecAdd, false, {S("1"), S("2")}, I(3)},
      {"2147483647 + 1 is the double", kVecAdd, false, {I(INT_MAX), I(1)}, D(2147483648.0)},
      {"40000 * 2 is not an integer product", kVecMul, false, {I(40000), I(2)}, D(80000)},
      {"7 / 2", kVecDiv, false, {I(7), I(2)}, D(3.5)},
      {"1 / 0: 0 and 40016", kVecDiv, false, {I(1), I(0)}, I(0), {40016}},
      {"4]6 / 2]0: 40016 once", kVecDiv, false, {A("4]6"), A("2]0")}, A("2]0"), {40016}},
      {"a missing divisor is 1", kVecDiv, false, {A("4]6"), A("2")}, A("2]6")},
      {"a missing number is 0", kVecSub, false, {A("5]5"), A("1")}, A("4]5")},
      {"an empty element is 0, quietly", kVecAdd, false, {A("1]]3"), A("1]1]1")}, A("2]1]4")},
      {"a letter element is 0 after 40025", kVecMul, false, {A("2]x"), A("3]3")}, A("6]0"), {40025}},
      {"a SQL null element", kVecAdd, false, {A("1]@"), A("1]1")}, A("2]@")},
      {"a SQL null operand", kVecAdd, false, {Null(), A("1]2")}, Null()},
      {"an unassigned operand is 0, quietly", kVecAdd, false, {Unassigned(), I(4)}, I(4)},
      {"subvalues against values", kVecAdd, false, {A("1}2]3"), A("10]20")}, A("11}2]23")},
      {"7]-7 mod 2]2", kVecMod, false, {A("7]-7"), A("2]2")}, A("1]-1")},
      {"mod by 0", kVecMod, false, {A("7"), A("0")}, A("0"), {40016}},
  });
}

TEST_F(VectorFunctions, ExactArithmeticOnLongIntegers) {
  exact_mode(30);
  check({
      {"an 18-digit number plus 1", kVecAdd, false, {S("123456789012345678"), I(1)}, S("123456789012345679")},
      {"element by element", kVecAdd, false, {A("123456789012345678]1"), A("1]1")}, A("123456789012345679]2")},
      {"-3 * 4 is exact text", kVecMul, false, {I(-3), I(4)}, S("-12")},
  });
}

TEST_F(VectorFunctions, PairsOfArraysAndLogic) {
  check({
      {"two values cat two subvalues", kVecCat, false, {A("a]b"), A("x}y")}, A("ax}y]b")},
      {"the same with REUSE on the first", kVecCat, false, {Reuse("a]b"), A("x}y")}, A("ax}ay]b")},
      {"1]01 = 1]1 numerically", kVecEq, false, {A("1]01"), A("1]1")}, A("1]1")},
      {"10]abc >= 9]abd", kVecGe, false, {A("10]abc"), A("9]abd")}, A("1]0")},
      {"1.00001 = 1.00002 at PRECISION 4, variant", kVecEq, true, {S("1.00001"), S("1.00002")}, S("1")},
      {"a SQL null element compares to SQL null", kVecEq, false, {A("1]@"), A("1]1")}, A("1]@")},
      {"an empty array and 1]1", kVecAnd, false, {S(""), A("1]1")}, A("0]0")},
      {"1]0]@ or 0]0]0", kVecOr, false, {A("1]0]@"), A("0]0]0")}, A("1]0]@")},
      {"@]0 and 1]1", kVecAnd, false, {A("@]0"), A("1]1")}, A("@]0")},
      {"splice: the whole separator each time", kVecSplice, false, {A("a]b"), A("-]+"), A("x]y")},
       A(std::string("a-]+x]b-]+y"))},
      {"if 1]0 then X else Y with REUSE", kVecIf, false, {A("1]0"), S("X"), Reuse("Y")}, A("X]Y")},
      {"if 0]1]@ then a]b]c else d]e]f", kVecIf, false, {A("0]1]@"), A("a]b]c"), A("d]e]f")}, A("d]b]f")},
      {"a SQL null operand of cat", kVecCat, false, {A("a"), Null()}, Null()},
  });
}

TEST_F(VectorFunctions, OneArrayWithScalarParameters) {
  check({
      {"not", kVecNot, false, {A("0]]x]@")}, A("1]1]0]@")},
      {"num", kVecNum, false, {A("1]a]")}, A("1]0]1")},
      {"abs of an array", kVecAbs, false, {A("-1]2]-3.5")}, A("1]2]3.5")},
      {"abs of an integer", kVecAbs, false, {I(-5)}, I(5)},
      {"abs of a number's text", kVecAbs, false, {S("-7")}, I(7)},
      {"neg of the empty string", kVecNeg, false, {S("")}, I(0)},
      {"neg of an array", kVecNeg, false, {A("1]x")}, A("-1]0"), {40025}},
      {"abs of an unassigned value is fatal", kVecAbs, false, {Unassigned()}, Val{}, {}, 40022},
      {"char", kVecChar, false, {A("65]66")}, A("A]B")},
      {"seq", kVecSeq, false, {A("A]")}, A("65]0")},
      {"unichar", kVecUnichar, false, {A("65]97")}, A("A]a")},
      {"uniseq", kVecUniseq, false, {A("A]a")}, A("65]97")},
      {"count", kVecCount, false, {A("aab]b"), S("a")}, A("2]0")},
      {"field", kVecField, false, {A("a.b]c.d"), S("."), I(2), I(1)}, A("b]d")},
      {"index", kVecIndex, false, {A("abcb]b"), S("b"), I(2)}, A("4]0")},
      {"str", kVecStr, false, {A("ab]c"), I(2)}, A("abab]cc")},
      {"str with a SQL null count", kVecStr, false, {A("ab]c"), Null()}, Null()},
      {"sbstr", kVecSbstr, false, {A("hello]world"), I(2), I(3)}, A("ell]orl")},
      {"sbstr by arrays", kVecSbstr, true, {A("hello]world"), A("1]2"), A("2]")}, A("he]orld")},
      {"space", kVecSpace, false, {A("2]0")}, A("  ]")},
      {"space of a SQL null element is fatal", kVecSpace, false, {A("2]@")}, Val{}, {}, 40022},
      {"trim", kVecTrim, false, {A(" a  b ]c ")}, A("a b]c")},
      {"trimf", kVecTrimf, false, {A(" a ]b")}, A("a ]b")},
      {"trimb", kVecTrimb, false, {A(" a ]b")}, A(" a]b")},
      {"trim x at the front", kVecTrim, true, {A("xxaxx]xbx"), Reuse("x"), S("l")}, A("axx]bx")},
      {"trim x at the back", kVecTrim, true, {A("xxaxx]xbx"), Reuse("x"), S("T")}, A("xxa]xb")},
      {"trim x, then y, at both ends", kVecTrim, true, {A("xxaxx]yby"), A("x]y"), S("B")}, A("a]b")},
      {"the character runs short", kVecTrim, true, {A("xxaxx]xbx"), S("x"), S("B")}, A("a]xbx")},
      {"another type letter", kVecTrim, true, {A("xxaxx]xbx"), S("x"), S("Q")}, A("xxaxx]xbx")},
      {"fmt", kVecFmt, false, {A("1]22"), S("R#3")}, A("  1] 22")},
      {"oconv", kVecOconv, false, {A("ab]c"), S("MCU")}, A("AB]C")},
      {"iconv", kVecIconv, false, {A("1.5]2"), S("MD2")}, A("150]200")},
      {"cast to a number type", kVecCast, false, {A("12]x"), I(0), I(4), S("")}, A("12]@"), {950229}},
  });
}

TEST_F(VectorFunctions, LengthsAndDisplayWidths) {
  const std::string wide = "\xE4\xB8\x80"; // U+4E00, two columns wide
  check({
      {"len of SQL null, plain word", kVecLen, false, {Null()}, I(0)},
      {"len of SQL null, variant word", kVecLen, true, {Null()}, Null()},
      {"len of elements, plain word", kVecLen, false, {A("ab]@]")}, A("2]0]0")},
      {"len of elements, variant word", kVecLen, true, {A("ab]@]")}, A("2]@]0")},
      {"display width with NLS off: bytes", kVecLendp, false, {A(wide + "]a"), S("UTF8")}, A("3]1")},
  });
  NLSon = 1;
  check({
      {"len in characters", kVecLen, false, {A(wide + "]a")}, A("1]1")},
      {"display width under UTF8", kVecLendp, false, {A(wide + "]a]@"), S("UTF8")}, A("2]1]0")},
      {"a map that does not exist: characters", kVecLendp, false, {A(wide + "]a"), S("NO.SUCH.MAP")}, A("1]1")},
      {"fmt pads by characters", kVecFmt, false, {A(wide + "]a"), S("4L")}, A(wide + "   ]a   ")},
      {"fmtdp pads by display columns", kVecFmtdp, false, {A(wide + "]a"), S("4L"), S("UTF8")},
       A(wide + "  ]a   ")},
  });
  NLSon = 0;
}

TEST_F(VectorFunctions, TheLoadCheckKnowsTheThreeInputTrim) {
  // The variant word of vec_trim reads three inputs: an object that gives
  // it one (as the opcode's record says) runs its next word as a slot and
  // is refused before it can run.
  ObjectAssembler a;
  auto x = a.arg(), r = a.arg();
  a.op(kVecTrim, {ObjectAssembler::in(x), ObjectAssembler::in(r)}, true);
  a.op(kReturn);
  put("TRIM1", a.build());
  progdesc *p = nullptr;
  int kind = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(run([&] { EXPECT_NE(loadsub(5, "TRIM1", dir.str().c_str(), &p, &kind), 0); }), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(warned_with(BMSG_LOAD_FAILED, "TRIM1"));
  // The plain word keeps its one input.
  ObjectAssembler b;
  auto y = b.arg(), s = b.arg();
  b.op(kVecTrim, {ObjectAssembler::in(y), ObjectAssembler::in(s)});
  b.op(kReturn);
  put("TRIM2", b.build());
  EXPECT_EQ(run([&] { EXPECT_EQ(loadsub(5, "TRIM2", dir.str().c_str(), &p, &kind), 0); }), 0);
}
