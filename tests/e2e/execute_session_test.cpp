// EXECUTE from programs run through kqsh: COMMONER keeps its unnamed COMMON
// across a full and a light EXECUTE (a subroutine sharing the block sees
// it, and a second run finds it again); ASKER's executed sentences ask for
// their in-line prompt again instead of using the session's answer, which
// comes back afterwards. Then what RUN and CATALOG say when a program
// file's object file is missing, is a folder without a VOC pointer, or
// cannot be made. The screen must match execute_session.expected.
#include "object_assembler.h"
#include "transcript.h"

#include <filesystem>
#include <string>

using velmora::test::ObjectAssembler;
using velmora::test::TestHome;
using A = ObjectAssembler;

namespace {

void write_programs(const std::string &objects) {
  std::filesystem::create_directories(objects);
  {
    // COMMONER: COMMON U; U += 5; EXECUTE "DISPLAY full"; EXECUTE (light)
    // "DISPLAY light"; PRINT "U is " : U; CALL SUB
    A a;
    a.unnamed_common(1);
    a.op(OP_ADD, {A::in(a.unnamed(0)), A::in(a.const_int(5)), A::in(a.unnamed(0))});
    a.op(OP_EXECUTE, {A::in(a.const_string("DISPLAY full"))});
    a.op(OP_EXECUTE, {A::in(a.const_string("DISPLAY light"))}, true);
    a.op(OP_PRINTCRLF, {A::word(2), A::in(a.const_string("U is ")), A::in(a.unnamed(0))});
    a.op(OP_CALL, {A::in(a.const_string("SUB")), A::word(0)});
    a.op(OP_RETURN);
    velmora::test::write_file(objects + "/COMMONER", a.build());
  }
  {
    // SUB: COMMON U; PRINT "SUB sees " : U
    A a;
    a.unnamed_common(1);
    a.op(OP_PRINTCRLF, {A::word(2), A::in(a.const_string("SUB sees ")), A::in(a.unnamed(0))});
    a.op(OP_RETURN);
    velmora::test::write_file(objects + "/SUB", a.build());
  }
  {
    // ASKER: EXECUTE "DISPLAY first <<Name>>"; EXECUTE "DISPLAY second <<Name>>"
    A a;
    a.op(OP_EXECUTE, {A::in(a.const_string("DISPLAY first <<Name>>"))});
    a.op(OP_EXECUTE, {A::in(a.const_string("DISPLAY second <<Name>>"))});
    a.op(OP_RETURN);
    velmora::test::write_file(objects + "/ASKER", a.build());
  }
}

} // namespace

TEST(ExecuteSession, TranscriptMatches) {
  velmora::test::expect_transcript("execute_session", [](TestHome &home, const std::string &account) {
    write_programs(account + "/BP.O");
    const std::string build = VELMORA_BUILD_DIR;
    std::filesystem::create_symlink(build + "/tools/create.file", home.home() + "/bin/create.file");
    std::filesystem::create_symlink(build + "/tools/kqcatalog", home.home() + "/bin/kqcatalog");
  });
}
