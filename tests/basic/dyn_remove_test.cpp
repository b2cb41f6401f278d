// Walking dynamic arrays with the remove pointer: REMOVE in both words and
// REVREMOVE step by step over one variable, SETREM and GETREM.
#include "dyn_program.h"
#include "string_program.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;
using velmora::test::dynarr::marks;
using A = ObjectAssembler;

namespace {

constexpr uint16_t kRemove = 173, kRevremove = 370, kSetrem = 371, kGetrem = 372, kReturn = 174;

class DynRemove : public StringProgramTest {
protected:
  struct Step {
    uint16_t opcode;
    bool variant = false;
    int setrem = 0; // the position for kSetrem
  };
  // Runs the steps on one variable holding `array`; after each step the
  // element, the delimiter code and GETREM's pointer, as "element,code,pointer".
  std::vector<std::string> walk(const Val &array, const std::vector<Step> &steps) {
    A a;
    const A::Slot arr = a.arg();
    std::vector<A::Slot> outs;
    for (const Step &s : steps) {
      const A::Slot e = a.arg(), d = a.arg(), p = a.arg();
      outs.insert(outs.end(), {e, d, p});
      if (s.opcode == kSetrem)
        a.op(kSetrem, {A::in(a.const_int(s.setrem)), A::in(arr)});
      else if (s.opcode != kGetrem)
        a.op(s.opcode, {A::in(arr), A::in(d), A::in(e)}, s.variant);
      a.op(kGetrem, {A::in(arr), A::in(p)});
    }
    a.op(kReturn);
    std::vector<vdesc> values(1 + outs.size());
    put_value(values[0], array);
    std::vector<vdesc *> args;
    for (vdesc &v : values)
      args.push_back(&v);
    EXPECT_EQ(run_program("W" + std::to_string(++programs_), a, args), 0);
    std::vector<std::string> out;
    for (size_t i = 1; i < values.size(); i += 3)
      out.push_back(show(values[i]) + "," + show(values[i + 1]) + "," + show(values[i + 2]));
    for (vdesc &v : values)
      rel_var(&v);
    reset_machine();
    return out;
  }
};

using Walk = std::vector<std::string>;

} // namespace

TEST_F(DynRemove, ForwardWalksInBothWords) {
  const std::string a = marks("a^b]c}d~e{f");
  EXPECT_EQ(walk(a, std::vector<Step>(7, {kRemove})),
            (Walk{"a,#2,#2", "b,#3,#4", "c,#4,#6", "d,#5,#8", "e,#8,#10", "f,#0,#12", ",#0,#12"}));
  EXPECT_EQ(walk(a, std::vector<Step>(6, {kRemove, true})),
            (Walk{"a,#2,#2", "b,#3,#4", "c,#4,#6", "d,#5,#8", marks("e{f,#0,#12"), ",#0,#12"}));
  EXPECT_EQ(walk(marks("a^"), std::vector<Step>(3, {kRemove})), (Walk{"a,#2,#2", ",#0,#3", ",#0,#3"}));
  EXPECT_EQ(walk("", {{kRemove}}), (Walk{",#0,#1"}));
  EXPECT_EQ(walk(marks("a^@^b"), std::vector<Step>(2, {kRemove})), (Walk{"a,#2,#2", "<null>,#2,#4"}));
  EXPECT_EQ(walk(Val::null(), {{kRemove}, {kGetrem}}).front(), "<null>,#0,#0");
}

TEST_F(DynRemove, BackwardWalksAndPointerSettings) {
  const std::string a = marks("a^b]c}d~e{f");
  // From the end of a forward walk (pointer 12) back to the start.
  std::vector<Step> back(6, {kRemove});
  back.insert(back.end(), 7, {kRevremove});
  const Walk got = walk(a, back);
  EXPECT_EQ(Walk(got.begin() + 6, got.end()),
            (Walk{"f,#8,#10", "e,#5,#8", "d,#4,#6", "c,#3,#4", "b,#2,#2", "a,#0,#0", ",#0,#0"}));
  // SETREM limits 12 to the string's 11 bytes: the element before the last
  // delimiter's offset is then the empty one in front of it.
  EXPECT_EQ(walk(a, {{kSetrem, false, 12}, {kRevremove}, {kRevremove}}),
            (Walk{"<unassigned>,<unassigned>,#11", ",#8,#10", "e,#5,#8"}));
  // After a forward walk has ended, the first REVREMOVE gives the last element.
  EXPECT_EQ(walk(marks("a^b^"), {{kRemove}, {kRemove}, {kRemove}, {kRevremove}, {kRevremove}, {kRevremove}}),
            (Walk{"a,#2,#2", "b,#2,#4", ",#0,#5", ",#2,#4", "b,#2,#2", "a,#0,#0"}));
  EXPECT_EQ(walk("abc", {{kSetrem, false, 99}, {kRemove}}), (Walk{"<unassigned>,<unassigned>,#3", ",#0,#4"}));
  EXPECT_EQ(walk("abc", {{kSetrem, false, -4}, {kRemove}}), (Walk{"<unassigned>,<unassigned>,#0", "abc,#0,#4"}));
  // A number becomes its text, with pointer 0.
  EXPECT_EQ(walk(12, {{kGetrem}, {kRemove}}), (Walk{"<unassigned>,<unassigned>,#0", "12,#0,#3"}));
  EXPECT_TRUE(warned.empty());
}
