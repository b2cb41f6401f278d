// The location prefix of messages raised by a running program: the source
// line from the object's line table, or the code offset when the failing
// instruction lies before line 1 or the object has no line table.
#include "machine_fixture.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

// Lines: the code before line 1 moves a value; line 1 and line 2 follow.
// The refused word (fatal 40000) is placed at the position asked for.
A program(int fail_at, bool with_lines) {
  A a;
  auto x = a.temp();
  auto k = a.const_int(1);
  auto step = [&](int at) {
    if (fail_at == at) a.raw_word(OPWORD(OP_TRAP));
  };
  step(0);
  a.op(OP_MOVE, {A::in(k), A::in(x)});
  if (with_lines) a.line();
  step(1);
  a.op(OP_MOVE, {A::in(k), A::in(x)});
  if (with_lines) a.line();
  step(2);
  a.op(OP_MOVE, {A::in(k), A::in(x)});
  step(3);
  a.op(OP_RETURN);
  return a;
}

} // namespace

TEST_F(MachineTest, MessagesOfARunningProgramNameItsLineOrCodeOffset) {
  struct Case {
    int fail_at;
    bool lines;
    std::string shown;
  } cases[] = {
      {0, true, "Code offset 0"}, // before line 1
      {1, true, "Line 1"},        // first instruction of line 1
      {2, true, "Line 2"},        // first instruction of line 2
      {3, true, "Line 2"},        // inside line 2
      {2, false, "Code offset 12"},
  };
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
  for (const Case &c : cases) {
    put("WHERE", program(c.fail_at, c.lines).build());
    const std::string out = dir.str() + "/out";
    const int rc = run_in_child([&] {
      if (!std::freopen(out.c_str(), "w", stdout)) return 90;
      // A level whose messages go to the default printer.
      const int fatal = velmora::catch_fatal(LAYER_COMMAND, [&] {
        progdesc *p = nullptr;
        int kind = 0;
        if (loadsub(5, "WHERE", dir.str().c_str(), &p, &kind) == 0)
          velmora::execute(p, 0, nullptr, nullptr, 0);
      });
      std::fflush(stdout);
      return fatal == KQMSG_OPCODE_REFUSED ? 0 : 91;
    });
    EXPECT_EQ(rc, 0) << c.fail_at;
    const std::string text = TempDir::read(out);
    EXPECT_NE(text.find("Program \"WHERE\"\n" + c.shown + "\n"), std::string::npos)
        << c.fail_at << " " << c.lines << ": " << text;
  }
}

// A line-table count that no file could hold (the header's word is the
// object's own) is no line table: the message names the code offset, and
// nothing the size of that count is allocated. Outside the sanitizers the
// child runs with little address space to spare, so such an allocation
// would end it.
TEST_F(MachineTest, ALineTableLargerThanTheObjectIsNoLineTable) {
  constexpr size_t kNlinesAt = 40;
  constexpr uint32_t kHugeCount = 0x2BA00000; // 1.46 GB of entries
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
  std::vector<unsigned char> bytes = program(2, true).build();
  for (size_t i = 0; i < 4; ++i)
    bytes[kNlinesAt + i] = static_cast<unsigned char>(kHugeCount >> (8 * i));
  put("WHERE", bytes);
  const std::string out = dir.str() + "/out";
  const int rc = run_in_child([&] {
    if (!std::freopen(out.c_str(), "w", stdout)) return 90;
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 92;
#endif
    const int fatal = velmora::catch_fatal(LAYER_COMMAND, [&] {
      progdesc *p = nullptr;
      int kind = 0;
      if (loadsub(5, "WHERE", dir.str().c_str(), &p, &kind) == 0) velmora::execute(p, 0, nullptr, nullptr, 0);
    });
    std::fflush(stdout);
    return fatal == KQMSG_OPCODE_REFUSED ? 0 : 91;
  });
  EXPECT_EQ(rc, 0);
  const std::string text = TempDir::read(out);
  EXPECT_NE(text.find("Program \"WHERE\"\nCode offset 12\n"), std::string::npos) << text;
}
