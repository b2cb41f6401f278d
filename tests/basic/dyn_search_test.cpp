// Searching dynamic arrays as small programs: LOCATE and its p form, the
// FIND and FINDSTR family (each followed by a jump on the condition flag),
// COUNT and DCOUNT in both words.
#include "dyn_program.h"
#include "string_program.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;
using velmora::test::dynarr::marks;
using A = ObjectAssembler;

namespace {

// Assembles search instructions into small programs and checks the positions they return together
// with the condition flag. The helper search turns that flag into an ordinary result by jumping on
// it, so a test reads one list with the result variables first and the flag last. COUNT and DCOUNT
// set no position and go through the fixture's op instead.
constexpr uint16_t kCount = 32, kDcount = 40, kLocate = 106, kPlocate = 435, kFind = 281, kFinds = 282,
                   kFindst = 284, kMove = 124, kJumpt = 100, kReturn = 174;

class DynSearch : public StringProgramTest {
protected:
  // Runs opcode on the inputs with `results` result variables (preset to
  // 99), then records the condition flag; the results and the flag.
  std::vector<std::string> search(uint16_t opcode, bool variant, const std::vector<Val> &inputs, int results) {
    A a;
    std::vector<A::Slot> slots;
    // One argument for each input, then the result variables, and one more at the end for the
    // flag.
    for (size_t i = 0; i < inputs.size() + static_cast<size_t>(results) + 1; ++i)
      slots.push_back(a.arg());
    std::vector<A::Operand> ops;
    // Stops one short, because the last slot belongs to the flag and isn't an operand of the
    // searched instruction.
    for (size_t i = 0; i + 1 < slots.size(); ++i)
      ops.push_back(A::in(slots[i]));
    auto o = [&](size_t i) { return ops[i]; };
    // The operands must be written out as a braced list, so there is one call for each count.
    // Whatever isn't four, five or six is taken as seven: LOCATE has six inputs and one result,
    // FINDS three of each.
    if (ops.size() == 4) a.op(opcode, {o(0), o(1), o(2), o(3)}, variant);
    else if (ops.size() == 5) a.op(opcode, {o(0), o(1), o(2), o(3), o(4)}, variant);
    else if (ops.size() == 6) a.op(opcode, {o(0), o(1), o(2), o(3), o(4), o(5)}, variant);
    else a.op(opcode, {o(0), o(1), o(2), o(3), o(4), o(5), o(6)}, variant);
    const uint32_t yes = a.label();
    // Has to follow the search directly, before another instruction can change the flag. Falling
    // through stores 0, the jump stores 1.
    a.op(kJumpt, {A::target(yes)});
    a.op(kMove, {A::in(a.const_int(0)), A::in(slots.back())});
    a.op(kReturn);
    a.place(yes);
    a.op(kMove, {A::in(a.const_int(1)), A::in(slots.back())});
    a.op(kReturn);
    std::vector<vdesc> values(slots.size());
    for (size_t i = 0; i < inputs.size(); ++i)
      put_value(values[i], inputs[i]);
    // A search that fails must leave its variables alone, which then shows as #99.
    for (int i = 0; i < results; ++i)
      put_value(values[inputs.size() + static_cast<size_t>(i)], Val(99));
    std::vector<vdesc *> args;
    for (vdesc &v : values)
      args.push_back(&v);
    EXPECT_EQ(run_program("S" + std::to_string(++programs_), a, args), 0);
    std::vector<std::string> out;
    for (size_t i = inputs.size(); i < values.size(); ++i)
      out.push_back(show(values[i]));
    for (vdesc &v : values)
      rel_var(&v);
    reset_machine();
    return out;
  }
};

} // namespace

TEST_F(DynSearch, LocateFindsOrPlacesTheValue) {
  struct Row {
    const char *x, *a;
    // The start position also picks the level: with v 0 the fields are searched from f on,
    // otherwise the values of field f from v on. So f 1 and v 2 on a]x]y^b finds x at value 2.
    int f, v, s;
    // When nothing matches, the position is where the value would go. In d^b^a with DL, c belongs
    // between d and b, so 2. For 10 in 9^100^1000, AR compares numbers and gives 2, while AL
    // compares text, where 10 sorts before 9, and gives 1.
    const char *order, *position;
    bool found;
  } rows[] = {
      {"c", "a^b^c^d", 1, 0, 0, "", "#3", true},    {"c", "a^b^c^d", 4, 0, 0, "", "#5", false},
      {"c", "a^b^d", 1, 0, 0, "AL", "#3", false},   {"e", "a^b^d", 1, 0, 0, "AL", "#4", false},
      {"c", "d^b^a", 1, 0, 0, "DL", "#2", false},   {"x", "a]x]y^b", 1, 2, 0, "", "#2", true},
      {"y", "a]x]y^b", 0, 1, 0, "", "#4", false},   {"x", "a^b", 5, 1, 0, "", "#1", false},
      {"x", "a^b", 5, 0, 0, "", "#5", false},       {"", "a^b^", 1, 0, 0, "", "#3", true},
      {"e", "b]d]", 1, 1, 0, "AL", "#4", false},    {"e", "b]d]", 1, 1, 0, "DL", "#1", false},
      {"10", "9^100^1000", 1, 0, 0, "AR", "#2", false}, {"10", "9^100^1000", 1, 0, 0, "AL", "#1", false},
      {"-5", "-10^-7^-1^3", 1, 0, 0, "AR", "#3", false}, {"b", "a^b^c", 1, 0, 0, "al", "#2", true},
  };
  for (const Row &r : rows) {
    const auto out = search(kLocate, false, {r.x, marks(r.a), r.f, r.v, r.s, r.order}, 1);
    EXPECT_EQ(out[0], r.position) << r.x << " in " << r.a << " " << r.order;
    EXPECT_EQ(out[1], r.found ? "#1" : "#0") << r.x << " in " << r.a << " " << r.order;
  }
  // The p form reads AR as length first; ar stays right-justified.
  EXPECT_EQ(search(kPlocate, false, {"10", marks("9^100^1000"), 1, 0, 0, "AR"}, 1)[0], "#2");
  // Here the orders part: ab is longer than b and c, so length first places it after both, at 3,
  // while the two checks below place it at 1.
  EXPECT_EQ(search(kPlocate, false, {"ab", marks("b^c"), 1, 0, 0, "AR"}, 1)[0], "#3");
  EXPECT_EQ(search(kPlocate, false, {"ab", marks("b^c"), 1, 0, 0, "ar"}, 1)[0], "#1");
  EXPECT_EQ(search(kLocate, false, {"ab", marks("b^c"), 1, 0, 0, "AR"}, 1)[0], "#1");
  // The variant word starts a start position below 1 at field 1.
  EXPECT_EQ(search(kLocate, true, {"b", marks("a^b"), 0, 0, 0, ""}, 1), (std::vector<std::string>{"#2", "#1"}));
  // A SQL null value or array is not found at 0.
  EXPECT_EQ(search(kLocate, false, {Val::null(), "a", 1, 0, 0, ""}, 1), (std::vector<std::string>{"#0", "#0"}));
  EXPECT_TRUE(warned.empty());
}

TEST_F(DynSearch, FindGivesTheNthMatchingElement) {
  const std::string a = marks("a^b]b^b");
  EXPECT_EQ(search(kFinds, false, {"b", a, 1}, 3), (std::vector<std::string>{"#2", "#1", "#1", "#1"}));
  EXPECT_EQ(search(kFinds, false, {"b", a, 2}, 3), (std::vector<std::string>{"#2", "#2", "#1", "#1"}));
  // Matches are counted across fields and values alike: the first two are values 1 and 2 of field
  // 2, the third is field 3. A fourth doesn't exist, so all three variables keep 99 and the flag
  // is 0.
  EXPECT_EQ(search(kFinds, false, {"b", a, 3}, 3), (std::vector<std::string>{"#3", "#1", "#1", "#1"}));
  EXPECT_EQ(search(kFinds, false, {"b", a, 4}, 3), (std::vector<std::string>{"#99", "#99", "#99", "#0"}));
  // An occurrence of 0 is taken as 1, but a negative one, tried last in this test, finds nothing.
  EXPECT_EQ(search(kFinds, false, {"b", a, 0}, 3), (std::vector<std::string>{"#2", "#1", "#1", "#1"}));
  EXPECT_EQ(search(kFind, false, {"b", a, 3}, 1), (std::vector<std::string>{"#3", "#1"}));
  EXPECT_EQ(search(kFindst, false, {"xx", "axxxa", 1}, 1), (std::vector<std::string>{"#1", "#1"}));
  // Counts matching elements, not places within one: xx fits twice into axxxa, yet that is a
  // single element, so there is no second match.
  EXPECT_EQ(search(kFindst, false, {"xx", "axxxa", 2}, 1), (std::vector<std::string>{"#99", "#0"}));
  EXPECT_EQ(search(kFind, false, {"b", a, -1}, 1), (std::vector<std::string>{"#99", "#0"}));
}

TEST_F(DynSearch, CountAndDcountInBothWords) {
  struct Row {
    uint16_t opcode;
    bool variant;
    Val s, t;
    const char *out;
  } rows[] = {
      {kCount, false, "aaaa", "aa", "#2"}, {kCount, true, "aaaa", "aa", "#3"},  {kCount, false, "abc", "", "#3"},
      {kCount, false, "", "a", "#0"},      {kDcount, false, "abc", "", "#4"},   {kDcount, false, "", ",", "#0"},
      {kDcount, false, "a,b,c", ",", "#3"}, {kDcount, true, "aaaa", "aa", "#4"}, {kDcount, true, "", "aa", "#0"},
      {kCount, false, Val::null(), "a", "<null>"},
  };
  // The plain word counts matches that don't overlap, 2 for aa in aaaa, and the variant word
  // counts overlapping ones, 3. DCOUNT gives one more than COUNT, except that an empty string
  // gives 0. An empty search string matches once per character.
  for (const Row &r : rows)
    EXPECT_EQ(op(r.opcode, r.variant, {r.s, r.t}), r.out) << r.opcode << (r.variant ? " variant" : "");
  // A null string gives a null count, but a null search string is fatal: the result stays
  // unassigned and the error is kept in fatal_.
  EXPECT_EQ(op(kCount, false, {"abc", Val::null()}), "<unassigned>");
  EXPECT_EQ(fatal_, 40022);
}
