// Numbers through kqsh: RUN of a program that adds, multiplies and compares
// integers, doubles and text, divides by zero and shows each result with
// DISPLAY (the sentence built by the vector concatenation and run by
// PERFORM). The division by zero warns with the program's name and line
// and goes on with 0; the session goes on after the program.
#include "object_assembler.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using A = velmora::test::ObjectAssembler;

namespace {


// NUMBERS: one source line per result: compute it, then DISPLAY its label
// and value.
void write_numbers(const std::string &objects) {
  std::filesystem::create_directories(objects);
  A a;
  auto r = a.temp(), t = a.temp(), sentence = a.temp();
  auto line = [&](const std::string &label, uint16_t op, A::Slot x, A::Slot y) {
    a.line();
    a.op(op, {A::in(x), A::in(y), A::in(r)});
    a.op(OP_VEC_CAT, {A::in(a.const_string("DISPLAY " + label + " = ")), A::in(r), A::in(sentence)});
    a.op(OP_PERFORM, {A::in(sentence)});
  };
  line("2 + 3", OP_ADD, a.const_int(2), a.const_int(3));
  line("2147483647 + 1", OP_ADD, a.const_int(2147483647), a.const_int(1));
  line("6 x 7", OP_MUL, a.const_int(6), a.const_int(7));
  line("-3 x 2.5", OP_MUL, a.const_int(-3), a.const_double(2.5));
  line("10 LT 9 as numbers", OP_LT, a.const_string("10"), a.const_string("9"));
  line("10A LT 9 as text", OP_LT, a.const_string("10A"), a.const_string("9"));
  a.line();
  a.op(OP_ADD, {A::in(a.const_double(0.1)), A::in(a.const_double(0.2)), A::in(t)});
  line("0.1 + 0.2 EQ 0.3", OP_EQ, t, a.const_double(0.3));
  line("7 / 0", OP_DIV, a.const_int(7), a.const_int(0));
  line("7 REM 0", OP_REM, a.const_int(7), a.const_int(0));
  a.line();
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/NUMBERS", a.build());
}

} // namespace

TEST(NumbersSession, TranscriptMatches) {
  velmora::test::expect_transcript("numbers_session", [](velmora::test::TestHome &, const std::string &account) {
    write_numbers(account + "/BP.O");
  });
}
