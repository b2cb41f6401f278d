// Relational and logical operators as one-instruction programs: numbers
// against text, the tolerance of both words, exact comparison of long
// integer texts, three-valued logic with the SQL null value, and the
// locale's comparison hook taking the comparison over.
#include "number_programs.h"

#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"

#include <gtest/gtest.h>

#include <climits>

using namespace velmora::test;

namespace {


class Relational : public NumberTest {};

} // namespace

TEST_F(Relational, NumbersAgainstTextAndTheTolerance) {
  // A text that reads as a number compares as one, so "10" < "9" is false; the letter in "10A"
  // forces text order, where 1 sorts before 9. The tolerance rows bracket the two words: both
  // forgive the 5.6e-17 by which 0.1 + 0.2 misses 0.3, but only the variant word forgives 0.00001.
  check({
      {"\"\" = 0 is false", OP_EQ, false, {S(""), I(0)}, I(0), {}, 0, 0},
      {"\"0\" = 0", OP_EQ, false, {S("0"), I(0)}, I(1), {}, 0, 1},
      {"\"10\" < \"9\" is false: numbers", OP_LT, false, {S("10"), S("9")}, I(0), {}, 0, 0},
      {"\"10A\" < \"9\" is true: text", OP_LT, false, {S("10A"), S("9")}, I(1), {}, 0, 1},
      {"01, 1.0 and 1 are equal", OP_EQ, false, {S("01"), S("1.0")}, I(1)},
      {"\"1.0\" = 1", OP_EQ, false, {S("1.0"), I(1)}, I(1)},
      {"\"10\" = 10.0", OP_EQ, false, {S("10"), D(10.0)}, I(1)},
      {"abc < abd", OP_LT, false, {S("abc"), S("abd")}, I(1)},
      {"2147483647 > -1 without overflow", OP_GT, false, {I(INT_MAX), I(-1)}, I(1)},
      {"-2147483648 < 2147483647", OP_LT, false, {I(INT_MIN), I(INT_MAX)}, I(1)},
      {"0.1 + 0.2 = 0.3, plain word", OP_EQ, false, {D(0.1 + 0.2), D(0.3)}, I(1)},
      {"0.1 + 0.2 = 0.3, variant word", OP_EQ, true, {D(0.1 + 0.2), D(0.3)}, I(1)},
      {"0.1 + 0.2 >= 0.3 and <= 0.3", OP_GE, false, {D(0.1 + 0.2), S("0.3")}, I(1)},
      {"1.00001 = 1.00002 at PRECISION 4", OP_EQ, true, {D(1.00001), D(1.00002)}, I(1)},
      {"1.0001 <> 1.0002 at PRECISION 4", OP_NE, true, {D(1.0001), D(1.0002)}, I(1)},
      {"1.00001 <> 1.00002, plain word", OP_NE, false, {D(1.00001), D(1.00002)}, I(1)},
      {"SQL null = 1 is SQL null, condition 0", OP_EQ, false, {Null(), I(1)}, Null(), {}, 0, 0},
      {"1 <= SQL null", OP_LE, false, {I(1), Null()}, Null(), {}, 0, 0},
      {"unassigned = \"\" after 40024", OP_EQ, false, {Unassigned(), S("")}, I(1), {40024}},
      {"2 < \"abc\": text order", OP_LT, false, {I(2), S("abc")}, I(1)},
  });
}

TEST_F(Relational, LongIntegerTextsCompareExactlyInExactMode) {
  // Doubles of this size are 16 apart, so both texts round to 123456789012345680.
  const Val a = S("123456789012345678"), b = S("123456789012345679");
  // As doubles the two are one number.
  check({{"equal as doubles", OP_EQ, false, {a, b}, I(1)}});
  // The check above has to run before this switch, since it needs the ordinary mode to find the
  // same pair equal.
  exact_mode(30);
  // The zero-padded rows rule out other orders: as text, 5 would sort after 000000000000000006,
  // and 5.5 cut to an integer would equal 5.
  check({
      {"ordered by their last digit", OP_LT, false, {a, b}, I(1)},
      {"not equal", OP_EQ, false, {a, b}, I(0)},
      {"a negative text is smaller", OP_GT, false, {a, S("-123456789012345679")}, I(1)},
      {"an integer against a long text", OP_LT, false, {I(5), S("000000000000000006")}, I(1)},
      {"a fraction against its whole long text", OP_GT, false, {D(5.5), S("000000000000000005")}, I(1)},
  });
}

TEST_F(Relational, ThreeValuedLogic) {
  // SQL null is the result only while the other operand leaves it open: 0 settles AND, a true
  // value settles OR, so B still counts after a null A. An unassigned B warns only when it is
  // reached: 0 AND stops at A, 0 OR goes on.
  check({
      {"0 and unassigned: B not looked at", OP_AND, false, {I(0), Unassigned()}, I(0)},
      {"1 or SQL null", OP_OR, false, {I(1), Null()}, I(1)},
      {"SQL null and 0", OP_AND, false, {Null(), I(0)}, I(0)},
      {"SQL null and 1", OP_AND, false, {Null(), I(1)}, Null()},
      {"1 and SQL null", OP_AND, false, {I(1), Null()}, Null()},
      {"SQL null or 0", OP_OR, false, {Null(), I(0)}, Null()},
      {"SQL null or 1", OP_OR, false, {Null(), S("x")}, I(1)},
      {"0 or unassigned: false after its warning", OP_OR, false, {I(0), Unassigned()}, I(0), {40023}},
      {"letters and 2.5", OP_AND, false, {S("abc"), D(2.5)}, I(1)},
      {"\"0.0\" or \"\"", OP_OR, false, {S("0.0"), S("")}, I(0)},
      {"not of letters", OP_NOT, false, {S("abc")}, I(0)},
      {"not of the empty string", OP_NOT, false, {S("")}, I(1)},
      {"not of SQL null", OP_NOT, false, {Null()}, Null()},
  });
}

namespace {

struct HookCall {
  int code = 0;  // what the hook returns
  int order = 0; // what it answers
  int relation = 0, precision = -1, calls = 0;
};
// Global because the hook is called through a plain function pointer and gets no context argument.
HookCall g_hook;

// The answer is stored whatever code is returned, so a test can pair a refusal or failure with an
// answer and see whether the engine uses it.
int compare_hook(STR, int, STR, int, int relation, int precision, int *result) {
  ++g_hook.calls;
  g_hook.relation = relation;
  g_hook.precision = precision;
  *result = g_hook.order;
  return g_hook.code;
}

class LocaleComparison : public Relational {
protected:
  void SetUp() override {
    Relational::SetUp();
    saved_hook_ = NLSHKHookTable[NLSHK_COMPARE];
    saved_flags_ = NLSHKflags;
    // The table holds untyped pointers, so the compiler cannot check that the hook's signature
    // matches the engine's call.
    NLSHKHookTable[NLSHK_COMPARE] = reinterpret_cast<void *>(&compare_hook);
    NLSHKflags |= 1u << NLSHK_COMPARE;
    NLSon = 1;
    NLSlcmode = 1;
    // Clears the scripted answer and the counts an earlier test left behind.
    g_hook = HookCall{};
  }
  void TearDown() override {
    NLSon = 0;
    NLSlcmode = 0;
    NLSHKHookTable[NLSHK_COMPARE] = saved_hook_;
    NLSHKflags = saved_flags_;
    Relational::TearDown();
  }
  void *saved_hook_ = nullptr;
  uint32_t saved_flags_ = 0;
};

} // namespace

TEST_F(LocaleComparison, TheHookAnswersDeclinesOrFails) {
  // It answers: "b" before "a" in this locale, even for two integers.
  g_hook.order = -1;
  // An order of -1 makes LT true; EQ needs 0, so even 3 = 3 comes out false.
  check({{"the locale orders b before a", OP_LT, false, {S("b"), S("a")}, I(1), {}, 0, 1},
         {"and two integers", OP_EQ, false, {I(3), I(3)}, I(0), {}, 0, 0}});
  EXPECT_EQ(g_hook.relation, 1);
  EXPECT_EQ(g_hook.precision, 4);
  check({{"the variant word hands on its relation", OP_GE, true, {S("b"), S("a")}, I(0)}});
  EXPECT_EQ(g_hook.relation, 5 + 8);
  // It declines: the engine's own rule.
  g_hook.code = 1;
  // The order is still -1 and would make this true; the expected 0 comes from comparing 10 with 9.
  check({{"declined", OP_LT, false, {S("10"), S("9")}, I(0)}});
  // It fails: 47075 and -1, which the condition flag takes as set.
  g_hook.code = 7;
  // This -1 is not the hook's order, which would make EQ give 0.
  check({{"failed", OP_EQ, false, {S("a"), S("a")}, I(-1), {47075}, 0, 1}});
  // The operator leaves both marks clear.
  EXPECT_EQ(KQstatusflags & 0xC000000u, 0u);
  // The SQL null value never reaches the locale.
  const int calls = g_hook.calls;
  check({{"SQL null", OP_EQ, false, {Null(), S("a")}, Null()}});
  EXPECT_EQ(g_hook.calls, calls);
}

TEST_F(LocaleComparison, VectorComparisonsAskTheLocaleToo) {
  g_hook.order = 1;
  // Compared as numbers, 1 < 5 and 2 < 6 would give 1]1.
  check({{"every pair greater", OP_VEC_LT, false, {A("1]2"), A("5]6")}, A("0]0")}});
  EXPECT_EQ(g_hook.relation, 4);
  g_hook.code = 1;
  check({{"declined: numbers compare", OP_VEC_LT, false, {A("1]2"), A("5]0")}, A("1]0")}});
  g_hook.code = 9;
  g_hook.order = 0;
  // Order 0 means equal, so 1 matches 5 despite the failure code. Each pair raises its own 47075,
  // and no -1 replaces the result as it does for single values.
  check({{"failed: its answer still counts", OP_VEC_EQ, false, {A("1]2"), A("5]6")}, A("1]1"), {47075, 47075}}});
}
