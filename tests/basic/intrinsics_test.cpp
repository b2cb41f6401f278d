// The intrinsics that stand alone, from assembled programs: ITYPE of a
// hand-built I-descriptor, TOTAL and its jump under the three totals
// registers, ASSIGN's settings (print unit, quit suppression, the codes only
// the administrator may use), DESCRINFO, the SQL null byte, the NLS check
// and the euro settings.
#include "forked_process.h"
#include "number_programs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/account.h"
#include "velmora/atvar.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/nlstext.h"
#include "velmora/print_context.h"
#include "velmora/service.h"

extern "C" {
// The engine defines STATUS with C linkage; the tests read it for what a statement left behind, or
// set it beforehand to a marker value.
extern int32_t STATUS;
}

using namespace velmora::test;
using Asm = ObjectAssembler;

namespace {

// The byte that separates the fields of a record.
const std::string kFM = "\xFE";

vdesc text_value(const std::string &t) {
  vdesc d{};
  str_store(STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))},
            &d, 0);
  return d;
}

// The length is read only for a string, as w0 holds other things for other types.
std::string text_of(const vdesc &v) {
  return v.type == VD_STRING ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len) : "<not text>";
}

// @ANS = @RECORD<1> + 1, as an I-descriptor record.
std::string record_plus_one() {
  Asm d;
  // Holds the extracted field between the two operations of the descriptor.
  auto field = d.temp();
  auto zero = d.const_int(0);
  // The two zeros stand for value and subvalue, so the whole first field is taken: 41 from a
  // record of 41 and x.
  d.op(OP_DYN_EXTRACT, {Asm::in(d.atvar(AT_RECORD)), Asm::in(d.const_int(1)), Asm::in(zero), Asm::in(zero), Asm::in(field)});
  d.op(OP_ADD, {Asm::in(field), Asm::in(d.const_int(1)), Asm::in(d.atvar(AT_ANS))});
  // Builds a descriptor record that the itype opcode can run, where the other programs here use
  // build for an object that is loaded by name.
  return d.build_itype();
}

class Intrinsics : public NumberTest {
protected:
  // ITYPE(descriptor) into the result; 0 or the fatal error.
  int itype(const std::string &descriptor, vdesc &result) {
    reset_machine();
    Asm a;
    auto in = a.arg(), out = a.arg();
    a.op(OP_ITYPE, {Asm::in(in), Asm::in(out)});
    a.op(OP_RETURN);
    vdesc vin = text_value(descriptor);
    const int rc = run_program("ITYPE", a, {&vin, &result});
    // Only the input is released here; the result belongs to the caller, who releases it before
    // using it again.
    rel_var(&vin);
    return rc;
  }
  // ASSIGN value TO SYSTEM(code) in one program, once per value.
  int assign(int32_t code, std::vector<int32_t> values, int32_t kind = 1) {
    reset_machine();
    // Clears older warnings, so a check after the call sees what this program said.
    warned.clear();
    Asm a;
    // The operations share one program, so {1, 1} means two assignments before that program ends,
    // which matters for settings that a program's end clears.
    for (int32_t v : values)
      a.op(OP_ASSIGN, {Asm::in(a.const_int(v)), Asm::in(a.const_int(kind)), Asm::in(a.const_int(code)),
                       Asm::in(a.const_int(0))});
    a.op(OP_RETURN);
    return run_program("ASSIGN", a, {});
  }
};

} // namespace

TEST_F(Intrinsics, ItypeRunsTheDescriptorOnTheProgramsRecord) {
  vdesc record = text_value("41" + kFM + "x");
  rel_var(&ATvar[AT_RECORD]);
  // The descriptor is copied as a plain struct, so the text now belongs to @RECORD and record
  // itself must not be released as well. The old value was released just above for the same
  // reason.
  ATvar[AT_RECORD] = record;
  vdesc result{};
  ASSERT_EQ(itype(record_plus_one(), result), 0);
  ASSERT_EQ(result.type, VD_INTEGER);
  EXPECT_EQ(result.w0.ival, 42);
  EXPECT_EQ(text_of(ATvar[AT_RECORD]), "41" + kFM + "x") << "@RECORD is left as the program set it";
  rel_var(&result);

  // An empty descriptor empties the result, @ANS, @RECORD and @ID.
  ASSERT_EQ(itype("", result), 0);
  for (const vdesc *v : {&result, &ATvar[AT_ANS], &ATvar[AT_RECORD], &ATvar[AT_ID]})
    EXPECT_EQ(text_of(*v), "");
  rel_var(&result);

  std::string x = record_plus_one();
  // With the first letter changed the record is no I-descriptor, and the same contents that worked
  // above end in fatal error 40017.
  x[0] = 'X';
  std::string i14 = "I";
  // The type letter is right here, but the fourteen fields after it are empty, which gives a
  // different error, 40018.
  for (int k = 0; k < 14; ++k)
    i14 += kFM;
  struct Case {
    std::string descriptor;
    int fatal;
  };
  for (const Case &c : {Case{x, 40017}, Case{i14, 40018}}) {
    EXPECT_EQ(itype(c.descriptor, result), c.fatal);
    rel_var(&result);
  }
  // These variables outlive the program, so their texts are released here to leave nothing behind
  // for the next test.
  for (int index : {AT_ANS, AT_RECORD, AT_ID})
    rel_var(&ATvar[index]);
}

TEST_F(Intrinsics, TotalWritesTheRowsSumAndGivesTheBreakTotal) {
  double accumulator[4] = {0, 0, 37.5, 0};
  // A table of one accumulator pointer, matching the 1 passed to set_total_accumulators and the
  // index 0 in the total operation. Its four doubles match the 4.
  double *table[1] = {accumulator};
  // X = TOTAL(V) behind TOTALJUMP, which skips the evaluation while break
  // totals are produced; TAKEN notes whether the jump was taken.
  Asm a;
  auto v = a.arg(), out = a.arg(), taken = a.arg();
  const uint32_t over = a.label();
  // Taken starts as 1 and goes back to 0 only if the next instruction falls through, so it is
  // still 1 when the jump was made.
  a.op(OP_MOVE, {Asm::in(a.const_int(1)), Asm::in(taken)});
  a.op(OP_TOTALJUMP, {Asm::target(over)});
  a.op(OP_MOVE, {Asm::in(a.const_int(0)), Asm::in(taken)});
  a.place(over);
  a.op(OP_TOTAL, {Asm::wide(0), Asm::in(v), Asm::in(out)});
  a.op(OP_RETURN);
  struct Case {
    int totals;
    bool table;
    const char *value;
    Val want;
    double element0;
    int32_t taken;
  };
  // The second argument of execute picks the mode. With 1, the values 2 and 3 are returned
  // unchanged and their sum 5 goes to element 0; with 3, the value is ignored and element 3 - 1 =
  // 2, holding 37.5, is the result.
  const Case cases[] = {
      {0, true, "4", S("4"), 0, 0},                    // outside a report: the value, no accumulator
      {1, true, "2\xFD" "3", velmora::test::A("2]3"), 5, 0},          // a detail row: the row's sum into element 0
      {3, true, "not evaluated", D(37.5), 0, 1},       // break level 3: element 2
      {3, false, "9", S("9"), 0, 1},                   // no report running
      {1, true, "abc", S("abc"), 0, 0},                // no number: the sum 0
  };
  for (const Case &c : cases) {
    // A row before may have written its sum here, so element 0 is cleared for the comparison;
    // element 2 is left at 37.5.
    accumulator[0] = 0;
    velmora::set_total_accumulators(c.table ? table : nullptr, 1, 4);
    reset_machine();
    warned.clear();
    put("TOTAL", a.build());
    vdesc vv = text_value(c.value), vout{}, vtaken{};
    std::vector<vdesc *> args{&vv, &vout, &vtaken};
    // Loaded and executed by hand because the totals register has to be passed to execute.
    ASSERT_EQ(run([&] {
                progdesc *p = nullptr;
                int kind = 0;
                ASSERT_EQ(loadsub(5, "TOTAL", dir.str().c_str(), &p, &kind), 0);
                velmora::execute(p, c.totals, nullptr, args.data(), 0);
              }),
              0);
    EXPECT_TRUE(same(c.want, read(vout))) << c.totals << " " << c.value << ": " << show(read(vout));
    EXPECT_EQ(accumulator[0], c.element0) << c.totals << " " << c.value;
    EXPECT_EQ(vtaken.w0.ival, c.taken) << c.totals;
    // Text that is no number adds nothing and must do so without a warning, as the abc row shows.
    EXPECT_TRUE(warned.empty()) << c.totals << " " << c.value;
    for (vdesc *x : args)
      rel_var(x);
  }
  // The table is a local of this test, so the engine must let go of the pointer before the
  // function returns.
  velmora::set_total_accumulators(nullptr, 0, 0);
}

TEST_F(Intrinsics, AssignSetsStatusThePrintUnitAndTheQuitSuppression) {
  const int printer = Printer;
  // Kind 0 with code 0 sets STATUS, while the settings below go by the default kind 1.
  EXPECT_EQ(assign(0, {123}, 0), 0);
  EXPECT_EQ(STATUS, 123);
  EXPECT_EQ(assign(1, {-1}), 0);
  // The print unit is kept one higher than the number assigned: -1 gives 0 and 4 gives 5.
  EXPECT_EQ(Printer, 0);
  EXPECT_EQ(assign(1, {4}), 0);
  EXPECT_EQ(Printer, 5);
  EXPECT_EQ(assign(1, {300}), 0);
  EXPECT_TRUE(warned_with(KQMSG_NOT_PRINT_CHANNEL));
  EXPECT_EQ(Printer, 5) << "an out-of-range unit keeps the current one";
  Printer = printer;

  // The mark is the level that set it plus one; a program's end clears a
  // mark of its level, a deeper level neither replaces nor clears it.
  struct Mark {
    int level, before;
    std::vector<int32_t> values;
    int after;
  };
  // At level 1 the mark is 2, at level 2 it is 3. The first row sets it and loses it again when
  // its program ends. The next two run at level 2 against a mark of 2 and leave it. The last two
  // run at level 1, which owns that mark, so it is gone afterwards.
  for (const Mark &m : {Mark{2, 0, {1, 1}, 0}, Mark{2, 2, {1}, 2}, Mark{2, 2, {0}, 2}, Mark{1, 2, {0}, 0},
                        Mark{1, 2, {0, 1}, 0}}) {
    ALLlevel = m.level;
    velmora::quit_refusal = m.before;
    EXPECT_EQ(assign(999, m.values), 0);
    EXPECT_EQ(velmora::quit_refusal, m.after) << m.level << " " << m.before;
  }
  ALLlevel = 0;
  velmora::quit_refusal = 0;

  EXPECT_EQ(assign(77777, {1}), 40015);
  // Code 1 is known, but not with kind 2, so it ends in the same fatal error as an unknown code.
  EXPECT_EQ(assign(1, {1}, 2), 40015);
}

// Codes 43 (update suspension), 2001 to 2114 (transaction fault injection)
// and 3001 to 3005 (shared statistics) act for the administrator only; for
// anyone else they change nothing and say nothing.
TEST_F(Intrinsics, AdministratorOnlyCodesDoNothingForOthers) {
  // A zeroed buffer takes the place of the shared segment, so the settings can be tried without
  // touching one that is in use. The real pointer is put back at the end.
  std::vector<unsigned char> seg(MS_FIXED_SIZE, 0);
  unsigned char *saved = DBshmseg;
  DBshmseg = seg.data();
  // One program per code, written before the child gives up its rights.
  const std::vector<std::pair<int32_t, int32_t>> codes = {{43, 1}, {3001, 55}, {2001, 1}, {2107, 0}};
  std::vector<std::string> names;
  for (auto [code, value] : codes) {
    Asm a;
    a.op(OP_ASSIGN, {Asm::in(a.const_int(value)), Asm::in(a.const_int(1)), Asm::in(a.const_int(code)),
                     Asm::in(a.const_int(0))});
    a.op(OP_RETURN);
    names.push_back("ASSIGN" + std::to_string(code));
    put(names.back(), a.build());
  }
  // The programs are loaded by name rather than run through assign, which would first write them
  // to the directory; a child without rights could not do that.
  auto run_codes = [&] {
    return run([&] {
      for (const std::string &name : names) {
        progdesc *p = nullptr;
        int kind = 0;
        if (loadsub(static_cast<int>(name.size()), name.c_str(), dir.str().c_str(), &p, &kind) == 0)
          velmora::execute(p, 0, nullptr, nullptr, 0);
        else
          fatal(KQMSG_BAD_TYPE);
      }
    });
  };
  // The refusal can be tried from root only after giving up its rights, which a process cannot
  // take back. A child does that, so the parent keeps its own for the second half.
  if (getuid() == 0) {
    // The child has another user id and needs to enter and read the directory with the programs.
    ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (setuid(65534) != 0) _exit(90);
      const int rc = run_codes();
      // The child looks at its own copy of the buffer, so it has to judge the result itself and
      // can pass it on only through its exit code: 90 for setuid, 91 for an error in the programs,
      // 92 for a change or a warning.
      const bool unchanged = velmora::ms_word(seg.data(), MS_UPDATES_SUSPENDED) == 0 &&
                             velmora::ms_entry(seg.data(), MS_FILE_STATS, 0) == 0 && warned.empty();
      _exit(rc != 0 ? 91 : unchanged ? 0 : 92);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The administrator changes them.
    EXPECT_EQ(assign(43, {1}), 0);
    EXPECT_EQ(assign(3002, {55}), 0);
    EXPECT_EQ(velmora::ms_word(seg.data(), MS_UPDATES_SUSPENDED), 1u);
    // Code 3002 goes to entry 1 of the statistics, as the codes count from 3001 and the entries
    // from 0.
    EXPECT_EQ(velmora::ms_entry(seg.data(), MS_FILE_STATS, 1), 55u);
  } else {
    EXPECT_EQ(run_codes(), 0);
    EXPECT_EQ(velmora::ms_word(seg.data(), MS_UPDATES_SUSPENDED), 0u);
    EXPECT_EQ(velmora::ms_entry(seg.data(), MS_FILE_STATS, 0), 0u);
  }
  DBshmseg = saved;
}

TEST_F(Intrinsics, AssignNineThousandSixKeepsLoginFromRunning) {
  EXPECT_EQ(assign(9006, {1}), 0);
  EXPECT_EQ(KQnologin, 1);
  EXPECT_EQ(assign(9006, {0}), 0);
  EXPECT_EQ(KQnologin, 0);
}

TEST_F(Intrinsics, SmallQueries) {
  const int nls = NLSon;
  // The checks run with NLS off, and the setting found is put back afterwards.
  NLSon = 0;
  check({
      {"DESCRINFO(1, an integer)", OP_DESCRINFO, false, {I(1), I(5)}, I(1)},
      {"DESCRINFO(1, a string)", OP_DESCRINFO, false, {I(1), S("a")}, I(3)},
      {"DESCRINFO(1, an unassigned value)", OP_DESCRINFO, false, {I(1), Unassigned()}, I(0)},
      {"DESCRINFO(1, the SQL null)", OP_DESCRINFO, false, {I(1), Null()}, I(9)},
      {"DESCRINFO(2, a REUSE copy)", OP_DESCRINFO, false, {I(2), Reuse("a")}, I(1)},
      {"DESCRINFO(2, a plain value)", OP_DESCRINFO, false, {I(2), S("a")}, I(-1)},
      {"DESCRINFO(3, x)", OP_DESCRINFO, false, {I(3), S("a")}, I(-1)},
      {"GETSQLNULL()", OP_GETSQLNULL, false, {}, I(SQLNUL[0])},
  });
  NLSon = nls;
}

// An element that DIM made and nothing assigned is 5, the matrix itself 4.
TEST_F(Intrinsics, DescrinfoOfMatrixElements) {
  reset_machine();
  Asm a;
  auto fresh = a.arg(), whole = a.arg();
  auto m = a.temp();
  auto one = a.const_int(1), two = a.const_int(2);
  a.op(OP_DIM, {Asm::in(m), Asm::in(two), Asm::in(one)});
  // Leaves a reference to element (1, 1) in raw slot 0, where the next instruction reads it.
  // Nothing may come between the two that uses that slot, and nothing assigns the element, which
  // is why it answers 5.
  a.op(OP_MATRIX_LOAD, {Asm::in(m), Asm::in(one), Asm::in(one)});
  a.op(OP_DESCRINFO, {Asm::in(one), Asm::in(Asm::raw_slot(0)), Asm::in(fresh)});
  a.op(OP_DESCRINFO, {Asm::in(one), Asm::in(m), Asm::in(whole)});
  a.op(OP_RETURN);
  vdesc r[2] = {};
  ASSERT_EQ(run_program("DESCR", a, {&r[0], &r[1]}), 0);
  const int32_t expected[2] = {5, 4};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(r[k].type, VD_INTEGER) << k;
    EXPECT_EQ(r[k].w0.ival, expected[k]) << k;
  }
}

TEST_F(Intrinsics, KqutfNeedsNls) {
  const int nls = NLSon;
  for (int on : {0, 1}) {
    NLSon = on;
    reset_machine();
    Asm a;
    a.op(OP_KQUTF);
    a.op(OP_RETURN);
    // The same program ends in fatal error 47003 with NLS off and runs through with it on.
    EXPECT_EQ(run_program("KQUTF", a, {}), on ? 0 : 47003);
  }
  NLSon = nls;
}

TEST_F(Intrinsics, EuroSettings) {
  const int saved_on = euroOn, saved_term = termEuroOn;
  const unsigned char saved_system = systemEuro, saved_terminal = terminalEuro;
  struct Step {
    const char *what;
    uint16_t op;
    std::vector<Val> in;
    int32_t result;
    int32_t status;
  };
  // Plays steps in order against the global settings, so what a step changes is still there for
  // the next one.
  auto play = [&](const std::vector<Step> &steps) {
    for (const Step &s : steps) {
      // A marker that is neither 0 nor -1, so either of them afterwards was set by the operation.
      STATUS = 99;
      // An operation here takes one value or none, so the first element is enough.
      const Outcome o = s.in.empty() ? run1(s.op, false, {}) : run1(s.op, false, {s.in[0]});
      EXPECT_EQ(o.fatal, 0) << s.what;
      EXPECT_TRUE(same(I(s.result), o.result)) << s.what << ": " << show(o.result);
      EXPECT_EQ(STATUS, s.status) << s.what;
    }
  };
  // With euro handling off, every getter and setter fails.
  euroOn = termEuroOn = 0;
  play({
      {"GETSYSTEMEURO", OP_GETSYSTEMEURO, {}, 0, -1},
      {"GETTERMEURO", OP_GETTERMEURO, {}, 0, -1},
      {"SETCONVERTTERMEURO 1", OP_SETCONVERTTERMEURO, {S("1")}, 0, -1},
      {"SETSYSTEMEURO 164", OP_SETSYSTEMEURO, {S("164")}, 0, -1},
      {"SETTERMEURO 164", OP_SETTERMEURO, {S("164")}, 0, -1},
      {"GETCONVERTTERMEURO", OP_GETCONVERTTERMEURO, {}, 0, 0},
  });
  // A failure also leaves -1 in this variable, stored as a double and not as an integer.
  EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].type, VD_DOUBLE);
  EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].w0.dval, -1.0);
  euroOn = termEuroOn = 1;
  // 0xA4 is 164 and 0xD5 is 213, the numbers the getters are expected to give further down.
  systemEuro = 0xA4;
  terminalEuro = 0xD5;
  // Decimal 469 is 0x1D5, so its low byte D5 gives 213. 384 is 0x180, whose low byte 80 is the SQL
  // null byte, so it is refused just like X80. Switching conversion off stops the terminal's
  // getter and setter but not the system's.
  play({
      {"SETSYSTEMEURO 469 keeps the low byte", OP_SETSYSTEMEURO, {S("469")}, 213, 0},
      {"SETSYSTEMEURO XA4", OP_SETSYSTEMEURO, {S("XA4")}, 164, 0},
      {"SETSYSTEMEURO X80 is the SQL null byte", OP_SETSYSTEMEURO, {S("X80")}, 0, -1},
      {"SETSYSTEMEURO 384", OP_SETSYSTEMEURO, {S("384")}, 0, -1},
      {"SETSYSTEMEURO of nothing", OP_SETSYSTEMEURO, {S("")}, 0, -1},
      {"GETSYSTEMEURO", OP_GETSYSTEMEURO, {}, 164, 0},
      {"GETTERMEURO", OP_GETTERMEURO, {}, 0xD5, 0},
      {"GETCONVERTTERMEURO", OP_GETCONVERTTERMEURO, {}, 1, 0},
      {"SETCONVERTTERMEURO 0", OP_SETCONVERTTERMEURO, {S("0")}, 0, 0},
      {"GETTERMEURO with conversion off", OP_GETTERMEURO, {}, 0, -1},
      {"GETSYSTEMEURO still answers", OP_GETSYSTEMEURO, {}, 164, 0},
      {"SETTERMEURO with conversion off", OP_SETTERMEURO, {S("200")}, 0, -1},
      {"SETCONVERTTERMEURO Y", OP_SETCONVERTTERMEURO, {S("Y")}, 0, -1},
      {"SETCONVERTTERMEURO 1", OP_SETCONVERTTERMEURO, {S("1")}, 1, 0},
      {"SETTERMEURO 200", OP_SETTERMEURO, {S("200")}, 200, 0},
  });
  // The value from the last accepted step: the refused ones after XA4 did not change it.
  EXPECT_EQ(systemEuro, 164);
  EXPECT_EQ(terminalEuro, 200);
  // An SQL null as argument is a fatal error, unlike the unusable texts above, which give 0 and
  // set STATUS to -1.
  EXPECT_EQ(run1(OP_SETSYSTEMEURO, false, {Null()}).fatal, 40022);
  // These settings are global, so the four saved values go back and later tests find them as they
  // were.
  euroOn = saved_on;
  termEuroOn = saved_term;
  systemEuro = saved_system;
  terminalEuro = saved_terminal;
  rel_var(&ATvar[AT_SYSTEM_RETURN_CODE]);
}
