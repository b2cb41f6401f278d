// RUN through kqsh: programs assembled into the object directory "BP.O" of
// an account run from a script of sentences. One program hands a sentence
// back with CHAIN, one fails on its third source line (the message names
// the line), one loops until the break key stops it; the session goes on.
#include "object_assembler.h"
#include "program_run.h"
#include "transcript.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

using velmora::test::ObjectAssembler;
using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;
using A = ObjectAssembler;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// The programs of the session's BP.O.
void write_programs(const std::string &objects) {
  std::filesystem::create_directories(objects);
  {
    // HELLO: hands "SH echo hello from BASIC" back to the shell.
    A a;
    a.op(OP_CHAIN, {A::in(a.const_string("SH echo hello from BASIC"))});
    velmora::test::write_file(objects + "/HELLO", a.build());
  }
  {
    // FAIL: line 1 and 2 move values, line 3 calls a program that is not
    // there.
    A a;
    auto x = a.temp();
    a.line();
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(x)});
    a.line();
    a.op(OP_MOVE, {A::in(a.const_int(2)), A::in(x)});
    a.line();
    a.op(OP_CALL, {A::in(a.const_string("NOSUCH")), A::word(0)});
    a.line();
    a.op(OP_RETURN);
    velmora::test::write_file(objects + "/FAIL", a.build());
  }
  {
    // LOOP: goes round forever.
    A a;
    const uint32_t top = a.label();
    a.place(top);
    a.op(OP_JUMP, {A::target(top)});
    velmora::test::write_file(objects + "/LOOP", a.build());
  }
}

} // namespace

TEST(RunSession, TranscriptMatches) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  const std::string out = io.str() + "/out";
  ASSERT_NO_FATAL_FAILURE(velmora::test::make_demo_account(account.str(), "run_session"));
  write_programs(account.str() + "/BP.O");
  // The endless LOOP is interrupted. Without a terminal the interrupt key
  // takes the quit choice: the session ends there, leaving nothing shared.
  ASSERT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/run_session.script",
                        out, ">RUN LOOP\n"),
            0)
      << TempDir::read(out);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/run_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}

// Programs run from PROCs: PREAD shows the PROC's input buffer as PROCREAD
// gives it (fields between blanks, an empty one as "\\") and writes it
// back with a field of its own; CHAINER hands the name of another PROC
// back, and the PROC that ran it goes on as that PROC.
TEST(ProcProgramSession, TranscriptMatches) {
  velmora::test::expect_transcript("proc_program_session", [](TestHome &, const std::string &account) {
    const std::string objects = account + "/BP.O";
    std::filesystem::create_directories(objects);
    {
      A a;
      auto buffer = a.temp();
      a.op(OP_PROCREAD, {A::in(buffer)});
      a.op(OP_PRINTCRLF, {A::word(3), A::in(a.const_string("[")), A::in(buffer), A::in(a.const_string("]"))});
      a.op(OP_PROCWRITE, {A::in(a.const_string("x \\ y"))});
      a.op(OP_RETURN);
      velmora::test::write_file(objects + "/PREAD", a.build());
    }
    {
      A a;
      a.op(OP_CHAIN, {A::in(a.const_string("NEXTP"))});
      velmora::test::write_file(objects + "/CHAINER", a.build());
    }
  });
}
