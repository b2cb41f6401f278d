// FOR loops and jumps as compiled code uses them: the loop variable after
// the loop, the number of passes, double steps, and a loop whose variable
// would leave the 32-bit range.
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// One loop operand and the type it is to have in the object: {true, 3} becomes the integer
// constant 3 and {false, 0.5} a double constant. Bounds are held as double because a double
// represents each 32-bit integer exactly, so the cast in constant() loses nothing.
struct Bound {
  bool integer;
  double value;
};

A::Slot constant(A &a, Bound b) {
  return b.integer ? a.const_int(static_cast<int32_t>(b.value)) : a.const_double(b.value);
}

// FOR I = from TO to STEP step: N counts the passes (forincr adds 1).
A for_loop(Bound from, Bound to, Bound step) {
  A a;
  auto i = a.arg(), n = a.arg();
  // The limit handed to forincr lies far above any pass count used here, so the counter's own
  // limit does not end the loop and fornext alone decides when it stops.
  auto one = a.const_int(1), huge = a.const_int(2000000000);
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_FORINIT, {A::in(constant(a, from))});
  a.place(top);
  a.op(OP_FORNEXT, {A::in(i), A::in(constant(a, to)), A::in(constant(a, step)), A::target(end)});
  // The counter comes after fornext has granted the pass, so a loop that is refused at once leaves
  // N at 0.
  a.op(OP_FORINCR, {A::in(n), A::in(huge), A::in(one), A::target(end)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  return a;
}

} // namespace

TEST_F(MachineTest, ForLoopsLeaveTheLastValueAndCountTheirPasses) {
  // In 0 TO 1 STEP 0.25 the passes see 0, 0.25, 0.5, 0.75 and 1, all exact in binary, hence five
  // passes and a last value of 1. The two edge rows stop with the variable on the limit itself,
  // because one more step would not fit in 32 bits.
  struct Case {
    const char *what;
    Bound from, to, step;
    int passes;
    double last; // NAN: the variable is never stored
    unsigned char type;
  } cases[] = {
      {"1 TO 3", {true, 1}, {true, 3}, {true, 1}, 3, 3, VD_INTEGER},
      {"3 TO 1 STEP -1", {true, 3}, {true, 1}, {true, -1}, 3, 1, VD_INTEGER},
      {"1 TO 0", {true, 1}, {true, 0}, {true, 1}, 0, NAN, VD_UNASSIGNED},
      {"0 TO 1 STEP 0.25", {true, 0}, {true, 1}, {false, 0.25}, 5, 1.0, VD_DOUBLE},
      {"0.5 TO 2", {false, 0.5}, {true, 2}, {true, 1}, 2, 1.5, VD_DOUBLE},
      {"up to the largest integer",
       {true, 2147483646},
       {true, 2147483647},
       {true, 1},
       2,
       2147483647,
       VD_INTEGER},
      {"down to the smallest integer",
       {true, -2147483647},
       {true, -2147483647 - 1.0},
       {true, -1},
       2,
       -2147483647 - 1.0,
       VD_INTEGER},
  };
  for (const Case &c : cases) {
    put("LOOP", for_loop(c.from, c.to, c.step).build());
    vdesc i{}, n{};
    n.type = VD_INTEGER;
    vdesc *args[] = {&i, &n};
    // A start value that differs from the expected 0, so a run that never gets as far as execute()
    // shows up in the check below.
    int result = -5;
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                // A failed assertion here leaves the lambda, not the test, and result then keeps
                // its -5.
                ASSERT_EQ(loadsub(4, "LOOP", dir.str().c_str(), &p, &kind), 0);
                result = velmora::execute(p, 0, nullptr, args, 0);
                // Every row puts its object under the same name, so the program is unloaded before
                // the next one is loaded.
                unloadprog(p);
              }),
              0)
        << c.what;
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(n.w0.ival, c.passes) << c.what;
    EXPECT_EQ(i.type, c.type) << c.what;
    // The type picks the member to read. It also keeps the cast away from the row whose last value
    // is NAN, which has no integer value.
    if (c.type == VD_INTEGER) {
      EXPECT_EQ(i.w0.ival, static_cast<int32_t>(c.last)) << c.what;
    } else if (c.type == VD_DOUBLE) {
      EXPECT_DOUBLE_EQ(i.w0.dval, c.last) << c.what;
    }
  }
}

TEST_F(MachineTest, ConditionalJumpsFollowTheConditionFlag) {
  // assigned(x) sets the flag; jumpt/jumpf then choose the branch.
  for (bool assigned : {true, false}) {
    A a;
    auto x = a.arg(), out = a.arg(), flag = a.temp();
    const uint32_t yes = a.label(), no = a.label(), end = a.label();
    a.op(OP_ASSIGNED, {A::in(x), A::in(flag)});
    // With the flag set jumpt goes to yes. Otherwise control falls to jumpf, which goes to no, so
    // the code placed at yes is not entered by falling through.
    a.op(OP_JUMPT, {A::target(yes)});
    a.op(OP_JUMPF, {A::target(no)});
    a.place(yes);
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(out)});
    a.op(OP_JUMP, {A::target(end)});
    a.place(no);
    a.op(OP_MOVE, {A::in(a.const_int(2)), A::in(out)});
    a.place(end);
    put("BRANCH", a.build());
    vdesc vx{}, vout{};
    if (assigned) vx.type = VD_INTEGER;
    vdesc *args[] = {&vx, &vout};
    // Both passes load a program called BRANCH and neither unloads it, so the machine is reset
    // before the load.
    reset_machine();
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                ASSERT_EQ(loadsub(6, "BRANCH", dir.str().c_str(), &p, &kind), 0);
                velmora::execute(p, 0, nullptr, args, 0);
              }),
              0);
    EXPECT_EQ(vout.w0.ival, assigned ? 1 : 2);
  }
}

// The counter N is the SQL null here. fornext runs first and stores 1 in I, then forincr meets the
// null and run() returns the fatal message number 40022.
TEST_F(MachineTest, AnSqlNullForOperandIsFatal) {
  A a = for_loop({true, 1}, {true, 3}, {true, 1});
  put("NULLFOR", a.build());
  vdesc i{}, n{};
  n.type = VD_SQLNULL;
  vdesc *args[] = {&i, &n};
  EXPECT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(7, "NULLFOR", dir.str().c_str(), &p, &kind), 0);
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            40022);
  EXPECT_EQ(i.w0.ival, 1) << "the first pass stored I before the counter failed";
}
