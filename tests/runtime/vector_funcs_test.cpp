// The vector engines over dynamic arrays: pairing of differently shaped
// operands, reuse, SQL null logic, arithmetic and the one-array functions.
#include <gtest/gtest.h>

#include "rt_helpers.h"
#include "velmora/errlayer.h"
#include "velmora/numbers.h"
#include "velmora/vector.h"

using namespace rt_test;

namespace {

// The flags ra and rb switch on reuse of the last element for their operand. Note that vec2 takes
// the third operand, c, between the two arrays and not after them.
std::string two(int op, const std::string &a, int ra, const std::string &b, int rb,
                const std::string &c = "") {
  Owned x(a), y(b), z(c);
  return take(vec2(x.s, ra, z.s, y.s, rb, op, 0));
}
std::string num(int op, const std::string &a, int ra, const std::string &b, int rb, int precision = 4) {
  Owned x(a), y(b);
  return take(vec2num(x.s, ra, y.s, rb, op, precision));
}
// The text and the three numbers mean something different for each operation, and vec1 wants the
// operation last.
std::string one(int op, const std::string &a, const std::string &text = "", int n1 = 0, int n2 = 0,
                int n3 = 0) {
  Owned x(a), t(text);
  return take(vec1(x.s, t.s, n1, n2, n3, op));
}

// Restoring in the destructor puts the old Warnmode back even when a test returns early.
struct WarnQuiet {
  int saved = Warnmode;
  WarnQuiet() { Warnmode = 1; }
  ~WarnQuiet() { Warnmode = saved; }
};

} // namespace

// Without reuse, a missing partner counts as empty: "a]b]c" with "x]y" ends in "c", and with reuse
// in "cy". Levels are matched too, so in "a|b" with "x]y" the x meets only the first subvalue and
// the y becomes a second value. A null spreads through VEC_CAT and comparisons, but a 1 decides
// VEC_OR and a 0 decides VEC_AND whatever the null is.
TEST(Vector, PairsOperandsLevelByLevel) {
  struct Case {
    int op;
    const char *a;
    int ra;
    const char *b;
    int rb;
    const char *c;
    const char *want;
  } cases[] = {
      {VEC_CAT, "a]b]c", 0, "x]y", 0, "", "ax]by]c"},
      {VEC_CAT, "a]b]c", 0, "x]y", 1, "", "ax]by]cy"},
      {VEC_EQ, "1^2", 0, "1", 0, "", "1^0"},
      {VEC_CAT, "a|b", 0, "x]y", 0, "", "ax|b]y"},
      {VEC_CAT, "a]c", 0, "@]b", 0, "", "@]cb"},
      {VEC_CAT, "@", 0, "x", 0, "", "@"},
      {VEC_LT, "9]A", 0, "10]B", 0, "", "1]1"},
      {VEC_GE, "@]3", 0, "1]3", 0, "", "@]1"},
      {VEC_SPLICE, "a]b", 0, "c]d", 0, "-", "a-c]b-d"}, // the whole separator between each pair
      {VEC_OR, "@", 0, "1", 0, "", "1"},
      {VEC_AND, "@", 0, "1", 0, "", "@"},
      {VEC_AND, "@", 0, "0", 0, "", "0"},
      {VEC_OR, "@]0]x", 0, "0]0]", 0, "", "@]0]1"},
      {VEC_SUBSTR, "abcdef]xyz", 0, "2]0", 0, "3]2", "bcd]xy"},
      {VEC_SUBSTR_SQL, "abcdef", 0, "-1", 0, "4", "ab"},
      {VEC_SUBSTR_SQL, "abcdef", 0, "3", 0, "", "cdef"},
      {VEC_TRIMF, "xxaxx]xb", 0, "x", 1, "", "axx]b"},
      {VEC_TRIM, "xxaxx", 0, "x", 0, "", "a"},
  };
  // The two substring operations differ before the first character. VEC_SUBSTR takes start 0 as 1,
  // so "xyz" gives "xy"; VEC_SUBSTR_SQL counts positions -1, 0, 1 and 2 for start -1 and length 4,
  // of which only the last two exist, giving "ab".
  for (const auto &c : cases)
    EXPECT_EQ(two(c.op, c.a, c.ra, c.b, c.rb, c.c), c.want) << c.a << " op " << c.op << " " << c.b;
}

// A missing operand is 0 in a sum but 1 as a divisor, so "6]8" divided by "2" gives "3]8" and not
// a division by zero. Sums that leave the 32-bit range must not wrap, and VEC_MOD takes the sign
// of the dividend: -7 by 2 gives -1.
TEST(Vector, ArithmeticPairsAndFillsWithZeroOrOne) {
  WarnQuiet quiet;
  struct Case {
    int op;
    const char *a;
    int ra;
    const char *b;
    int rb;
    const char *want;
  } cases[] = {
      {VEC_ADD, "1]2]3", 0, "10", 0, "11]2]3"},
      {VEC_ADD, "1]2]3", 0, "10", 1, "11]12]13"},
      {VEC_DIV, "6]8", 0, "2", 0, "3]8"},
      {VEC_MOD, "-7", 0, "2", 0, "-1"},
      {VEC_MOD, "7.5", 0, "2", 0, "1.5"},
      {VEC_ADD, "", 0, "", 0, "0"},
      {VEC_ADD, "2147483647", 0, "1", 0, "2147483648"},
      {VEC_MUL, "40000", 0, "3", 0, "120000"},
      {VEC_DIV, "1", 0, "3", 0, "0.3333"},
      {VEC_IDIV, "7]-7", 0, "2]2", 0, "3]-3"},
      {VEC_IDIV, "7.5", 0, "2", 0, "4"},
      {VEC_SUB, "1|2^5", 0, "1^1", 0, "0|2^4"},
      {VEC_ADD, "@]1", 0, "1]1", 0, "@]2"},
      {VEC_OR, "@", 0, "1", 0, "1"},
      {VEC_AND, "@", 0, "0", 0, "0"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(num(c.op, c.a, c.ra, c.b, c.rb), c.want) << c.a << " op " << c.op << " " << c.b;

  // Bad input still yields a number, so the message number is the only sign of it. It has to be
  // read before the next call can set another.
  EXPECT_EQ(num(VEC_DIV, "5", 0, "0", 0), "0");
  EXPECT_EQ(last_msgno(), 40016);
  EXPECT_EQ(num(VEC_ADD, "x", 0, "2", 0), "2");
  EXPECT_EQ(last_msgno(), 40025);
  // A non-numeric divisor counts as 1 while the divide option is set.
  vec_divide_option = 1;
  EXPECT_EQ(num(VEC_DIV, "6", 0, "abc", 0), "6");
  vec_divide_option = 0;
}

TEST(Vector, ExactArithmeticOnLongIntegers) {
  const int saved = KQexactmode;
  KQexactmode = 1;
  EXPECT_EQ(num(VEC_ADD, "123456789012345678", 0, "2", 0), "123456789012345680");
  // The product is odd and larger than 2 to the power 53, so a double could not hold it; the
  // digits come out right only with exact arithmetic.
  EXPECT_EQ(num(VEC_MUL, "99999999999999999", 0, "3", 0), "299999999999999997");
  KQexactmode = saved;
}

TEST(Vector, ConditionDrivesTheShape) {
  // The condition has no reuse flag of its own, as its elements decide how many results there are.
  auto ifv = [](const std::string &c, const std::string &t, int rt, const std::string &e, int re) {
    Owned x(c), y(t), z(e);
    return take(vec3(x.s, y.s, rt, z.s, re));
  };
  // An empty condition element is false: the three elements choose a, then y, then z.
  EXPECT_EQ(ifv("1]0]", "a]b]c", 0, "x]y]z", 0), "a]y]z");
  EXPECT_EQ(ifv("1]1]1", "a", 1, "x", 0), "a]a]a");
  // A null and "0.0" are both false, while the non-numeric "abc" is true.
  EXPECT_EQ(ifv("@^abc^0.0", "a^b^c", 0, "x^y^z", 0), "x^b^z");
}

// Empty and null elements need care, as the operations treat them differently. VEC_LEN gives 0 for
// a null where VEC_LEN_SQL keeps it; VEC_NUM and VEC_NOT give 1 for an empty element; VEC_CAST
// leaves an empty element empty but turns the unconvertible x into a null. VEC_REPLACE works on
// whole values, so "a|b" becomes a single Z.
TEST(Vector, OneArrayFunctions) {
  WarnQuiet quiet;
  struct Case {
    int op;
    const char *a;
    const char *text;
    int n1, n2, n3;
    const char *want;
  } cases[] = {
      {VEC_LEN, "@]abc", "", 0, 0, 0, "0]3"},
      {VEC_LEN_SQL, "@]abc", "", 0, 0, 0, "@]3"},
      {VEC_LEN, "", "", 0, 0, 0, "0"},
      {VEC_NUM, "", "", 0, 0, 0, "1"},
      {VEC_NUM, "12]x]@", "", 0, 0, 0, "1]0]@"},
      {VEC_STR, "ab]c", "", 3, 0, 0, "ababab]ccc"},
      {VEC_STR, "ab", "", -2, 0, 0, ""},
      {VEC_NOT, "0]]x]@]2", "", 0, 0, 0, "1]1]0]@]0"},
      {VEC_COUNT, "aaa]ba", "a", 0, 0, 0, "3]1"},
      {VEC_INDEX, "abcb]@", "b", 0, 2, 0, "4]0"},
      {VEC_FIELD, "a.b.c]x.y", ".", 0, 2, 1, "b]y"},
      {VEC_SEQ, "A]]@", "", 0, 0, 0, "65]0]@"},
      {VEC_CHAR, "65]66", "", 0, 0, 0, "A]B"},
      {VEC_SPACE, "2]-1", "", 0, 0, 0, "  ]"},
      {VEC_SUBSTR, "abcdef]xy", "", 2, 3, 0, "bcd]y"},
      {VEC_SUBSTR, "abc", "", 5, 3, 0, ""},
      {VEC_NEG, "5]-2.5]@]123456789012345678", "", 0, 0, 0, "-5]2.5]@]-123456789012345678"},
      {VEC_ABS, "-5]-2.25", "", 0, 0, 0, "5]2.25"},
      {VEC_ISNULL, "@]a]", "", 0, 0, 0, "1]0]0"},
      {VEC_TRIM, "  a  b ]x", "", 0, 0, 0, "a b]x"},
      {VEC_TRIMB, " a ", "", 0, 0, 0, " a"},
      {VEC_OCONV, "1]2", "MD2", 0, 0, 0, "0.01]0.02"},
      {VEC_OCONV_ZERO, "]5", "MD2", 0, 0, 0, "0.00]0.05"},
      {VEC_ICONV, "1.50", "MD2", 0, 0, 0, "150"},
      {VEC_REPLACE, "a|b]c", "Z", 0, 0, 0, "Z]Z"},
      {VEC_EMPTY_TO_NULL, "]a", "", 0, 0, 0, "@]a"},
      {VEC_NULL_TO_EMPTY, "@]a", "", 0, 0, 0, "]a"},
      {VEC_CAST, "12]@]]x", "MD0", 4, 0, 0, "12]@]]@"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(one(c.op, c.a, c.text, c.n1, c.n2, c.n3), c.want) << c.a << " op " << c.op;
}

// A code that cannot be used leaves the value unchanged, so only vec_conv_status shows the
// failure. The position counters are back at 0 once the call has returned.
TEST(Vector, PositionCountersAndConversionStatus) {
  EXPECT_EQ(one(VEC_OCONV, "x", "ZZZ"), "x");
  EXPECT_EQ(vec_conv_status, 2);
  EXPECT_EQ(vec_field_no, 0);
  EXPECT_EQ(vec_value_no, 0);
}

// EXPECT_DEATH runs the call in a child process, so the test program itself goes on; the empty
// pattern accepts whatever the child prints.
TEST(Vector, SpaceOfTheSqlNullIsFatal) {
  EXPECT_DEATH(one(VEC_SPACE, "@"), "");
}
