// Computed branches, GOSUB and its depth limit, RETURN TO, the test opcodes,
// the ON ERROR bracket and the waits, each driven through assembled programs.
#include "machine_fixture.h"
#include "test_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

extern "C" int32_t STATUS;

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

vdesc int_value(int32_t v) {
  vdesc d{};
  d.type = VD_INTEGER;
  d.w0.ival = v;
  return d;
}
vdesc double_value(double v) {
  vdesc d{};
  d.type = VD_DOUBLE;
  d.w0.dval = v;
  return d;
}
// A string value over static text (never released by the tests).
vdesc text_value(const char *t) {
  vdesc d{};
  d.type = VD_STRING;
  d.w0.len = static_cast<int32_t>(std::strlen(t));
  d.w1.data = reinterpret_cast<unsigned char *>(const_cast<char *>(t));
  return d;
}

// ON X GOTO (or GOSUB) L1, L2, L3: each label stores its number in OUT;
// falling through the list stores 9.
A computed(uint16_t opcode) {
  A a;
  auto x = a.arg(), out = a.arg();
  const uint32_t l1 = a.label(), l2 = a.label(), l3 = a.label(), end = a.label();
  a.op(opcode, {A::in(x), A::word(3), A::target(l1), A::target(l2), A::target(l3)});
  a.op(OP_MOVE, {A::in(a.const_int(9)), A::in(out)});
  a.op(OP_RETURN);
  const uint32_t labels[] = {l1, l2, l3};
  for (int i = 0; i < 3; ++i) {
    a.place(labels[i]);
    a.op(OP_MOVE, {A::in(a.const_int(i + 1)), A::in(out)});
    // ON GOSUB comes back after the list; ON GOTO ends here.
    a.op(OP_RETURN);
  }
  a.place(end);
  return a;
}

} // namespace

TEST_F(MachineTest, ComputedBranchesClampOrFallThrough) {
  struct Case {
    uint16_t opcode;
    vdesc x;
    int32_t out;
  } cases[] = {
      {OP_ONGOTO, int_value(0), 1},   {OP_ONGOTO, int_value(-5), 1},     {OP_ONGOTO, text_value(""), 1},
      {OP_ONGOTO, int_value(99), 3},  {OP_ONGOTO, double_value(2.9), 2}, {OP_ONGOTO, text_value("3"), 3},
      {OP_PONGOTO, int_value(0), 9},  {OP_PONGOTO, int_value(4), 9},     {OP_PONGOTO, int_value(2), 2},
      {OP_ONGOSUB, int_value(-1), 9}, {OP_PONGOSUB, int_value(5), 9},    {OP_PONGOSUB, double_value(3.5), 9},
  };
  // ON GOSUB to the label returns after the list, where OUT becomes 9: the
  // subroutine ran when OUT was first set by it, so count passes too.
  for (Case &c : cases) {
    vdesc out{};
    EXPECT_EQ(run_program("ON", computed(c.opcode), {&c.x, &out}), 0);
    EXPECT_EQ(out.w0.ival, c.out) << "opcode " << c.opcode << " index " << c.x.w0.ival;
    reset_machine();
  }
}

TEST_F(MachineTest, OnGosubRunsTheSubroutineAndComesBackAfterTheList) {
  // ON X GOSUB S1, S2: S adds the label number to OUT and returns; after the
  // list OUT is incremented by 10.
  for (int32_t index : {1, 2, 7}) {
    A a;
    auto x = a.arg(), out = a.arg(), big = a.const_int(1000000), ten = a.const_int(10), one = a.const_int(1);
    const uint32_t s1 = a.label(), s2 = a.label(), done = a.label();
    a.op(OP_ONGOSUB, {A::in(x), A::word(2), A::target(s1), A::target(s2)});
    a.op(OP_FORINCR, {A::in(out), A::in(big), A::in(ten), A::target(done)});
    a.place(done);
    a.op(OP_RETURN);
    a.place(s1);
    a.op(OP_FORINCR, {A::in(out), A::in(big), A::in(one), A::target(done)});
    a.op(OP_RETURN);
    a.place(s2);
    a.op(OP_FORINCR, {A::in(out), A::in(big), A::in(one), A::target(done)});
    a.op(OP_FORINCR, {A::in(out), A::in(big), A::in(one), A::target(done)});
    a.op(OP_RETURN);
    vdesc vx = int_value(index), vout = int_value(0);
    EXPECT_EQ(run_program("ONSUB", a, {&vx, &vout}), 0);
    EXPECT_EQ(vout.w0.ival, index == 1 ? 11 : 12) << index;
    reset_machine();
  }
}

// L: I += 1; when I > N go to R; GOSUB L.  R: RETURN  (N nested GOSUBs)
A nested_gosubs() {
  A a;
  auto i = a.arg(), n = a.arg();
  const uint32_t top = a.label(), back = a.label();
  a.place(top);
  a.op(OP_FORINCR, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(back)});
  a.op(OP_GOSUB, {A::target(top)});
  a.place(back);
  a.op(OP_RETURN);
  return a;
}

TEST_F(MachineTest, TwoHundredFiftySixGosubsNestAndTheNextIsFatalAtTheCallersLayer) {
  vdesc i = int_value(0), n = int_value(256);
  int result = -7;
  EXPECT_EQ(run_program("DEEP", nested_gosubs(), {&i, &n}, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(i.w0.ival, 257);
  reset_machine();

  i = int_value(0);
  n = int_value(1000);
  // The caller's registers as they stood before the call.
  vdesc *sentinel[1] = {nullptr};
  Vartab = sentinel;
  unsigned char mark[4] = {};
  pc = mark;
  EXPECT_EQ(run_program("DEEP", nested_gosubs(), {&i, &n}), 40010);
  EXPECT_EQ(i.w0.ival, 257) << "the 257th GOSUB was refused";
  EXPECT_EQ(Vartab, sentinel);
  EXPECT_EQ(pc, mark);
  Vartab = nullptr;
  pc = nullptr;
}

TEST_F(MachineTest, ReturnToDropsTheReturnAddress) {
  A a;
  auto o = a.arg();
  const uint32_t sub = a.label(), there = a.label();
  a.op(OP_GOSUB, {A::target(sub)});
  a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(o)});
  a.op(OP_RETURN);
  a.place(sub);
  a.op(OP_NOP);
  a.op(OP_RETURNTO, {A::target(there)});
  a.place(there);
  a.op(OP_MOVE, {A::in(a.const_int(2)), A::in(o)});
  // The stack is empty again: this RETURN ends the program.
  a.op(OP_RETURN);
  a.op(OP_MOVE, {A::in(a.const_int(3)), A::in(o)});
  vdesc out{};
  int result = -7;
  EXPECT_EQ(run_program("RETTO", a, {&out}, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.w0.ival, 2);
}

TEST_F(MachineTest, TestOpcodesJudgeTruthByType) {
  struct Case {
    const char *what;
    uint16_t opcode;
    bool variant;
    vdesc x;
    bool jumps;
    int warning;
  } cases[] = {
      {"testt 5", OP_TESTT, false, int_value(5), true, 0},
      {"testt 0", OP_TESTT, false, int_value(0), false, 0},
      {"testf 0", OP_TESTF, false, int_value(0), true, 0},
      {"testt 0.5", OP_TESTT, false, double_value(0.5), true, 0},
      {"testt abc", OP_TESTT, false, text_value("abc"), true, 0},
      {"testf abc", OP_TESTF, false, text_value("abc"), false, 0},
      {"testf \"0\"", OP_TESTF, false, text_value("0"), true, 0},
      {"testf \"\"", OP_TESTF, false, text_value(""), true, 0},
      {"testt 0.0", OP_TESTT, false, text_value("0.0"), false, 0},
      {"testf unassigned", OP_TESTF, false, vdesc{}, true, 40023},
      {"testtw 0.00002 at precision 4", OP_TESTTW, true, double_value(0.00002), false, 0},
      {"testtw 0.0002 at precision 4", OP_TESTTW, true, double_value(0.0002), true, 0},
  };
  for (Case &c : cases) {
    A a;
    auto x = a.arg(), o = a.arg();
    const uint32_t yes = a.label();
    a.op(c.opcode, {A::in(x), A::target(yes)}, c.variant);
    a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(o)});
    a.op(OP_RETURN);
    a.place(yes);
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(o)});
    vdesc out{};
    warned.clear();
    EXPECT_EQ(run_program("TEST", a, {&c.x, &out}), 0) << c.what;
    EXPECT_EQ(out.w0.ival, c.jumps ? 1 : 0) << c.what;
    if (c.warning)
      EXPECT_TRUE(warned_with(c.warning)) << c.what;
    else
      EXPECT_TRUE(warned.empty()) << c.what;
    reset_machine();
  }
  vdesc null{};
  null.type = VD_SQLNULL;
  A a;
  auto x = a.arg();
  const uint32_t yes = a.label();
  a.op(OP_TESTT, {A::in(x), A::target(yes)});
  a.op(OP_RETURN);
  a.place(yes);
  a.op(OP_RETURN);
  EXPECT_EQ(run_program("NULL", a, {&null}), 0);
}

TEST_F(MachineTest, OnErrorBracketRunsTheClauseOnlyAfterADeferredError) {
  // ONERROR; FOR from X (an SQL null is fatal 40022); BRLNERR past the
  // clause; clause: OUT = 7.
  for (bool fails : {true, false}) {
    A a;
    auto x = a.arg(), out = a.arg();
    const uint32_t past = a.label();
    a.op(OP_ONERROR);
    a.op(OP_FORINIT, {A::in(x)});
    a.op(OP_BRLNERR, {A::target(past)});
    a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(out)});
    a.place(past);
    a.op(OP_FORINIT, {A::in(a.const_int(1))});
    a.op(OP_RETURN);
    vdesc vx = int_value(1), vout = int_value(0);
    if (fails) vx.type = VD_SQLNULL;
    STATUS = 123;
    EXPECT_EQ(run_program("ONERR", a, {&vx, &vout}), 0) << fails;
    EXPECT_EQ(vout.w0.ival, fails ? 7 : 0);
    EXPECT_EQ(STATUS, fails ? 40022 : 123);
    EXPECT_EQ(fatal_deferred, 0);
    EXPECT_EQ(fatal_defer, 0);
    reset_machine();
  }
}

// An opcode the run machine refuses, under ON ERROR, defers its fatal error
// (40000, or 40001 for the PC driver) and goes on after its operands, whose
// words are never run as opcodes. The clause runs with STATUS() the error
// and the program ends normally. Each run is in a child, so that a stray
// opcode cannot take the test program down with it.
TEST_F(MachineTest, ARefusedOpcodeUnderOnErrorSkipsItsOperands) {
  struct Case {
    uint16_t op;
    int error;
  };
  for (const Case c : {Case{OP_BRACES, KQMSG_OPCODE_REFUSED}, Case{OP_PCDRIVER, KQMSG_EVAL_FAILURE}}) {
    A a;
    auto x = a.arg(), out = a.arg(), done = a.arg();
    const uint32_t past = a.label();
    a.op(OP_ONERROR);
    a.op(c.op, {A::in(x), A::in(x), A::in(x)});
    a.op(OP_BRLNERR, {A::target(past)});
    a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(out)});
    a.place(past);
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(done)});
    a.op(OP_RETURN);
    const int rc = run_in_child([&] {
      vdesc vx = int_value(1), vout = int_value(0), vdone = int_value(0);
      STATUS = 0;
      if (run_program("REFUSED", a, {&vx, &vout, &vdone}) != 0) return 10;
      if (vout.w0.ival != 7) return 11;
      if (vdone.w0.ival != 1) return 12;
      if (STATUS != c.error) return 13;
      if (fatal_deferred != 0 || fatal_defer != 0) return 14;
      reset_machine();
      return 0;
    });
    EXPECT_EQ(rc, 0) << "opcode " << c.op;
  }
}

TEST_F(MachineTest, NegativeAndNonNumericWaitsReturnAtOnce) {
  struct Case {
    uint16_t opcode;
    vdesc x;
    int warning;
  } cases[] = {
      {OP_NAP, int_value(-5), 0},         {OP_NAP, int_value(INT32_MIN), 0},
      {OP_NAP, text_value("abc"), 40025}, {OP_NAP, double_value(-1e300), 0},
      {OP_SLEEP, int_value(-3), 0},       {OP_SLEEP, double_value(-2.5), 0},
      {OP_SLEEP, text_value("-4"), 0},    {OP_NAP, int_value(30), 0},
  };
  for (Case &c : cases) {
    A a;
    auto x = a.arg();
    a.op(c.opcode, {A::in(x)});
    a.op(OP_RETURN);
    warned.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program("WAIT", a, {&c.x}), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // A wrong wait would be hours long; a loaded machine can take a few
    // seconds to start the level.
    EXPECT_LT(ms, 10000) << "opcode " << c.opcode;
    if (c.warning) {
      EXPECT_TRUE(warned_with(c.warning));
    }
    reset_machine();
  }
}

TEST_F(MachineTest, SleepOfAnEmptyTextWaitsOneSecond) {
  A a;
  auto x = a.arg();
  a.op(OP_SLEEP, {A::in(x)});
  a.op(OP_RETURN);
  vdesc empty = text_value("");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_program("SLEEP1", a, {&empty}), 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 3000);
}
