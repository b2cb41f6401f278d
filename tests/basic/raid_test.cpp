// The debugger driven as a user drives it: assembled programs with symbols,
// a line table and a source file, run in a child process whose terminal
// input is a file of commands and whose output is read back. Also the
// instruction walk against the assembler's own instruction starts, the
// variable display, the call-stack text, the profiler's files, the call path
// and the end of a sentence popping what debugging left.
#include "machine_fixture.h"
#include "test_home.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../../basic/machine_internal.h"
#include "../../basic/raid/raid_internal.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/raid.h"
#include "velmora/session.h"

namespace velmora {
void msg_catalogue_forget();
}

using namespace velmora::test;
using A = ObjectAssembler;
namespace raid = velmora::basic::raid;

namespace {

std::string read_all(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// A source file of n lines "Ln ...".
std::string source_of(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += "L" + std::to_string(i) + " statement\n";
  return s;
}

// SUB(X): T = X (line 1); X = T (line 2); RETURN (line 3).
A sub_program(const std::string &dir) {
  A a;
  auto t = a.temp();
  auto x = a.arg();
  a.symbol("T", t);
  a.symbol("X", x);
  a.source_path = dir + "/SUB.txt";
  a.line();
  a.op(OP_MOVE, {A::in(x), A::in(t)});
  a.line();
  a.op(OP_MOVE, {A::in(t), A::in(x)});
  a.line();
  a.op(OP_RETURN);
  return a;
}

// MAIN, twelve lines: I = 0; a loop of five passes (FOR on line 2) that
// copies I to X (3), calls SUB(X) (4) and copies X to Y (5); after it
// Z = Y (7), lines 8 to 11 of NOPs (line 8 many) and RETURN (12).
A main_program(const std::string &dir) {
  A a;
  auto i = a.temp(), x = a.temp(), y = a.temp(), z = a.temp();
  a.symbol("I", i);
  a.symbol("X", x);
  a.symbol("Y", y);
  a.symbol("Z", z);
  a.source_path = dir + "/MAIN.txt";
  const uint32_t top = a.label(), end = a.label();
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(i)});
  a.line();
  a.place(top);
  a.op(OP_FORINCR, {A::in(i), A::in(a.const_int(5)), A::in(a.const_int(1)), A::target(end)});
  a.line();
  a.op(OP_MOVE, {A::in(i), A::in(x)});
  a.line();
  a.op(OP_CALL, {A::in(a.const_string("SUB")), A::word(1), A::in(x)});
  a.line();
  a.op(OP_MOVE, {A::in(x), A::in(y)});
  a.line();
  a.op(OP_JUMP, {A::target(top)});
  a.line();
  a.place(end);
  a.op(OP_MOVE, {A::in(y), A::in(z)});
  for (int l = 8; l <= 11; ++l) {
    a.line();
    for (int k = 0; k < (l == 8 ? 70 : 1); ++k)
      a.op(OP_NOP);
  }
  a.line();
  a.op(OP_RETURN);
  return a;
}

class RaidTest : public MachineTest {
protected:
  std::string out_path() const { return dir.str() + "/screen"; }

  void write_programs() {
    put("MAIN", main_program(dir.str()).build());
    put("SUB", sub_program(dir.str()).build());
    write_text(dir.str() + "/MAIN.txt", source_of(12));
    write_text(dir.str() + "/SUB.txt", source_of(3));
  }

  // Runs body in a child whose terminal input is commands and whose
  // standard output is read back; the child has a home of its own with
  // the message catalogue. The child's result: body's.
  struct Session {
    int code = -1;
    std::string screen;
  };
  Session session(const std::string &commands, const std::function<int()> &body) {
    const std::string in = dir.str() + "/commands";
    write_text(in, commands);
    Session s;
    s.code = run_in_child([&] {
      TestHome home;
      std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                            home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
      velmora::msg_catalogue_forget();
      const int i = open(in.c_str(), O_RDONLY), o = open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      close(i);
      close(o);
      const int rc = body();
      std::fflush(stdout);
      velmora::msg_catalogue_forget();
      return rc;
    });
    s.screen = read_all(out_path());
    return s;
  }

  // Loads a program by name and runs it as the RAID verb does: in a
  // debugging environment that stops at its first line. Prints whether the
  // program's code is as its object file holds it afterwards.
  int debug_run(const std::string &name) {
    progdesc *p = nullptr;
    const int rc = run([&] {
      int kind = 0;
      ASSERT_EQ(loadsub(static_cast<int>(name.size()), name.c_str(), dir.str().c_str(), &p, &kind), 0);
      RAIDpush_env();
      RAIDenv->mode = raid::kVerbMode;
      velmora::execute(p, 0, nullptr, nullptr, 0);
    });
    while (RAIDenv)
      RAIDpop_env();
    const std::string obj = read_all(dir.str() + "/" + name);
    const bool clean = p && obj.compare(OBJ_HEADER_SIZE, p->header.codesize,
                                        std::string(reinterpret_cast<const char *>(p->code), p->header.codesize)) == 0;
    std::printf("code %s\n", clean ? "clean" : "changed");
    return rc;
  }
};

} // namespace

// Sessions over MAIN: each case's commands, then what the screen shows.
TEST_F(RaidTest, CommandSessionsStopStepAndShowAsAsked) {
  write_programs();
  std::string sixty_five;
  const std::vector<uint32_t> starts = main_program(dir.str()).instruction_offsets();
  for (size_t k = 1; k <= 65; ++k) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%XB\n", starts[k]);
    sixty_five += b;
  }
  struct Case {
    const char *what;
    std::string commands;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const Case cases[] = {
      {"5B then 3C stops at the third pass", "5B\n3C\nI/\nQ\n", {"MAIN:   5: L5", "Integer: 3"}, {}},
      {"S on a CALL line stops at the callee's first line", "4B\nC\nS\nQ\n", {"MAIN:   4: L4", "SUB:   1: L1"},
       {"MAIN:   5:"}},
      {"*S on a CALL line stops at the caller's next line", "4B\nC\n*S\nQ\n", {"MAIN:   5: L5"}, {"SUB:"}},
      {"a 65th breakpoint is refused", sixty_five + "Q\n", {"No room for another breakpoint"}, {}},
      {"an eighth watch is refused; the seventh still watches", "I;X;Y;Z;I;X;Y;ZM\nQ\n",
       {"No room for another watch", "Watched variable I changed", "Integer: 0"}, {}},
      {"Ix takes no argument", "Ix\nF\nA\nQ\n", {"This command takes no argument", "No such command"}, {}},
      {"W at line 11 shows lines 3 to 12", "11\nW\nQ\n", {"MAIN:   3: L3", "MAIN:  12: L12"}, {"MAIN:   2:"}},
      {"a variable changed and shown", "1B\nS\nI!7\nI/\nQ\n", {"Changing I", "String Tr: \"7\""}, {}},
      {"a source search wraps to the current line", "/L1 st\nQ\n", {"MAIN:   1: L1"}, {"Text not found"}},
  };
  for (const Case &c : cases) {
    const Session s = session(c.commands, [&] { return debug_run("MAIN") % 256; });
    EXPECT_EQ(s.code, KQMSG_ABORT_SENTENCE % 256) << c.what << "\n" << s.screen;
    EXPECT_NE(s.screen.find("code clean"), std::string::npos) << c.what << "\n" << s.screen;
    for (const std::string &t : c.shown)
      EXPECT_NE(s.screen.find(t), std::string::npos) << c.what << ": " << t << "\n" << s.screen;
    for (const std::string &t : c.not_shown)
      EXPECT_EQ(s.screen.find(t), std::string::npos) << c.what << ": " << t << "\n" << s.screen;
  }
}

TEST_F(RaidTest, ThreeContinuesPassTwoHitsOfTheBreakpoint) {
  write_programs();
  const Session s = session("5B\n3C\nQ\n", [&] { return debug_run("MAIN") % 256; });
  EXPECT_EQ(count_of(s.screen, "MAIN:   5:"), 1) << s.screen;
}

// RUN's debugging on error: a program failing on line 3 stops there.
TEST_F(RaidTest, DebuggingOnErrorStopsAtTheFailingLine) {
  A a;
  auto t = a.temp();
  a.symbol("T", t);
  a.source_path = dir.str() + "/ERR.txt";
  write_text(a.source_path, source_of(3));
  a.line();
  a.op(OP_NOP);
  a.line();
  a.op(OP_NOP);
  a.line();
  a.op(OP_AUTHORIZE, {A::in(t), A::in(t), A::in(t)}); // no handler: fatal 40000
  a.op(OP_RETURN);
  put("ERR", a.build());
  const Session s = session("T/\nQ\n", [&] {
    velmora::basic::g_debug_on_error = 1;
    return run([&] {
             progdesc *p = nullptr;
             int kind = 0;
             ASSERT_EQ(loadsub(3, "ERR", dir.str().c_str(), &p, &kind), 0);
             velmora::execute(p, 0, nullptr, nullptr, 0);
           }) %
           256;
  });
  EXPECT_EQ(s.code, KQMSG_ABORT_SENTENCE % 256) << s.screen;
  EXPECT_NE(s.screen.find("ERR:   3: L3"), std::string::npos) << s.screen;
  EXPECT_NE(s.screen.find("Unassigned"), std::string::npos) << s.screen;
}

// next_instr lands exactly on every instruction start the assembler
// recorded, the end of the code included, over a program holding one
// instruction of every opcode the run machine knows the operands of.
TEST_F(RaidTest, TheInstructionWalkLandsOnEveryInstructionStart) {
  A a;
  auto t = a.temp();
  const uint32_t here = a.label();
  a.place(here);
  for (unsigned op = 0; op < OPCODE_COUNT; ++op) {
    if (!velmora::basic::opcode_known(op)) continue;
    for (bool variant : {false, true}) {
      const velmora::basic::OperandShape s = velmora::basic::word_shape(static_cast<uint16_t>(2 * op + variant));
      std::vector<A::Operand> ops;
      uint32_t inputs = s.inputs;
      switch (s.lead) {
      case velmora::basic::KIND_COUNT:
        ops.push_back(A::word(2));
        inputs = 2;
        break;
      case velmora::basic::KIND_IMMEDIATE:
        ops.push_back(s.wide_immediate ? A::wide(7) : A::word(7));
        break;
      case velmora::basic::KIND_TARGET:
        ops.push_back(A::target(here));
        break;
      case velmora::basic::KIND_TWO_WORDS:
        ops.push_back(A::in(t));
        ops.push_back(A::word(1));
        inputs = inputs >= 2 ? inputs - 2 : 0;
        break;
      default:
        break;
      }
      if (2 * op + variant == velmora::basic::kStarttranVariantWord) ops.push_back(A::word(0));
      for (uint32_t k = 0; k < inputs + s.outputs; ++k)
        ops.push_back(A::in(t));
      switch (s.trailing) {
      case velmora::basic::KIND_COUNT:
        ops.insert(ops.end(), {A::word(2), A::in(t), A::in(t)});
        break;
      case velmora::basic::KIND_TARGET:
        ops.push_back(A::target(here));
        break;
      case velmora::basic::KIND_TARGET_LIST:
        ops.insert(ops.end(), {A::word(3), A::target(here), A::target(here), A::target(here)});
        break;
      case velmora::basic::KIND_ARGS:
      case velmora::basic::KIND_ARGS_EXTRA:
        ops.insert(ops.end(), {A::word(2), A::in(t), A::word(0), A::in(t), A::in(t), A::in(t)});
        if (s.trailing == velmora::basic::KIND_ARGS_EXTRA) ops.push_back(A::word(0));
        break;
      default:
        break;
      }
      a.op_with(static_cast<uint16_t>(op), ops, variant);
    }
  }
  put("ALL", a.build());
  ASSERT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(3, "ALL", dir.str().c_str(), &p, &kind), 0);
              const std::vector<uint32_t> starts = a.instruction_offsets();
              unsigned char *at = p->code;
              for (size_t k = 0; k + 1 < starts.size(); ++k) {
                ASSERT_EQ(static_cast<uint32_t>(at - p->code), starts[k])
                    << "after the opcode word " << (k ? velmora::load_le16(p->code + starts[k - 1]) : 0);
                at = raid::next_instr(at);
              }
              EXPECT_EQ(static_cast<uint32_t>(at - p->code), p->header.codesize);
            }),
            0);
}

// RAIDshow_var: one line for each type of value; with positions only that
// element of a string.
TEST_F(RaidTest, EachValueTypeShowsOneLine) {
  const Session s = session("", [] {
    static unsigned char text[] = {'a', 0xFE, 'b'};
    vdesc v[8] = {};
    v[1].type = VD_DOUBLE;
    v[1].w0.dval = 2.5;
    v[2].type = v[3].type = VD_STRING;
    v[2].w0.len = v[3].w0.len = 3;
    v[2].w1.data = v[3].w1.data = text;
    v[3].owns = 0;
    v[4].type = VD_INTEGER;
    v[4].w0.ival = 7;
    v[5].type = VD_MATRIX;
    v[5].w0.rows = 2;
    v[5].w1.cols = 3;
    v[6].type = VD_SQLNULL;
    v[7].type = VD_SOCKET;
    RAIDshow_var(&v[0], 0, 0, 0);
    RAIDshow_var(&v[1], 0, 0, 0);
    RAIDshow_var(&v[2], 2, 0, 0);
    RAIDshow_var(&v[4], 0, 0, 0);
    RAIDshow_var(&v[5], 0, 0, 0);
    RAIDshow_var(&v[6], 0, 0, 0);
    RAIDshow_var(&v[7], 0, 0, 0);
    return 0;
  });
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.screen,
            "Unassigned\nNumber: 2.5\nString tr: \"b\"\nInteger: 7\nArray (2, 3)\nSQL null\n"
            "A value the debugger cannot show\n");
}

namespace {

// SPIN(X): X = X + 1 after a loop of n passes (lines 1 and 2).
A spin_program(const std::string &dir, int n) {
  A a;
  auto k = a.temp();
  auto x = a.arg();
  a.symbol("K", k);
  a.symbol("X", x);
  a.source_path = dir + "/SPIN.txt";
  const uint32_t top = a.label(), end = a.label(), done = a.label();
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(k)});
  a.place(top);
  a.op(OP_FORINCR, {A::in(k), A::in(a.const_int(n)), A::in(a.const_int(1)), A::target(end)});
  a.op(OP_JUMP, {A::target(top)});
  a.line();
  a.place(end);
  a.op(OP_FORINCR, {A::in(x), A::in(a.const_int(1000000)), A::in(a.const_int(1)), A::target(done)});
  a.place(done);
  a.op(OP_RETURN);
  return a;
}

// PROF: three passes of CALL SPIN(X) and BYTETYPE, then STOP (4 lines).
A prof_program(const std::string &dir) {
  A a;
  auto i = a.temp(), t = a.temp(), x = a.temp();
  a.symbol("I", i);
  a.symbol("T", t);
  a.symbol("X", x);
  a.source_path = dir + "/PROF.txt";
  const uint32_t top = a.label(), end = a.label();
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(i)});
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(x)});
  a.line();
  a.place(top);
  a.op(OP_FORINCR, {A::in(i), A::in(a.const_int(3)), A::in(a.const_int(1)), A::target(end)});
  a.line();
  a.op(OP_CALL, {A::in(a.const_string("SPIN")), A::word(1), A::in(x)});
  a.op(OP_BYTETYPE, {A::in(a.const_string("a")), A::in(t)});
  a.op(OP_JUMP, {A::target(top)});
  a.line();
  a.place(end);
  a.op(OP_STOP);
  return a;
}

} // namespace

// The profile and the timings: written once at STOP; opcodes numbered above
// 429 are counted; a called program's time is kept out of its caller's;
// a file that cannot be created leaves no file and no message.
TEST_F(RaidTest, TheProfilerWritesItsFilesAtStop) {
  put("PROF", prof_program(dir.str()).build());
  put("SPIN", spin_program(dir.str(), 100000).build());
  write_text(dir.str() + "/PROF.txt", source_of(4));
  write_text(dir.str() + "/SPIN.txt", source_of(2));
  auto in_dir = [&] {
    if (chdir(dir.str().c_str()) != 0) return 99;
    return debug_run("PROF") % 256;
  };

  Session s = session("$\n", in_dir);
  EXPECT_EQ(s.code, 0) << s.screen;
  EXPECT_EQ(count_of(s.screen, "Profile written"), 1) << s.screen;
  const std::string profile = read_all(dir.str() + "/profile");
  EXPECT_NE(profile.find("bytetype 3\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("stop 1\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("call 3\n"), std::string::npos) << profile;

  s = session("#\n", in_dir);
  EXPECT_EQ(count_of(s.screen, "Timings written"), 1) << s.screen;
  const std::string timings = read_all(dir.str() + "/timings");
  std::smatch spin, prof;
  ASSERT_TRUE(std::regex_search(timings, spin, std::regex("\nSPIN +3 +([0-9.]+)\n"))) << timings;
  ASSERT_TRUE(std::regex_search(timings, prof, std::regex("\nPROF +1 +([0-9.]+)\n"))) << timings;
  EXPECT_GT(std::stod(spin[1]), std::stod(prof[1])) << timings;

  std::filesystem::remove(dir.str() + "/profile");
  std::filesystem::create_directory(dir.str() + "/profile");
  s = session("$\n", in_dir);
  EXPECT_EQ(s.screen.find("Profile written"), std::string::npos) << s.screen;
  EXPECT_TRUE(std::filesystem::is_directory(dir.str() + "/profile"));
}

// A breakpoint in a program of the shared catalogue segment: the program
// gets a private copy of its code, the segment's bytes stay as they were,
// and the caller goes on at the right place.
TEST_F(RaidTest, ABreakpointInASharedProgramLeavesTheSegmentUnchanged) {
  // SEG(X): X = X + 1, as a catalogue entry (a 40-byte prefix) in the segment.
  A seg = spin_program(dir.str(), 2);
  write_text(dir.str() + "/SPIN.txt", source_of(2));
  std::vector<unsigned char> bytes = seg.build();
  std::vector<unsigned char> entry(OBJ_CATDIR_PREFIX + bytes.size(), 0);
  std::memcpy(entry.data() + OBJ_CATDIR_PREFIX, bytes.data(), bytes.size());
  const std::string path = put("SEG", entry);
  std::string why;
  const auto image = velmora::basic::build_catalogue_segment({{path, bytes}}, &why);
  ASSERT_FALSE(image.empty()) << why;
  // MAIN: CALL SEG(X) (line 1), CALL SEG(X) (line 2), Y = X (line 3).
  A a;
  auto x = a.temp(), y = a.temp();
  a.symbol("X", x);
  a.symbol("Y", y);
  a.source_path = dir.str() + "/MAIN.txt";
  write_text(a.source_path, source_of(3));
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(x)});
  a.op(OP_CALL, {A::in(a.const_string("SEG")), A::word(1), A::in(x)});
  a.line();
  a.op(OP_CALL, {A::in(a.const_string("SEG")), A::word(1), A::in(x)});
  a.line();
  a.op(OP_MOVE, {A::in(x), A::in(y)});
  a.op(OP_RETURN);
  put("MAIN", a.build());
  for (const char *commands : {"2B\n3B\nC\nSEG:2B\nC\nC\n", "2B\n3B\nC\nS\nS\nC\n"}) {
    const Session s = session(std::string(commands) + "X/\nQ\n", [&] {
      void *map = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) return 98;
      std::memcpy(map, image.data(), image.size());
      if (mprotect(map, image.size(), PROT_READ) != 0) return 97;
      Cshmseg = static_cast<unsigned char *>(map);
      const int rc = debug_run("MAIN") % 256;
      std::printf("segment %s\n", std::memcmp(map, image.data(), image.size()) == 0 ? "unchanged" : "changed");
      return rc;
    });
    EXPECT_EQ(s.code, KQMSG_ABORT_SENTENCE % 256) << commands << s.screen;
    EXPECT_NE(s.screen.find("SEG:   2: L2"), std::string::npos) << commands << s.screen;
    EXPECT_NE(s.screen.find("MAIN:   3: L3"), std::string::npos) << commands << s.screen;
    EXPECT_NE(s.screen.find("segment unchanged"), std::string::npos) << commands << s.screen;
    EXPECT_NE(s.screen.find("Integer: 2"), std::string::npos) << commands << s.screen;
  }
}

// The call stack text of a running level and its caller, in both forms,
// taken by a NOP whose handler the test replaces for the run.
namespace {
std::string g_stack_text;
void stack_probe() {
  for (int form : {1, 2}) {
    STR t = callstack_text(velmora::basic::R.current, form);
    g_stack_text.append(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length));
    KQfree(t.data);
  }
}
} // namespace

TEST_F(RaidTest, TheCallStackTextNamesEachLevel) {
  A callee;
  callee.op(OP_MOVE, {A::in(callee.const_int(1)), A::in(callee.temp())});
  callee.op(OP_NOP);
  callee.op(OP_RETURN);
  A caller;
  caller.op(OP_CALL, {A::in(caller.const_string("CALLEE")), A::word(0)});
  caller.op(OP_RETURN);
  const std::string callee_path = put("CALLEE", callee.build());
  const std::string caller_path = put("CALLER", caller.build());
  g_stack_text.clear();
  const auto saved = velmora::basic::dispatch[2 * OP_NOP];
  velmora::basic::dispatch[2 * OP_NOP] = stack_probe;
  EXPECT_EQ(run([&] {
              progdesc *p = nullptr;
              int kind = 0;
              ASSERT_EQ(loadsub(6, "CALLER", dir.str().c_str(), &p, &kind), 0);
              velmora::execute(p, 0, nullptr, nullptr, 0);
            }),
            0);
  velmora::basic::dispatch[2 * OP_NOP] = saved;
  const std::string vm = "\xFD", fm = "\xFE";
  EXPECT_EQ(g_stack_text, "2 " + callee_path + " 0x6\n1 " + caller_path + " 0x6\n" + "2" + vm + callee_path + vm +
                              "0x6" + fm + "1" + vm + caller_path + vm + "0x6" + fm);
}

// A fault inside a running program: its report names the program's object
// path and the code address of the instruction.
namespace {
void fault_probe() {
  abnormal_termination(SIGSEGV);
}
} // namespace

TEST_F(RaidTest, AFaultReportNamesTheProgramAndCodeAddress) {
  A a;
  a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(a.temp())});
  a.op(OP_NOP);
  a.op(OP_RETURN);
  const std::string path = put("FAULTY", a.build());
  const std::string err = dir.str() + "/stderr";
  run_in_child([&] {
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    close(e);
    velmora::basic::dispatch[2 * OP_NOP] = fault_probe;
    run([&] {
      progdesc *p = nullptr;
      int kind = 0;
      ASSERT_EQ(loadsub(6, "FAULTY", dir.str().c_str(), &p, &kind), 0);
      velmora::execute(p, 0, nullptr, nullptr, 0);
    });
    return 0;
  });
  EXPECT_NE(read_all(err).find("Fault occurred in BASIC program " + path + " at address 6."), std::string::npos)
      << read_all(err);
}

// A program whose header says it cannot be debugged runs under the
// debugger without ever stopping; the RAID verb's run of a program without
// symbol data is abandoned (fatal 50001) instead of running undebugged.
TEST_F(RaidTest, ProgramsThatCannotBeDebuggedNeverStop) {
  for (bool no_debug_flag : {true, false}) {
    A a;
    auto t = a.temp();
    if (no_debug_flag) {
      a.symbol("T", t);
      a.line();
      a.flags = HDRF_NO_DEBUG;
    }
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(t)});
    a.op(OP_RETURN);
    put("PLAIN", a.build());
    const Session s = session("Q\n", [&] { return debug_run("PLAIN") % 256; });
    EXPECT_EQ(s.code, no_debug_flag ? 0 : KQMSG_ABORT_SENTENCE % 256) << no_debug_flag << s.screen;
    EXPECT_EQ(s.screen.find("::"), std::string::npos) << no_debug_flag << s.screen;
    EXPECT_NE(s.screen.find("code clean"), std::string::npos) << no_debug_flag << s.screen;
    reset_machine();
  }
}

// A line step over ITYPE (S and *S alike) runs the I-descriptor, which has
// no symbols, and stops at the next line when it returns.
TEST_F(RaidTest, StepsOverAnItypeStopAtTheNextLine) {
  A d;
  d.op(OP_MOVE, {A::in(d.const_int(7)), A::in(d.atvar(AT_ANS))});
  A a;
  auto r = a.temp();
  a.symbol("R", r);
  a.source_path = dir.str() + "/ITP.txt";
  write_text(a.source_path, source_of(3));
  a.line();
  a.op(OP_ITYPE, {A::in(a.const_string(d.build_itype())), A::in(r)});
  a.line();
  a.op(OP_NOP);
  a.line();
  a.op(OP_RETURN);
  put("ITP", a.build());
  for (const char *step : {"S\n", "*S\n"}) {
    const Session s = session(std::string(step) + "R/\nQ\n", [&] { return debug_run("ITP") % 256; });
    EXPECT_EQ(s.code, KQMSG_ABORT_SENTENCE % 256) << step << s.screen;
    EXPECT_NE(s.screen.find("ITP:   1: L1"), std::string::npos) << step << s.screen;
    EXPECT_NE(s.screen.find("ITP:   2: L2"), std::string::npos) << step << s.screen;
    EXPECT_NE(s.screen.find("Integer: 7"), std::string::npos) << step << s.screen;
    reset_machine();
  }
}

// The call path follows calls, returns and instances: a recursive call is
// a level of its own, a return takes its step away, a second call finds
// its program at the level it had; timing switched on starts every program
// down the path.
TEST_F(RaidTest, TheCallPathFollowsCallsReturnsAndInstances) {
  progdesc main_p, sub_p;
  vdesc temps[4] = {};
  RAIDpush_env();
  raid_env *e = RAIDenv;
  e->mode = raid::MODE_ACTIVE;
  struct Step {
    const char *what;
    progdesc *program;
    int instance;
    bool call, returned;
    bool changed;
    int level, path;
  };
  const Step steps[] = {
      {"the first program", &main_p, 0, false, false, true, 0, 1},
      {"the same program again", &main_p, 0, false, false, false, 0, 1},
      {"a call", &sub_p, 1, true, false, true, 1, 2},
      {"a recursive call", &sub_p, 2, true, false, true, 2, 3},
      {"its return", &sub_p, 1, false, true, true, 1, 2},
      {"the first call's return", &main_p, 0, false, true, true, 0, 1},
      {"a second call", &sub_p, 3, true, false, true, 1, 2},
  };
  for (const Step &s : steps) {
    if (s.call) raid::before_call();
    velmora::basic::R.current = s.program;
    Domain.temps = &temps[s.instance];
    EXPECT_EQ(raid::track_call_path(e, s.returned), s.changed) << s.what;
    EXPECT_EQ(e->current_level, s.level) << s.what;
    EXPECT_EQ(e->path_length, s.path) << s.what;
    EXPECT_EQ(e->level_programs[static_cast<size_t>(s.level)], s.program) << s.what;
  }
  EXPECT_EQ(e->level_count, 3);
  main_p.time = sub_p.time = 1;
  raid::timing_start(&sub_p);
  EXPECT_LE(main_p.time, 0);
  EXPECT_EQ(main_p.time, sub_p.time);
  RAIDpop_env();
  velmora::basic::R.current = nullptr;
  Domain.temps = nullptr;
}

// The end of a sentence at the command level pops every debugging
// environment a sentence left (a program run as a verb stopped by DEBUG).
TEST_F(RaidTest, TheCommandLevelEndPopsEveryEnvironment) {
  RAIDpush_env();
  RAIDpush_env();
  unload_command_level();
  EXPECT_EQ(RAIDenv, nullptr);
  EXPECT_EQ(RAID_FLG, 0);
}
