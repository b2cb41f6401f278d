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


// Each row gives a label, the opcode, whether the variant word is used, the inputs and the
// expected result, then optionally the messages expected and the fatal code. In the array texts ]
// separates values, } separates subvalues and @ stands for a SQL null element.
class VectorFunctions : public NumberTest {};

} // namespace

TEST_F(VectorFunctions, ArithmeticOnNumbersAndOnArrays) {
  // When one array runs short, the operation supplies a neutral value: 3 + nothing is 3, and 6 /
  // nothing is 6 / 1. REUSE repeats the last element instead, so 3 + 20 gives 23. Subvalues pair
  // within their value: in 1}2]3 + 10]20 the 1 meets 10, the 2 meets nothing and the 3 meets 20.
  // An integer sum that overflows becomes a double, and the remainder of -7 by 2 keeps the sign of
  // the dividend.
  check({
      {"1]2]3 + 10]20", OP_VEC_ADD, false, {A("1]2]3"), A("10]20")}, A("11]22]3")},
      {"1]2]3 + 10]20 with REUSE", OP_VEC_ADD, false, {A("1]2]3"), Reuse("10]20")}, A("11]22]23")},
      {"1 + 2 is the integer 3", OP_VEC_ADD, false, {I(1), I(2)}, I(3)},
      {"\"1\" + \"2\" too", OP_VEC_ADD, false, {S("1"), S("2")}, I(3)},
      {"2147483647 + 1 is the double", OP_VEC_ADD, false, {I(INT_MAX), I(1)}, D(2147483648.0)},
      {"40000 * 2 is not an integer product", OP_VEC_MUL, false, {I(40000), I(2)}, D(80000)},
      {"7 / 2", OP_VEC_DIV, false, {I(7), I(2)}, D(3.5)},
      {"1 / 0: 0 and 40016", OP_VEC_DIV, false, {I(1), I(0)}, I(0), {40016}},
      {"4]6 / 2]0: 40016 once", OP_VEC_DIV, false, {A("4]6"), A("2]0")}, A("2]0"), {40016}},
      {"a missing divisor is 1", OP_VEC_DIV, false, {A("4]6"), A("2")}, A("2]6")},
      {"a missing number is 0", OP_VEC_SUB, false, {A("5]5"), A("1")}, A("4]5")},
      {"an empty element is 0, quietly", OP_VEC_ADD, false, {A("1]]3"), A("1]1]1")}, A("2]1]4")},
      {"a letter element is 0 after 40025", OP_VEC_MUL, false, {A("2]x"), A("3]3")}, A("6]0"), {40025}},
      {"a SQL null element", OP_VEC_ADD, false, {A("1]@"), A("1]1")}, A("2]@")},
      {"a SQL null operand", OP_VEC_ADD, false, {Null(), A("1]2")}, Null()},
      {"an unassigned operand is 0, quietly", OP_VEC_ADD, false, {Unassigned(), I(4)}, I(4)},
      {"subvalues against values", OP_VEC_ADD, false, {A("1}2]3"), A("10]20")}, A("11}2]23")},
      {"7]-7 mod 2]2", OP_VEC_MOD, false, {A("7]-7"), A("2]2")}, A("1]-1")},
      {"mod by 0", OP_VEC_MOD, false, {A("7"), A("0")}, A("0"), {40016}},
  });
}

TEST_F(VectorFunctions, ExactArithmeticOnLongIntegers) {
  // The mode is set before the rows run because 123456789012345678 has more digits than a double
  // holds exactly. Results in this mode are text, so even -3 * 4 is expected as the string "-12",
  // not an integer.
  exact_mode(30);
  check({
      {"an 18-digit number plus 1", OP_VEC_ADD, false, {S("123456789012345678"), I(1)}, S("123456789012345679")},
      {"element by element", OP_VEC_ADD, false, {A("123456789012345678]1"), A("1]1")}, A("123456789012345679]2")},
      {"-3 * 4 is exact text", OP_VEC_MUL, false, {I(-3), I(4)}, S("-12")},
  });
}

TEST_F(VectorFunctions, PairsOfArraysAndLogic) {
  // In a]b cat x}y, the a meets x and y meets nothing, giving ax}y; REUSE on the first array
  // repeats a inside that value, giving ax}ay, while b still stands alone. Comparison is numeric
  // when both sides are numbers (10 >= 9 is true) and textual otherwise (abc >= abd is false). A
  // missing element counts as false in logic, null OR 0 and null AND 1 stay null, and a null
  // condition in the IF picks the ELSE element, here f.
  check({
      {"two values cat two subvalues", OP_VEC_CAT, false, {A("a]b"), A("x}y")}, A("ax}y]b")},
      {"the same with REUSE on the first", OP_VEC_CAT, false, {Reuse("a]b"), A("x}y")}, A("ax}ay]b")},
      {"1]01 = 1]1 numerically", OP_VEC_EQ, false, {A("1]01"), A("1]1")}, A("1]1")},
      {"10]abc >= 9]abd", OP_VEC_GE, false, {A("10]abc"), A("9]abd")}, A("1]0")},
      {"1.00001 = 1.00002 at PRECISION 4, variant", OP_VEC_EQ, true, {S("1.00001"), S("1.00002")}, S("1")},
      {"a SQL null element compares to SQL null", OP_VEC_EQ, false, {A("1]@"), A("1]1")}, A("1]@")},
      {"an empty array and 1]1", OP_VEC_AND, false, {S(""), A("1]1")}, A("0]0")},
      {"1]0]@ or 0]0]0", OP_VEC_OR, false, {A("1]0]@"), A("0]0]0")}, A("1]0]@")},
      {"@]0 and 1]1", OP_VEC_AND, false, {A("@]0"), A("1]1")}, A("@]0")},
      {"splice: the whole separator each time", OP_VEC_SPLICE, false, {A("a]b"), A("-]+"), A("x]y")},
       A(std::string("a-]+x]b-]+y"))},
      {"if 1]0 then X else Y with REUSE", OP_VEC_IF, false, {A("1]0"), S("X"), Reuse("Y")}, A("X]Y")},
      {"if 0]1]@ then a]b]c else d]e]f", OP_VEC_IF, false, {A("0]1]@"), A("a]b]c"), A("d]e]f")}, A("d]b]f")},
      {"a SQL null operand of cat", OP_VEC_CAT, false, {A("a"), Null()}, Null()},
  });
}

TEST_F(VectorFunctions, OneArrayWithScalarParameters) {
  // Counts and positions given as one number serve every element without REUSE: str with 2 turns
  // ab]c into abab]cc. The trim character is different, as it is walked in step with the array: a
  // plain x trims only the first value and leaves xbx alone, while Reuse trims both. In sbstr by
  // arrays the empty second length takes the rest of the string, so world from 2 gives orld. An
  // element with no second b gives index 0, and an unknown trim letter changes nothing.
  check({
      {"not", OP_VEC_NOT, false, {A("0]]x]@")}, A("1]1]0]@")},
      {"num", OP_VEC_NUM, false, {A("1]a]")}, A("1]0]1")},
      {"abs of an array", OP_VEC_ABS, false, {A("-1]2]-3.5")}, A("1]2]3.5")},
      {"abs of an integer", OP_VEC_ABS, false, {I(-5)}, I(5)},
      {"abs of a number's text", OP_VEC_ABS, false, {S("-7")}, I(7)},
      {"neg of the empty string", OP_VEC_NEG, false, {S("")}, I(0)},
      {"neg of an array", OP_VEC_NEG, false, {A("1]x")}, A("-1]0"), {40025}},
      {"abs of an unassigned value is fatal", OP_VEC_ABS, false, {Unassigned()}, Val{}, {}, 40022},
      {"char", OP_VEC_CHAR, false, {A("65]66")}, A("A]B")},
      {"seq", OP_VEC_SEQ, false, {A("A]")}, A("65]0")},
      {"unichar", OP_VEC_CP_CHAR, false, {A("65]97")}, A("A]a")},
      {"uniseq", OP_VEC_CHAR_CP, false, {A("A]a")}, A("65]97")},
      {"count", OP_VEC_COUNT, false, {A("aab]b"), S("a")}, A("2]0")},
      {"field", OP_VEC_FIELD, false, {A("a.b]c.d"), S("."), I(2), I(1)}, A("b]d")},
      {"index", OP_VEC_INDEX, false, {A("abcb]b"), S("b"), I(2)}, A("4]0")},
      {"str", OP_VEC_STR, false, {A("ab]c"), I(2)}, A("abab]cc")},
      {"str with a SQL null count", OP_VEC_STR, false, {A("ab]c"), Null()}, Null()},
      {"sbstr", OP_VEC_SUBSTR, false, {A("hello]world"), I(2), I(3)}, A("ell]orl")},
      {"sbstr by arrays", OP_VEC_SUBSTR, true, {A("hello]world"), A("1]2"), A("2]")}, A("he]orld")},
      {"space", OP_VEC_SPACE, false, {A("2]0")}, A("  ]")},
      {"space of a SQL null element is fatal", OP_VEC_SPACE, false, {A("2]@")}, Val{}, {}, 40022},
      {"trim", OP_VEC_TRIM, false, {A(" a  b ]c ")}, A("a b]c")},
      {"trimf", OP_VEC_TRIMF, false, {A(" a ]b")}, A("a ]b")},
      {"trimb", OP_VEC_TRIMB, false, {A(" a ]b")}, A(" a]b")},
      {"trim x at the front", OP_VEC_TRIM, true, {A("xxaxx]xbx"), Reuse("x"), S("l")}, A("axx]bx")},
      {"trim x at the back", OP_VEC_TRIM, true, {A("xxaxx]xbx"), Reuse("x"), S("T")}, A("xxa]xb")},
      {"trim x, then y, at both ends", OP_VEC_TRIM, true, {A("xxaxx]yby"), A("x]y"), S("B")}, A("a]b")},
      {"the character runs short", OP_VEC_TRIM, true, {A("xxaxx]xbx"), S("x"), S("B")}, A("a]xbx")},
      {"another type letter", OP_VEC_TRIM, true, {A("xxaxx]xbx"), S("x"), S("Q")}, A("xxaxx]xbx")},
      {"fmt", OP_VEC_FMT, false, {A("1]22"), S("R#3")}, A("  1] 22")},
      {"oconv", OP_VEC_OCONV, false, {A("ab]c"), S("MCU")}, A("AB]C")},
      {"iconv", OP_VEC_ICONV, false, {A("1.5]2"), S("MD2")}, A("150]200")},
      {"cast to a number type", OP_VEC_CAST, false, {A("12]x"), I(0), I(4), S("")}, A("12]@"), {950229}},
  });
}

TEST_F(VectorFunctions, LengthsAndDisplayWidths) {
  // Three bytes, one character and two columns, so each way of measuring gives a different number
  // and a mix-up between them shows.
  const std::string wide = "\xE4\xB8\x80"; // U+4E00, two columns wide
  check({
      {"len of SQL null, plain word", OP_VEC_LEN, false, {Null()}, I(0)},
      {"len of SQL null, variant word", OP_VEC_LEN, true, {Null()}, Null()},
      {"len of elements, plain word", OP_VEC_LEN, false, {A("ab]@]")}, A("2]0]0")},
      {"len of elements, variant word", OP_VEC_LEN, true, {A("ab]@]")}, A("2]@]0")},
      {"display width with NLS off: bytes", OP_VEC_LENDP, false, {A(wide + "]a"), S("UTF8")}, A("3]1")},
  });
  // With NLS on, the same text measures 1 by LEN and 2 by LENDP, where it gave 3 bytes before.
  // Padding to width 4 shows the same difference: fmt adds three spaces after the one character,
  // fmtdp only two after its two columns.
  NLSon = 1;
  check({
      {"len in characters", OP_VEC_LEN, false, {A(wide + "]a")}, A("1]1")},
      {"display width under UTF8", OP_VEC_LENDP, false, {A(wide + "]a]@"), S("UTF8")}, A("2]1]0")},
      {"a map that does not exist: characters", OP_VEC_LENDP, false, {A(wide + "]a"), S("NO.SUCH.MAP")}, A("1]1")},
      {"fmt pads by characters", OP_VEC_FMT, false, {A(wide + "]a"), S("4L")}, A(wide + "   ]a   ")},
      {"fmtdp pads by display columns", OP_VEC_FMTDP, false, {A(wide + "]a"), S("4L"), S("UTF8")},
       A(wide + "  ]a   ")},
  });
  // NLSon is a global, so it is put back for the tests that run later in this process.
  NLSon = 0;
}

TEST_F(VectorFunctions, TheLoadCheckKnowsTheThreeInputTrim) {
  // The variant word of vec_trim reads three inputs: an object that gives
  // it one (as the opcode's record says) runs its next word as a slot and
  // is refused before it can run.
  ObjectAssembler a;
  auto x = a.arg(), r = a.arg();
  // Only two slots follow the variant word. A check that counts three inputs takes r as the second
  // and goes on into the word of the RETURN.
  a.op(OP_VEC_TRIM, {ObjectAssembler::in(x), ObjectAssembler::in(r)}, true);
  a.op(OP_RETURN);
  put("TRIM1", a.build());
  progdesc *p = nullptr;
  int kind = 0;
  // Keeps whatever the refused load prints out of the test output. The matching GetCapturedStdout
  // call ends the capture, and its text is dropped.
  testing::internal::CaptureStdout();
  // The refusal is an ordinary nonzero result from loadsub, not a fatal error, so the surrounding
  // run still gives 0.
  EXPECT_EQ(run([&] { EXPECT_NE(loadsub(5, "TRIM1", dir.str().c_str(), &p, &kind), 0); }), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(warned_with(KQMSG_PROGRAM_LOAD_FAILED, "TRIM1"));
  // The plain word keeps its one input.
  ObjectAssembler b;
  auto y = b.arg(), s = b.arg();
  // The same two slots as in TRIM1 without the variant flag, so the flag alone decides whether the
  // object loads.
  b.op(OP_VEC_TRIM, {ObjectAssembler::in(y), ObjectAssembler::in(s)});
  b.op(OP_RETURN);
  put("TRIM2", b.build());
  EXPECT_EQ(run([&] { EXPECT_EQ(loadsub(5, "TRIM2", dir.str().c_str(), &p, &kind), 0); }), 0);
}
