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

constexpr uint16_t kAnd = 4, kGe = 80, kGt = 83, kLe = 103, kLt = 110, kEq = 55, kNe = 131, kNot = 135, kOr = 145,
                   kVecEq = 231, kVecLt = 241;

class Relational : public NumberTest {};

} // namespace

TEST_F(Relational, NumbersAgainstTextAndTheTolerance) {
  check({
      {"\"\" = 0 is false", kEq, false, {S(""), I(0)}, I(0), {}, 0, 0},
      {"\"0\" = 0", kEq, false, {S("0"), I(0)}, I(1), {}, 0, 1},
      {"\"10\" < \"9\" is false: numbers", kLt, false, {S("10"), S("9")}, I(0), {}, 0, 0},
      {"\"10A\" < \"9\" is true: text", kLt, false, {S("10A"), S("9")}, I(1), {}, 0, 1},
      {"01, 1.0 and 1 are equal", kEq, false, {S("01"), S("1.0")}, I(1)},
      {"\"1.0\" = 1", kEq, false, {S("1.0"), I(1)}, I(1)},
      {"\"10\" = 10.0", kEq, false, {S("10"), D(10.0)}, I(1)},
      {"abc < abd", kLt, false, {S("abc"), S("abd")}, I(1)},
      {"2147483647 > -1 without overflow", kGt, false, {I(INT_MAX), I(-1)}, I(1)},
      {"-2147483648 < 2147483647", kLt, false, {I(INT_MIN), I(INT_MAX)}, I(1)},
      {"0.1 + 0.2 = 0.3, plain word", kEq, false, {D(0.1 + 0.2), D(0.3)}, I(1)},
      {"0.1 + 0.2 = 0.3, variant word", kEq, true, {D(0.1 + 0.2), D(0.3)}, I(1)},
      {"0.1 + 0.2 >= 0.3 and <= 0.3", kGe, false, {D(0.1 + 0.2), S("0.3")}, I(1)},
      {"1.00001 = 1.00002 at PRECISION 4", kEq, true, {D(1.00001), D(1.00002)}, I(1)},
      {"1.0001 <> 1.0002 at PRECISION 4", kNe, true, {D(1.0001), D(1.0002)}, I(1)},
      {"1.00001 <> 1.00002, plain word", kNe, false, {D(1.00001), D(1.00002)}, I(1)},
      {"SQL null = 1 is SQL null, condition 0", kEq, false, {Null(), I(1)}, Null(), {}, 0, 0},
      {"1 <= SQL null", kLe, false, {I(1), Null()}, Null(), {}, 0, 0},
      {"unassigned = \"\" after 40024", kEq, false, {Unassigned(), S("")}, I(1), {40024}},
      {"2 < \"abc\": text order", kLt, false, {I(2), S("abc")}, I(1)},
  });
}

TEST_F(Relational, LongIntegerTextsCompareExactlyInExactMode) {
  const Val a = S("123456789012345678"), b = S("123456789012345679");
  // As doubles the two are one number.
  check({{"equal as doubles", kEq, false, {a, b}, I(1)}});
  exact_mode(30);
  check({
      {"ordered by their last digit", kLt, false, {a, b}, I(1)},
      {"not equal", kEq, false, {a, b}, I(0)},
      {"a negative text is smaller", kGt, false, {a, S("-123456789012345679")}, I(1)},
      {"an integer against a long text", kLt, false, {I(5), S("000000000000000006")}, I(1)},
      {"a fraction against its whole long text", kGt, false, {D(5.5), S("000000000000000005")}, I(1)},
  });
}

TEST_F(Relational, ThreeValuedLogic) {
  check({
      {"0 and unassigned: B not looked at", kAnd, false, {I(0), Unassigned()}, I(0)},
      {"1 or SQL null", kOr, false, {I(1), Null()}, I(1)},
      {"SQL null and 0", kAnd, false, {Null(), I(0)}, I(0)},
      {"SQL null and 1", kAnd, false, {Null(), I(1)}, Null()},
      {"1 and SQL null", kAnd, false, {I(1), Null()}, Null()},
      {"SQL null or 0", kOr, false, {Null(), I(0)}, Null()},
      {"SQL null or 1", kOr, false, {Null(), S("x")}, I(1)},
      {"0 or unassigned: false after its warning", kOr, false, {I(0), Unassigned()}, I(0), {40023}},
      {"letters and 2.5", kAnd, false, {S("abc"), D(2.5)}, I(1)},
      {"\"0.0\" or \"\"", kOr, false, {S("0.0"), S("")}, I(0)},
      {"not of letters", kNot, false, {S("abc")}, I(0)},
      {"not of the empty string", kNot, false, {S("")}, I(1)},
      {"not of SQL null", kNot, false, {Null()}, Null()},
  });
}

namespace {

struct HookCall {
  int code = 0;  // what the hook returns
  int order = 0; // what it answers
  int relation = 0, precision = -1, calls = 0;
};
HookCall g_hook;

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
    NLSHKHookTable[NLSHK_COMPARE] = reinterpret_cast<void *>(&compare_hook);
    NLSHKflags |= 1u << NLSHK_COMPARE;
    NLSon = 1;
    NLSlcmode = 1;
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
  check({{"the locale orders b before a", kLt, false, {S("b"), S("a")}, I(1), {}, 0, 1},
         {"and two integers", kEq, false, {I(3), I(3)}, I(0), {}, 0, 0}});
  EXPECT_EQ(g_hook.relation, 1);
  EXPECT_EQ(g_hook.precision, 4);
  check({{"the variant word hands on its relation", kGe, true, {S("b"), S("a")}, I(0)}});
  EXPECT_EQ(g_hook.relation, 5 + 8);
  // It declines: the engine's own rule.
  g_hook.code = 1;
  check({{"declined", kLt, false, {S("10"), S("9")}, I(0)}});
  // It fails: 47075 and -1, which the condition flag takes as set.
  g_hook.code = 7;
  check({{"failed", kEq, false, {S("a"), S("a")}, I(-1), {47075}, 0, 1}});
  // The operator leaves both marks clear.
  EXPECT_EQ(KQstatusflags & 0xC000000u, 0u);
  // The SQL null value never reaches the locale.
  const int calls = g_hook.calls;
  check({{"SQL null", kEq, false, {Null(), S("a")}, Null()}});
  EXPECT_EQ(g_hook.calls, calls);
}

TEST_F(LocaleComparison, VectorComparisonsAskTheLocaleToo) {
  g_hook.order = 1;
  check({{"every pair greater", kVecLt, false, {A("1]2"), A("5]6")}, A("0]0")}});
  EXPECT_EQ(g_hook.relation, 4);
  g_hook.code = 1;
  check({{"declined: numbers compare", kVecLt, false, {A("1]2"), A("5]0")}, A("1]0")}});
  g_hook.code = 9;
  g_hook.order = 0;
  check({{"failed: its answer still counts", kVecEq, false, {A("1]2"), A("5]6")}, A("1]1"), {47075, 47075}}});
}
