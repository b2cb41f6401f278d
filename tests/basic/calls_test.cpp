// CALL, SUBR, CHAIN and ENTER between assembled programs in one folder:
// arguments by reference, the argument-count check, how STOP and CHAIN in a
// callee end every level, and ENTER's return to the caller's caller.
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// SUB(X): X = X + 1 (an integer)
A add_one() {
  A a;
  auto x = a.arg();
  const uint32_t end = a.label();
  // FORINCR adds the step to X and jumps once X passes the limit. The target is the very next
  // instruction, so both ways lead to RETURN and the loop opcode serves as a plain integer
  // addition.
  a.op(OP_FORINCR, {A::in(x), A::in(a.const_int(2000000000)), A::in(a.const_int(1)), A::target(end)});
  a.place(end);
  a.op(OP_RETURN);
  return a;
}

vdesc integer(int32_t v) {
  vdesc d{};
  d.type = VD_INTEGER;
  d.w0.ival = v;
  return d;
}

} // namespace

// N counts 1, 2, 3 with a call each time, and at 4 it passes the limit and leaves the loop. X
// therefore goes from 10 to 13, which also shows that the same CALL instruction works again after
// its first use.
TEST_F(MachineTest, CalledProgramsChangeTheCallersVariables) {
  put("ADD1", add_one().build());
  // MAIN(X): CALL ADD1(X) three times through one instruction.
  A a;
  auto x = a.arg(), n = a.temp();
  auto name = a.const_string("ADD1");
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(n)});
  a.place(top);
  a.op(OP_FORINCR, {A::in(n), A::in(a.const_int(3)), A::in(a.const_int(1)), A::target(end)});
  a.op(OP_CALL, {A::in(name), A::word(1), A::in(x)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  vdesc vx = integer(10);
  // A starting value that no successful run gives, so the 0 checked below must have been written
  // by the run.
  int result = -5;
  EXPECT_EQ(run_program("MAIN", a, {&vx}, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(vx.type, VD_INTEGER);
  EXPECT_EQ(vx.w0.ival, 13);
}

TEST_F(MachineTest, AWrongArgumentCountIsReportedThenFatal40009) {
  put("ADD1", add_one().build());
  // ADD1 declares one argument, so 0 and 2 test a count on either side of the right one.
  for (int passed : {0, 2}) {
    A a;
    auto x = a.arg(), y = a.arg();
    auto name = a.const_string("ADD1");
    if (passed == 0)
      a.op(OP_CALL, {A::in(name), A::word(0)});
    else
      a.op(OP_CALL, {A::in(name), A::word(2), A::in(x), A::in(y)});
    a.op(OP_RETURN);
    vdesc vx = integer(1), vy = integer(2);
    // The 45011 report goes to standard output, not to the warning list. The capture has to be
    // ended before the next pass, since googletest allows only one at a time.
    testing::internal::CaptureStdout();
    const int fatal = run_program("WRONG", a, {&vx, &vy});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fatal, 40009) << passed;
    EXPECT_NE(out.find("45011"), std::string::npos) << out;
    EXPECT_EQ(vx.w0.ival, 1) << "the subroutine did not run";
    reset_machine();
  }
}

TEST_F(MachineTest, StopOrChainInACalleeEndsEveryLevel) {
  for (bool chain : {false, true}) {
    // INNER: CHAIN "LIST VOC" (or STOP); MIDDLE: CALL INNER; OUT = 1;
    // MAIN(OUT): CALL MIDDLE(OUT); OUT = 2.
    A inner;
    if (chain)
      inner.op(OP_CHAIN, {A::in(inner.const_string("LIST VOC"))});
    else
      inner.op(OP_STOP);
    put("INNER", inner.build());
    A middle;
    auto mout = middle.arg();
    middle.op(OP_CALL, {A::in(middle.const_string("INNER")), A::word(0)});
    middle.op(OP_MOVE, {A::in(middle.const_int(1)), A::in(mout)});
    put("MIDDLE", middle.build());
    A a;
    auto out = a.arg();
    a.op(OP_CALL, {A::in(a.const_string("MIDDLE")), A::word(1), A::in(out)});
    a.op(OP_MOVE, {A::in(a.const_int(2)), A::in(out)});
    put("MAIN", a.build());
    // A zeroed descriptor is unassigned. MIDDLE would store 1 and MAIN 2, so a type still
    // unassigned at the end proves that neither went on.
    vdesc vout{};
    STR sentence{0, nullptr};
    int result = 0;
    vdesc *args[] = {&vout};
    // The program is loaded and executed by hand because the test needs the sentence that CHAIN
    // fills in. A failed ASSERT inside the lambda leaves only the lambda; result then stays 0 and
    // the check for -1 below catches it.
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                ASSERT_EQ(loadsub(4, "MAIN", dir.str().c_str(), &p, &kind), 0);
                result = velmora::execute(p, 0, &sentence, args, 0);
              }),
              0);
    // -1 tells the caller that the whole run is over, where a normal RETURN from the first level
    // gives 0.
    EXPECT_EQ(result, -1) << chain;
    EXPECT_EQ(vout.type, VD_UNASSIGNED) << "no level went on after the callee ended";
    if (chain) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(sentence.data), sentence.length), "LIST VOC");
    } else {
      EXPECT_EQ(sentence.length, 0);
    }
    // The next pass files a different INNER under the same name, so nothing from this pass may
    // carry over.
    reset_machine();
  }
}

TEST_F(MachineTest, SubrPassesTheResultFirst) {
  // TWICE(R, X): R = X, R = R + X (by two increments of X's value).
  A fn;
  auto r = fn.arg(), x = fn.arg();
  const uint32_t end = fn.label();
  // R arrives unassigned and must be set before FORINCR can add to it. With X = 21 it becomes 21,
  // then 21 + 21 = 42.
  fn.op(OP_MOVE, {A::in(x), A::in(r)});
  fn.op(OP_FORINCR, {A::in(r), A::in(fn.const_int(1000)), A::in(x), A::target(end)});
  fn.place(end);
  fn.op(OP_RETURN);
  put("TWICE", fn.build());
  A a;
  auto ax = a.arg(), ar = a.arg();
  // The count of 1 covers only the argument. The result operand comes last here, yet the callee
  // receives it as its first parameter.
  a.op(OP_SUBR, {A::in(a.const_string("TWICE")), A::word(1), A::in(ax), A::in(ar)});
  a.op(OP_RETURN);
  vdesc vx = integer(21), vr{};
  EXPECT_EQ(run_program("USEFN", a, {&vx, &vr}), 0);
  EXPECT_EQ(vr.type, VD_INTEGER);
  EXPECT_EQ(vr.w0.ival, 42);
  EXPECT_EQ(vx.w0.ival, 21);
}

TEST_F(MachineTest, EnteredProgramReturnsToTheCallerOfTheEnteringOne) {
  // SECOND(X): X = X + 1. FIRST(X): ENTER SECOND; X = 100 (never runs).
  // MAIN(X, DONE): CALL FIRST(X); DONE = 1.
  put("SECOND", add_one().build());
  A first;
  auto fx = first.arg();
  // ENTER names no arguments: SECOND works on the one FIRST was given. X becomes 6, and would be
  // 100 if control came back to FIRST.
  first.op(OP_ENTER, {A::in(first.const_string("SECOND"))});
  first.op(OP_MOVE, {A::in(first.const_int(100)), A::in(fx)});
  put("FIRST", first.build());
  A a;
  auto x = a.arg(), done = a.arg();
  a.op(OP_CALL, {A::in(a.const_string("FIRST")), A::word(1), A::in(x)});
  a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(done)});
  a.op(OP_RETURN);
  vdesc vx = integer(5), vdone{};
  int result = -5;
  EXPECT_EQ(run_program("MAIN", a, {&vx, &vdone}, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(vx.w0.ival, 6);
  EXPECT_EQ(vdone.w0.ival, 1);
  // FIRST never reaches a RETURN, so its use count has to be released by ENTER or by the end of
  // the level.
  for (progdesc *p = Proghead; p; p = p->next)
    EXPECT_EQ(p->use_count, 0) << p->name;
}

// The entering program has no arguments to hand on while SECOND declares one, so the count check
// fails just as it does for CALL.
TEST_F(MachineTest, EnterRefusesATargetThatWantsMoreArgumentsThanTheLevelHas) {
  put("SECOND", add_one().build());
  A a;
  a.op(OP_ENTER, {A::in(a.const_string("SECOND"))});
  a.op(OP_RETURN);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_program("NOARGS", a, {}), 40009);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("45011"), std::string::npos);
}

TEST_F(MachineTest, MissingTargetsAreFatal) {
  struct Case {
    uint16_t opcode;
    int fatal;
  } cases[] = {{OP_CALL, 40009}, {OP_ENTER, 40033}};
  // A missing CALL target ends with the same number as a wrong argument count, while ENTER has a
  // number of its own.
  for (const Case &c : cases) {
    A a;
    if (c.opcode == OP_CALL)
      a.op(OP_CALL, {A::in(a.const_string("NOSUCH")), A::word(0)});
    else
      a.op(OP_ENTER, {A::in(a.const_string("NOSUCH"))});
    a.op(OP_RETURN);
    EXPECT_EQ(run_program("CALLER", a, {}), c.fatal);
    reset_machine();
  }
}
