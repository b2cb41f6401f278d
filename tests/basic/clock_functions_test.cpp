// The date, the time of day, the time-and-date text and the random numbers
// as one-instruction programs under a fixed clock, and the text services
// of the clock and of octal numbers.
#include "fixed_clock.h"
#include "number_programs.h"

#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

using namespace velmora::test;

namespace {

// A null data pointer reads as an empty string. The bytes are copied, so the STR may be freed
// afterwards and still has to be freed by its holder.
std::string text(STR s) {
  return s.data ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length)) : std::string();
}
// The STR borrows the string's bytes without copying, so the string must outlive it. A temporary
// built from a literal lasts until the end of the full expression, long enough for a call such as
// dto(view(c.in), &status).
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

class ClockFunctions : public NumberTest {
protected:
  void SetUp() override {
    NumberTest::SetUp();
    velmora::set_clock_source(fixed_clock);
  }
  // The clock source is cleared before the base fixture is torn down, the reverse of SetUp, so
  // later tests don't run under the fixed clock.
  void TearDown() override {
    velmora::set_clock_source(nullptr);
    NumberTest::TearDown();
  }
  // RANDOMIZE seed (when given), then `count` draws of RND(n) in one
  // program; the draws in order.
  std::vector<int32_t> draws(const Val *seed, Val n, int count) {
    reset_machine();
    using Asm = ObjectAssembler;
    constexpr uint16_t kReturn = 174;
    Asm b;
    // Slot 0 is the seed, slot 1 is n, and the draws follow from slot 2, in the order the arg()
    // calls declare them: 20 draws need 22 slots.
    std::vector<vdesc> vals(static_cast<size_t>(count) + 2);
    const auto seed_arg = b.arg();
    const auto n_arg = b.arg();
    // Without a seed the instruction is left out, but its argument is still declared and filled
    // with 0 so that the later positions don't shift.
    if (seed) b.op(OP_RANDOMIZE, {Asm::in(seed_arg)});
    for (int k = 0; k < count; ++k)
      b.op(OP_RND, {Asm::in(n_arg), Asm::in(b.arg())});
    b.op(kReturn);
    fill(vals[0], seed ? *seed : I(0));
    fill(vals[1], n);
    std::vector<vdesc *> args;
    for (vdesc &v : vals)
      args.push_back(&v);
    fatal_ = run_program("RND", b, args);
    std::vector<int32_t> out;
    for (size_t k = 2; k < vals.size(); ++k)
      out.push_back(vals[k].type == VD_INTEGER ? vals[k].w0.ival : -999999);
    for (vdesc &v : vals)
      rel_var(&v);
    return out;
  }
  int fatal_ = 0;
};

} // namespace

TEST_F(ClockFunctions, DateTimeAndTimedateReadTheClock) {
  // Day 0 is 31 December 1967.
  EXPECT_EQ(today(), 21523); // 4 December 2026
  check({
      {"DATE() is today's day number", OP_DATE, false, {}, I(21523)},
      {"TIME() in whole seconds", OP_TIME, false, {}, I(kFixedSeconds)},
      {"the variant word is whole seconds too", OP_TIME, true, {}, I(kFixedSeconds)},
  });
  // The time, the blanks the message file sets, the date.
  const Outcome o = run1(OP_TIMEDATE, false, {});
  ASSERT_EQ(o.result.type, VD_STRING);
  EXPECT_EQ(o.result.s.substr(0, 8), "09:05:07");
  // Eight characters of time and eleven of date make 19. This must hold before the next line,
  // where size() - 11 would wrap round on a shorter text.
  ASSERT_GE(o.result.s.size(), 19u);
  EXPECT_EQ(o.result.s.substr(o.result.s.size() - 11), "04 DEC 2026");
  EXPECT_LE(o.result.s.size(), 23u);
}

TEST_F(ClockFunctions, TimeAccuracyMakesTimeADouble) {
  std::vector<unsigned char> seg(MS_CONFIG + KQCONFIG_WORDS * 4, 0);
  unsigned char *saved = DBshmseg;
  DBshmseg = seg.data();
  velmora::ms_set_config_word(seg.data(), KQC_TIMEACCURACY, 1);
  check({
      {"TIME() with TIMEACCURACY 1 is a double", OP_TIME, false, {}, D(kFixedSeconds)},
      {"the variant word stays whole seconds", OP_TIME, true, {}, I(kFixedSeconds)},
  });
  // Restored before seg is destroyed, or DBshmseg would be left pointing at freed memory.
  DBshmseg = saved;
}

TEST_F(ClockFunctions, RndStaysWithinFifteenBitsAndItsSign) {
  const Val three = I(3);
  int32_t top = 0;
  // 100 rounds of 1000 draws, with n far above 32767 so that the fifteen-bit ceiling shows. Only
  // the first round seeds.
  for (int round = 0; round < 100; ++round) {
    for (int32_t r : draws(round == 0 ? &three : nullptr, I(100000), 1000)) {
      ASSERT_GE(r, 0);
      top = std::max(top, r);
    }
  }
  EXPECT_LE(top, 32767);
  EXPECT_GT(top, 30000);
  std::set<int32_t> seen;
  // A negative n gives 0 down to n + 1, so -5 has five possible results, and 200 draws are ample
  // to meet them all.
  for (int32_t r : draws(nullptr, I(-5), 200)) {
    ASSERT_LE(r, 0);
    ASSERT_GE(r, -4);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(draws(nullptr, I(0), 3), std::vector<int32_t>(3, 0));
  draws(nullptr, Null(), 1);
  EXPECT_EQ(fatal_, 40022);
}

TEST_F(ClockFunctions, RandomizeRepeatsASequence) {
  const Val seven = I(7), seven_text = S("7"), eight = I(8), clock = I(-1), null = Null();
  const std::vector<int32_t> first = draws(&seven, I(1000), 20);
  EXPECT_EQ(draws(&seven_text, I(1000), 20), first);
  EXPECT_NE(draws(&eight, I(1000), 20), first);
  // -1 and the SQL null value seed from the clock.
  EXPECT_EQ(draws(&clock, I(1000), 20).size(), 20u);
  // draws returns 20 entries even if the program fails, so it is fatal_ that shows the run
  // succeeded.
  EXPECT_EQ(fatal_, 0);
  EXPECT_EQ(draws(&null, I(1000), 20).size(), 20u);
  EXPECT_EQ(fatal_, 0);
}

TEST(TimeStamps, OctalTextBothWays) {
  struct Case {
    const char *in;
    const char *want;
    int32_t status;
  };
  // -1 is taken as 32 unsigned bits, hence 37777777777. Text that isn't a whole number comes back
  // unchanged with status 1.
  for (const Case &c : {Case{"8", "10", 0}, Case{"0", "0", 0}, Case{"-1", "37777777777", 0}, Case{"12.5", "12.5", 1},
                        Case{"", "", 1}}) {
    int32_t status = -1;
    EXPECT_EQ(text(dto(view(c.in), &status)), c.want) << "dto " << c.in;
    EXPECT_EQ(status, c.status) << "dto " << c.in;
  }
  // Octal 40000000000 is 2 to the 32nd and wraps to 0. Unlike dto, otd answers bad input with
  // empty text.
  for (const Case &c : {Case{"777", "511", 0}, Case{"37777777777", "-1", 0}, Case{"40000000000", "0", 0},
                        Case{"8", "", 1}, Case{"", "", 1}}) {
    int32_t status = -1;
    EXPECT_EQ(text(otd(view(c.in), &status)), c.want) << "otd " << c.in;
    EXPECT_EQ(status, c.status) << "otd " << c.in;
  }
  EXPECT_EQ(octform(view("")), 0);
  EXPECT_EQ(octform(view("0127")), 1);
  EXPECT_EQ(octform(view("18")), 0);
  EXPECT_EQ(binform(view("")), 0);
  EXPECT_EQ(binform(view("0101")), 1);
  EXPECT_EQ(binform(view("012")), 0);
}

TEST(TimeStamps, DatetimeOfAMoment) {
  STR none = datetime(0);
  EXPECT_EQ(text(none), "");
  KQfree(none.data);
  STR negative = datetime(-5);
  EXPECT_EQ(text(negative), "");
  KQfree(negative.data);
  STR moment = datetime(static_cast<int32_t>(fixed_clock()));
  // The date comes first here, whereas TIMEDATE puts the time first.
  EXPECT_EQ(text(moment), "04 DEC 2026 09:05:07");
  KQfree(moment.data);
}
