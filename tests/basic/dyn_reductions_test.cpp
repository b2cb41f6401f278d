// Numeric reductions of dynamic arrays as one-instruction programs: SUM,
// SUMMATION, MAXIMUM and MINIMUM with their result types, SQL null
// elements, and exact numeric mode.
#include "dyn_program.h"
#include "string_program.h"

#include "velmora/fmtmask.h"
#include "velmora/numbers.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;
using velmora::test::dynarr::marks;

namespace {

// Reduces dynamic arrays to totals or extremes and checks both the value and its type. Most rows
// compare shown text, where a leading # marks an integer result, while real runs its own program
// to reach a double in the descriptor. Precision and exact mode are process-wide settings, so each
// test saves them, sets its own and puts them back before it ends.
constexpr uint16_t kSum = 204, kMaximum = 277, kMinimum = 278, kSummation = 279;

std::string shown(StringProgramTest &t, uint16_t opcode, const Val &a) {
  return t.op(opcode, false, {a});
}

class DynReductions : public StringProgramTest {
protected:
  // The result of opcode on a, which must be a double.
  double real(uint16_t opcode, const std::string &a) {
    ObjectAssembler p;
    const auto in = p.arg(), out = p.arg();
    p.op(opcode, {ObjectAssembler::in(in), ObjectAssembler::in(out)});
    p.op(174);
    vdesc values[2] = {};
    put_value(values[0], Val(a));
    EXPECT_EQ(run_program("D" + std::to_string(++programs_), p, {&values[0], &values[1]}), 0);
    EXPECT_EQ(values[1].type, VD_DOUBLE) << opcode << " " << a;
    // The double is read only when the type says that member is in use; otherwise a value that no
    // caller expects is returned, so the caller's comparison fails as well.
    const double d = values[1].type == VD_DOUBLE ? values[1].w0.dval : -12345;
    rel_var(&values[0]);
    rel_var(&values[1]);
    reset_machine();
    return d;
  }
};

} // namespace

TEST_F(DynReductions, ResultsAndTheirTypes) {
  const int saved = velmora::basic_precision();
  velmora::set_basic_precision(4);
  struct Row {
    uint16_t opcode;
    const char *array, *out;
  } rows[] = {
      {kSum, "1]2^3]4", "3^7"},       {kSum, "1]2]3", "6"},           {kSum, "1^2^3", "6"},
      {kSum, "1.5]1.25", "2.75"},     {kSum, "@]@^1", "@^1"},         {kSum, "", "0"},
      {kSum, "12abc]1", "1"},         {kSum, "@", "<null>"},          {kSummation, "1]2^3]4", "#10"},
      {kSummation, "1]abc]2", "#3"},  {kSummation, "@]@", "<null>"},  {kSummation, "", "#0"},
      {kMinimum, "3]7", "#3"},        {kMinimum, "12abc]5", "#0"},    {kMinimum, "@", "<null>"},
      {kMaximum, "@", "<null>"},
  };
  // SUM folds only the lowest level present, so 1]2^3]4 becomes 3^7, while SUMMATION adds every
  // element and gives 10. Text that isn't a number counts as 0, and null elements are skipped
  // unless there is nothing else.
  for (const Row &r : rows)
    EXPECT_EQ(shown(*this, r.opcode, marks(r.array)), marks(r.out)) << r.opcode << " " << r.array;
  // The double results, by type and value.
  EXPECT_EQ(real(kSummation, marks("1000000000]1")), 1000000001.0);
  EXPECT_EQ(real(kMaximum, marks("-5]-3")), -3.0);
  // The trailing mark adds an empty element that counts as 0, which beats -3.
  EXPECT_EQ(real(kMaximum, marks("-5]-3]")), 0.0);
  EXPECT_EQ(real(kMaximum, ""), 0.0);
  EXPECT_EQ(real(kMinimum, marks("3.5]7")), 3.5);
  EXPECT_EQ(op(kSum, false, {Val::null()}), "<null>");
  velmora::set_basic_precision(saved);
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DynReductions, ExactModeKeepsLongNumbersExact) {
  const int saved = KQexactmode, saved_digits = KQexactdigits;
  KQexactmode = 1;
  KQexactdigits = 30;
  // The sum is beyond 2 to the 53rd, where a double can't hold every integer, so the exact result
  // comes back as text, without the #.
  EXPECT_EQ(op(kSummation, false, {marks("123456789012345678]1")}), "123456789012345679");
  EXPECT_EQ(op(kMaximum, false, {marks("123456789012345678]5")}), "123456789012345678");
  // Small results keep their integer type even in exact mode.
  EXPECT_EQ(op(kMinimum, false, {marks("3]7")}), "#3");
  EXPECT_EQ(op(kSummation, false, {marks("1]2")}), "#3");
  KQexactmode = saved;
  KQexactdigits = saved_digits;
  EXPECT_EQ(fatal_, 0);
}
