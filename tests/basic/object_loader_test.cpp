// Loading and running objects: the hand-assembled golden object against the
// assembler and the loader, version refusals, the check of damaged objects
// before they can run, the variable-table layout of a level, and a level
// ended by a fatal error or by memory running out.
#include "machine_fixture.h"

#include "velmora/atvar.h"
#include "velmora/nlstext.h"

#include <gtest/gtest.h>

#include <new>

#include "../../basic/machine_internal.h"

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// Assembled by hand from the object format: one argument, one integer
// record (42), code "move slot 2 to slot 1; return".
const std::vector<unsigned char> kGolden = {
    0xe0, 0xac, 0x1a, 0x05, 0x05, 0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x5c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8,
    0x00, 0x02, 0x00, 0x01, 0x00, 0x5c, 0x01, 0x03, 0x2a, 0x00, 0x00, 0x00};

// The same object as a big-endian machine (type 16) writes it, swapped by
// hand word by word.
const std::vector<unsigned char> kGoldenBig = {
    0xac, 0xe0, 0x05, 0x1a, 0x00, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xf8, 0x00, 0x02, 0x00, 0x01, 0x01, 0x5c, 0x03, 0x00, 0x00, 0x00, 0x2a};

A golden_source() {
  A a;
  auto x = a.arg();
  auto k = a.const_int(42);
  a.op(OP_MOVE, {A::in(k), A::in(x)});
  a.op(OP_RETURN);
  return a;
}

// Loads name from the test folder and runs it with the given arguments.
struct RunResult {
  int load = -1;
  int result = 0;
  int fatal = 0;
};

} // namespace

TEST_F(MachineTest, AssemblerWritesTheGoldenObjectInBothOrders) {
  EXPECT_EQ(golden_source().build(false), kGolden);
  EXPECT_EQ(golden_source().build(true), kGoldenBig);
}

TEST_F(MachineTest, GoldenObjectLoadsFromADirectoryAndReturns42) {
  put("GOLD", kGolden);
  vdesc arg{};
  vdesc *args[] = {&arg};
  int result = -5;
  progdesc *p = nullptr;
  int kind = -1;
  ASSERT_EQ(run([&] {
              ASSERT_EQ(loadsub(4, "GOLD", dir.str().c_str(), &p, &kind), 0);
              result = velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(kind, PROGKIND_FILE);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(arg.type, VD_INTEGER);
  EXPECT_EQ(arg.w0.ival, 42);
  EXPECT_EQ(p->use_count, 0);
  EXPECT_EQ(p->header.flags & HDRF_CONVERTED, 0u);
  // A second look-up finds the loaded program instead of reading again.
  progdesc *again = nullptr;
  ASSERT_EQ(run([&] { ASSERT_EQ(loadsub(4, "GOLD", dir.str().c_str(), &again, &kind), 0); }), 0);
  EXPECT_EQ(again, p);
  rel_var(&arg);
}

TEST_F(MachineTest, ByteSwappedTwinLoadsConvertedAndRuns) {
  put("TWIN", kGoldenBig);
  vdesc arg{};
  vdesc *args[] = {&arg};
  int result = -5;
  progdesc *p = nullptr;
  ASSERT_EQ(run([&] {
              int kind = -1;
              ASSERT_EQ(loadsub(4, "TWIN", dir.str().c_str(), &p, &kind), 0);
              result = velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(p->header.flags & HDRF_CONVERTED, HDRF_CONVERTED);
  EXPECT_EQ(p->header.machine, 16u) << "the writer's machine type, in this machine's order";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(arg.w0.ival, 42);
}

TEST_F(MachineTest, BigEndianObjectsCarryAllRecordKindsAndJumps) {
  // String, double and integer constants and COMMON with a mask, written
  // on either machine.
  for (bool big : {false, true}) {
    reset_machine();
    A a;
    a.compact = true;
    const uint32_t blk = a.named_common("BE", 4, {1, 0xFF});
    auto s = a.arg(), d = a.arg(), i = a.arg();
    auto ks = a.const_string("text"), kd = a.const_double(2.5), ki = a.const_int(-3);
    a.op(OP_MOVE, {A::in(ks), A::in(s)});
    a.op(OP_MOVE, {A::in(kd), A::in(d)});
    a.op(OP_MOVE, {A::in(ki), A::in(a.named(blk, 3))});
    a.op(OP_MOVE, {A::in(a.named(blk, 3)), A::in(i)});
    a.op(OP_RETURN);
    put("BE", a.build(big));
    vdesc v[3] = {};
    vdesc *args[] = {&v[0], &v[1], &v[2]};
    int result = -5;
    progdesc *p = nullptr;
    ASSERT_EQ(run([&] {
                int kind = -1;
                ASSERT_EQ(loadsub(2, "BE", dir.str().c_str(), &p, &kind), 0);
                result = velmora::execute(p, 0, nullptr, args, 0);
              }),
              0)
        << big;
    EXPECT_EQ(result, 0) << big;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v[0].w1.data), v[0].w0.len), "text") << big;
    EXPECT_EQ(v[1].w0.dval, 2.5) << big;
    EXPECT_EQ(v[2].w0.ival, -3) << big;
    EXPECT_EQ((p->header.flags & HDRF_CONVERTED) != 0, big);
    EXPECT_EQ(Commonhead->vars[3].w0.ival, -3);
    for (vdesc &x : v)
      rel_var(&x);
  }
}

TEST_F(MachineTest, StopInPlaceOfReturnEndsTheLevelWithMinusOne) {
  auto bytes = kGolden;
  bytes[90] = 0x90; // opcode word 0x190: stop
  put("STOPPER", bytes);
  vdesc arg{};
  vdesc *args[] = {&arg};
  int result = 0;
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(7, "STOPPER", dir.str().c_str(), &p, &kind), 0);
              result = velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(arg.w0.ival, 42);
}

TEST_F(MachineTest, OldVersionsAndWrongLevelsAreRefusedWithTheirNumbers) {
  struct Case {
    uint16_t version, level;
    const char *numbers;
  } cases[] = {{0x0419, 5, "4,1,9,1"}, {0x1305, 4, "1,3,0,5"}, {0x051A, 6, "5,1,10,1"}};
  for (const Case &c : cases) {
    A a = golden_source();
    a.version = c.version;
    a.level = c.level;
    const std::string path = put("OLD", a.build());
    warned.clear();
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                EXPECT_EQ(loadsub(3, "OLD", dir.str().c_str(), &p, &kind), -1);
              }),
              0);
    EXPECT_TRUE(warned_with(KQMSG_OLD_VERSION, path + "," + c.numbers)) << c.numbers;
    EXPECT_TRUE(warned_with(KQMSG_PROGRAM_LOAD_FAILED, "OLD"));
    EXPECT_EQ(Proghead, nullptr) << "a refused object leaves no descriptor";
  }
}

TEST_F(MachineTest, MissingProgramsAreReported) {
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              EXPECT_EQ(loadsub(4, "NONE", dir.str().c_str(), &p, &kind), -1);
              EXPECT_EQ(loadsub(4, "NONE", nullptr, &p, &kind), -1);
            }),
            0);
  EXPECT_TRUE(warned_with(KQMSG_OPEN_FAILED, dir.str() + "/NONE"));
  EXPECT_TRUE(warned_with(KQMSG_PROGRAM_NOT_FOUND, "NONE"));
  EXPECT_EQ(Proghead, nullptr);
}

// Every damaged object is refused at load: it is never run and leaves
// nothing behind.
TEST_F(MachineTest, DamagedObjectsAreRefusedBeforeTheyRun) {
  struct Case {
    const char *what;
    std::function<std::vector<unsigned char>()> make;
  };
  auto with_code = [](std::function<void(A &, A::Slot, A::Slot)> code) {
    return [code] {
      A a;
      auto x = a.arg();
      auto k = a.const_int(42);
      code(a, x, k);
      return a.build();
    };
  };
  const Case cases[] = {
      {"slot past the table", with_code([](A &a, A::Slot, A::Slot k) {
         a.op(OP_MOVE, {A::in(k), A::in(A::raw_slot(3))});
       })},
      {"slot far past the table", with_code([](A &a, A::Slot, A::Slot k) {
         a.op(OP_MOVE, {A::in(k), A::in(A::raw_slot(0xFFFF))});
       })},
      {"opcode word past the table",
       with_code([](A &a, A::Slot, A::Slot) { a.raw_word(OPWORD(OPCODE_LAST + 1)); })},
      {"the end-of-code word inside the code", with_code([](A &a, A::Slot, A::Slot) {
         a.raw_word(OPWORD(OPCODE_LAST + 1));
         a.op(OP_RETURN);
       })},
      {"operands cut off by the end of the code",
       with_code([](A &a, A::Slot, A::Slot k) { a.op(OP_MOVE, {A::in(k)}); })},
      {"jump into the middle of an instruction", with_code([](A &a, A::Slot x, A::Slot k) {
         a.op(OP_JUMP, {A::wide(6)});
         a.op(OP_MOVE, {A::in(k), A::in(x)});
         a.op(OP_RETURN);
       })},
      {"jump past the code", with_code([](A &a, A::Slot, A::Slot) {
         a.op(OP_JUMP, {A::wide(4096)});
         a.op(OP_RETURN);
       })},
      // The table holds slots 0, X and K (nvartab 3): a 1 x 2 file matrix
      // from K has its last element at slot 3.
      {"fmatrix's last element at nvartab", with_code([](A &a, A::Slot x, A::Slot k) {
         a.op(OP_FMATRIX, {A::word(1), A::word(2), A::in(k), A::in(k), A::in(k), A::in(x)});
       })},
      {"fmatrix's elements far past the table", with_code([](A &a, A::Slot x, A::Slot k) {
         a.op(OP_FMATRIX, {A::word(0xFFFF), A::word(0xFFFF), A::in(k), A::in(k), A::in(k), A::in(x)});
       })},
      {"fmat_load's last element at nvartab", with_code([](A &a, A::Slot, A::Slot k) {
         a.op(OP_FMAT_LOAD, {A::word(1), A::word(2), A::in(k), A::in(k), A::in(k)});
       })},
      {"fmat_load's elements far past the table", with_code([](A &a, A::Slot, A::Slot k) {
         a.op(OP_FMAT_LOAD, {A::word(0xFFFF), A::word(0xFFFF), A::in(k), A::in(k), A::in(k)});
       })},
      {"move_fmat's last element at nvartab", with_code([](A &a, A::Slot x, A::Slot k) {
         a.op(OP_MOVE_FMAT, {A::word(1), A::word(2), A::in(x), A::in(k), A::in(k), A::in(k)});
       })},
      {"move_fmat's elements far past the table", with_code([](A &a, A::Slot x, A::Slot k) {
         a.op(OP_MOVE_FMAT, {A::word(0xFFFF), A::word(0xFFFF), A::in(x), A::in(k), A::in(k), A::in(k)});
       })},
      {"string constant outside the pool",
       [] {
         A a;
         auto x = a.arg();
         auto s = a.const_string("abc");
         a.op(OP_MOVE, {A::in(s), A::in(x)});
         a.op(OP_RETURN);
         auto b = a.build();
         b[b.size() - 4] = 0x10; // pool offset 16 of a 3-byte pool
         return b;
       }},
      {"record type outside 1 to 6",
       [] {
         A a;
         a.raw_record(9, 0);
         a.op(OP_RETURN);
         return a.build();
       }},
      {"@-variable index past the table",
       [] {
         A a;
         a.atvar(500);
         a.op(OP_RETURN);
         return a.build();
       }},
      {"variable table size not the sum of its parts",
       [] {
         auto b = golden_source().build();
         b[20] = 9;
         return b;
       }},
      {"code size past the file",
       [] {
         auto b = golden_source().build();
         b[33] = 0x10;
         return b;
       }},
      {"the I-type flag, which would run the loader table as the variable table",
       [] {
         A a = golden_source();
         a.flags = 2;
         return a.build();
       }},
      {"truncated header",
       [] {
         auto b = golden_source().build();
         b.resize(40);
         return b;
       }},
      {"bad magic",
       [] {
         auto b = golden_source().build();
         b[0] = 0x12;
         return b;
       }},
  };
  for (const Case &c : cases) {
    put("BAD", c.make());
    vdesc arg{};
    vdesc *args[] = {&arg};
    warned.clear();
    testing::internal::CaptureStdout();
    const int fatal = run([&] {
      progdesc *p = nullptr;
      int kind = 0;
      if (loadsub(3, "BAD", dir.str().c_str(), &p, &kind) == 0) velmora::execute(p, 0, nullptr, args, 0);
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fatal, 0) << c.what;
    EXPECT_TRUE(warned_with(KQMSG_PROGRAM_LOAD_FAILED, "BAD")) << c.what;
    EXPECT_EQ(arg.type, VD_UNASSIGNED) << c.what << ": the object ran";
    EXPECT_EQ(Proghead, nullptr) << c.what;
    EXPECT_EQ(progcache_total, 0) << c.what;
  }
}

TEST_F(MachineTest, OpcodesWithoutAHandlerEndTheLevelWithTheirWord) {
  A a;
  a.op(OP_SWAP, {A::in(a.const_int(1)), A::in(a.const_int(2))});
  a.raw_word(OPWORD(OP_TRAP)); // trap: known, carried out only under the debugger
  a.op(OP_RETURN);
  put("NOHANDLER", a.build());
  int fatal = run([&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(9, "NOHANDLER", dir.str().c_str(), &p, &kind) == 0)
      velmora::execute(p, 0, nullptr, nullptr, 0);
  });
  EXPECT_EQ(fatal, KQMSG_OPCODE_REFUSED);
}

TEST_F(MachineTest, ArgumentsFollowTheTemporariesInTheVariableTable) {
  // Two temporaries and three arguments: the arguments are slots 3, 4, 5.
  A a;
  a.temp();
  a.temp();
  auto x = a.arg(), y = a.arg(), z = a.arg();
  auto k1 = a.const_int(1), k2 = a.const_int(2), k3 = a.const_int(3);
  a.op(OP_MOVE, {A::in(k1), A::in(A::raw_slot(3))});
  a.op(OP_MOVE, {A::in(k2), A::in(A::raw_slot(4))});
  a.op(OP_MOVE, {A::in(k3), A::in(A::raw_slot(5))});
  (void)x, (void)y, (void)z;
  put("SLOTS", a.build());
  vdesc v[3] = {};
  vdesc *args[] = {&v[0], &v[1], &v[2]};
  int result = -5;
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(5, "SLOTS", dir.str().c_str(), &p, &kind), 0);
              // No return: running off the end of the code ends the level.
              result = velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  EXPECT_EQ(result, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(v[i].w0.ival, i + 1);
}

// A fatal error, or memory running out inside a handler, ends the level:
// nothing of it stays on the level stack or the layer chain, and the caller
// gets the error's number.
TEST_F(MachineTest, AFatalErrorEndsTheLevelAndReachesTheCallerWithItsNumber) {
  using velmora::basic::dispatch;
  const auto saved_nop = dispatch[OPWORD(OP_NOP)];
  dispatch[OPWORD(OP_NOP)] = [] { throw std::bad_alloc(); };
  struct Case {
    const char *what;
    uint16_t op;
    int fatal;
  } cases[] = {{"an opcode the run machine refuses", OP_CALCULATE, KQMSG_OPCODE_REFUSED},
               {"a handler that runs out of memory", OP_NOP, KQMSG_STATEMENT_NO_MEMORY}};
  for (const Case &c : cases) {
    A a;
    if (c.op == OP_CALCULATE)
      a.op(OP_CALCULATE, {A::in(a.const_int(1)), A::in(a.temp())});
    else
      a.op(c.op);
    put("FAILS", a.build());
    int fatal = run([&] {
      progdesc *p = nullptr;
      int kind = 0;
      if (loadsub(5, "FAILS", dir.str().c_str(), &p, &kind) == 0) {
        velmora::execute(p, 0, nullptr, nullptr, 0);
        ADD_FAILURE() << "execute returned";
      }
    });
    EXPECT_EQ(fatal, c.fatal) << c.what;
    EXPECT_EQ(Stack, nullptr) << c.what;
    ASSERT_NE(Proghead, nullptr) << c.what;
    EXPECT_EQ(Proghead->use_count, 0) << c.what;
    EXPECT_EQ(layer_head(), nullptr) << c.what;
    EXPECT_EQ(Vartab, nullptr) << c.what;
    reset_machine();
  }
  dispatch[OPWORD(OP_NOP)] = saved_nop;
}

TEST_F(MachineTest, AMainRunOfAProgramWithFlag4LeavesRecur0AsZero) {
  A a;
  a.flags = 4;
  a.op(OP_RETURN);
  put("MAIN4", a.build());
  str_store(STR{1, reinterpret_cast<unsigned char *>(const_cast<char *>("x"))}, &ATvar[AT_RECUR0], 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(run([&] {
              progdesc *p =
                  load_main_prog((dir.str() + "/MAIN4").c_str(), dir.str().c_str(), "MAIN4", 0, 0, nullptr);
              ASSERT_NE(p, nullptr);
              EXPECT_EQ(velmora::execute(p, 0, nullptr, nullptr, 1), 0);
            }),
            0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ATvar[AT_RECUR0].type, VD_INTEGER);
  EXPECT_EQ(ATvar[AT_RECUR0].w0.ival, 0);
  EXPECT_EQ(Getflag, 0);
  EXPECT_EQ(Proghead, nullptr) << "the idle program is unloaded after a main run";
}

TEST_F(MachineTest, LoadMainProgRefusesASubroutine) {
  put("GOLD", kGolden);
  ASSERT_EQ(run([&] {
              EXPECT_EQ(load_main_prog((dir.str() + "/GOLD").c_str(), "", "GOLD", 0, 0, nullptr), nullptr);
            }),
            0);
  EXPECT_TRUE(warned_with(KQMSG_NOT_MAIN, dir.str() + "/GOLD"));
  EXPECT_EQ(Proghead, nullptr);
}

TEST_F(MachineTest, ADeferredErrorWaitsForACallerWithOnErrorOpen) {
  // calculate (refused) then a move: with ON ERROR open the fatal error is
  // only recorded, the move still runs and the level ends normally.
  A a;
  auto x = a.arg();
  a.op(OP_CALCULATE, {A::in(a.const_int(1)), A::in(a.temp())});
  a.op(OP_MOVE, {A::in(a.const_int(9)), A::in(x)});
  a.op(OP_RETURN);
  put("DEFER", a.build());
  vdesc v{};
  vdesc *args[] = {&v};
  for (int on_error : {1, 0}) {
    reset_machine();
    v = vdesc{};
    int result = -5;
    fatal_deferred = 0;
    testing::internal::CaptureStdout();
    const int fatal_no = run([&] {
      progdesc *p = nullptr;
      int kind = 0;
      ASSERT_EQ(loadsub(5, "DEFER", dir.str().c_str(), &p, &kind), 0);
      fatal_defer = on_error;
      result = velmora::execute(p, 0, nullptr, args, 0);
    });
    testing::internal::GetCapturedStdout();
    const int deferred = fatal_deferred;
    fatal_defer = 0;
    fatal_deferred = 0;
    if (on_error) {
      EXPECT_EQ(fatal_no, 0);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(v.w0.ival, 9);
      EXPECT_EQ(deferred, KQMSG_OPCODE_REFUSED);
    } else {
      EXPECT_EQ(fatal_no, KQMSG_OPCODE_REFUSED);
      EXPECT_EQ(v.type, VD_UNASSIGNED);
    }
  }
}

TEST_F(MachineTest, AnObjectThatCannotBeOpenedSetsTheReturnCode) {
  str_store(STR{2, reinterpret_cast<unsigned char *>(const_cast<char *>("ok"))},
            &ATvar[AT_SYSTEM_RETURN_CODE], 0);
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              findprog(nullptr, &p);
              EXPECT_EQ(loadobj(p, (dir.str() + "/ABSENT").c_str(), "", "ABSENT", 0, PROGKIND_FILE, nullptr),
                        1);
              unloadprog(p);
            }),
            0);
  EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].type, VD_INTEGER);
  EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].w0.ival, -1);
  EXPECT_TRUE(warned_with(KQMSG_OPEN_FAILED, dir.str() + "/ABSENT"));
}

TEST_F(MachineTest, AnNlsHookLeftRunningIsReportedWhenTheLevelEnds) {
  put("GOLD", kGolden);
  vdesc arg{};
  vdesc *args[] = {&arg};
  const int saved_on = NLSon, saved_mode = NLSlcmode;
  NLSon = NLSlcmode = 1;
  KQstatusflags |= 0x2000u;
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(4, "GOLD", dir.str().c_str(), &p, &kind), 0);
              velmora::execute(p, 0, nullptr, args, 0);
            }),
            0);
  NLSon = saved_on;
  NLSlcmode = saved_mode;
  EXPECT_TRUE(warned_with(47078));
  EXPECT_EQ(KQstatusflags & 0x2000u, 0u);
}
