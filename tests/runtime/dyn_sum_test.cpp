// SUM and SUMMATION over dynamic arrays: the lowest mark level collapsed
// group by group, SQL nulls, text that is not a number, exact sums of long
// integers in exact-numeric mode, and 0xF7 as data rather than a mark.
#include <gtest/gtest.h>

#include "rt_helpers.h"
#include "velmora/numbers.h"

using namespace rt_test;

namespace {

std::string sum(const std::string &array, int decimals = 4) {
  STR in = heapm(array);
  STR out = dyn_sum(in, decimals);
  std::string r = textm(out);
  KQfree(out.data);
  KQfree(in.data);
  return r;
}

class ExactMode {
public:
  explicit ExactMode(int digits) : digits_(KQexactdigits), mode_(KQexactmode) {
    KQexactdigits = digits;
    KQexactmode = digits > 15;
  }
  ~ExactMode() {
    KQexactdigits = digits_;
    KQexactmode = mode_;
  }

private:
  int digits_, mode_;
};

} // namespace

TEST(DynSum, CollapsesTheLowestMarkLevel) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"1]2^3]4", "3^7"},
      {"1|2]3|4", "3]7"},
      {"1]2|3^4", "1]5^4"},
      {"17", "17"},
      {"", "0"},
      {"5]@", "5"},
      {"@]@^1", "@^1"},
      {"1]abc", "1"},
      {"1]2x]0.25", "1.25"},
      {"1.5]2.25", "3.75"},
      {"0.1]0.2", "0.3"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sum(c.in), c.want) << c.in;
  EXPECT_EQ(sum("1.23456]0", 2), "1.23");
  // 0xF7 is data: "1\xF72" is one element with text after its number.
  EXPECT_EQ(sum(std::string("5]1\xF7" "2")), "5");
}

TEST(DynSum, KeepsLongIntegersExactInExactMode) {
  ExactMode on(30);
  EXPECT_EQ(sum("999999999999999999]1"), "1000000000000000000");
  EXPECT_EQ(sum("1]2]123456789012345678^5"), "123456789012345681^5");
  // Past the floating range the running sum turns exact.
  EXPECT_EQ(sum("400000000000000]400000000000000]1"), "800000000000001");
  // An element without an exact form goes back to floating point.
  EXPECT_EQ(sum("123456789012345678]0.5"), "123456789012346000");
}

TEST(DynSum, DoublesOutsideExactMode) {
  EXPECT_EQ(sum("999999999999999999]1"), "1000000000000000000");
  EXPECT_EQ(sum("123456789012345678]1"), "123456789012346000");
}

TEST(DynSummation, AddsEveryElementAndCountsThem) {
  int all_null = -1;
  int32_t count = -1;
  STR a = heapm("1^2]3");
  EXPECT_EQ(dyn_summation(a, &all_null, &count), 6);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(all_null, 0);
  KQfree(a.data);
  a = heapm("@]x]2.5]@");
  EXPECT_EQ(dyn_summation(a, &all_null, &count), 2.5);
  EXPECT_EQ(count, 2); // the text counts (as 0), the nulls do not
  EXPECT_EQ(all_null, 0);
  KQfree(a.data);
  a = heapm("@^@");
  EXPECT_EQ(dyn_summation(a, &all_null, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(all_null, 1);
  KQfree(a.data);
  EXPECT_EQ(dyn_summation(STR{0, nullptr}, &all_null, &count), 0);
  EXPECT_EQ(all_null, 0);
  EXPECT_EQ(count, 0);
}
