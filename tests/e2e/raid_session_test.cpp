// The RAID verb through kqsh: the debugger's commands are the script's next
// lines. A run stops at the program's first line, at a breakpoint after a
// counted continue, shows a variable, steps, and runs to the end once the
// breakpoints are deleted; a second run is abandoned with Q and the
// session goes on; RUN of the same program afterwards never stops. A
// program compiled without debugging information is refused by RAID.
#include "object_assembler.h"
#include "velmora/object_code.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using A = velmora::test::ObjectAssembler;

namespace {

// DBG, six source lines: I = 0 (1); FOR I = 1 TO 3 (2); X = I (3); NEXT (4);
// Y = X (5); RETURN (6).
void write_program(const std::string &account) {
  const std::string objects = account + "/BP.O";
  std::filesystem::create_directories(objects);
  A a;
  auto i = a.temp(), x = a.temp(), y = a.temp();
  a.symbol("I", i);
  a.symbol("X", x);
  a.symbol("Y", y);
  a.source_path = account + "/DBG.txt";
  const uint32_t top = a.label(), end = a.label();
  a.line();
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(i)});
  a.line();
  a.place(top);
  a.op(OP_FORINCR, {A::in(i), A::in(a.const_int(3)), A::in(a.const_int(1)), A::target(end)});
  a.line();
  a.op(OP_MOVE, {A::in(i), A::in(x)});
  a.line();
  a.op(OP_JUMP, {A::target(top)});
  a.line();
  a.place(end);
  a.op(OP_MOVE, {A::in(x), A::in(y)});
  a.line();
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/DBG", a.build());
  velmora::test::write_text_file(a.source_path, "I = 0\nFOR I = 1 TO 3\nX = I\nNEXT I\nY = X\nRETURN\n");
}

// NODBG: compiled without debugging information (one line: RETURN).
void write_program_without_symbols(const std::string &account) {
  A a;
  a.flags = OBJF_NO_DEBUG;
  a.op(OP_RETURN);
  velmora::test::write_file(account + "/BP.O/NODBG", a.build());
}

} // namespace

TEST(RaidSession, TranscriptMatches) {
  velmora::test::expect_transcript("raid_session", [](velmora::test::TestHome &, const std::string &account) {
    write_program(account);
    write_program_without_symbols(account);
  });
}
