// Dynamic arrays through kqsh: RUN of a program that builds an array of
// fields with INSERT, LOCATEs a present and a missing value in it (the
// missing one's position is where ascending order would put it), walks it
// with REMOVE and shows its SUM, each result with DISPLAY.
#include "object_assembler.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using A = velmora::test::ObjectAssembler;

namespace {

// ARRAYS: INSERT 30 at the end, 10 before field 1 and 20 before field 2;
// LOCATE 20 and 25; three REMOVEs; SUM.
void write_arrays(const std::string &objects) {
  std::filesystem::create_directories(objects);
  A a;
  auto arr = a.temp(), r = a.temp(), code = a.temp(), sentence = a.temp();
  auto show = [&](const std::string &label, A::Slot value) {
    a.op(OP_VEC_CAT, {A::in(a.const_string("DISPLAY " + label)), A::in(value), A::in(sentence)});
    a.op(OP_PERFORM, {A::in(sentence)});
  };
  auto insert = [&](A::Slot from, int field, const char *element) {
    a.line();
    a.op(OP_DYN_INSERT, {A::in(from), A::in(a.const_int(field)), A::in(a.const_int(0)), A::in(a.const_int(0)),
                         A::in(a.const_string(element)), A::in(arr)});
  };
  insert(a.const_string(""), -1, "30");
  insert(arr, 1, "10");
  insert(arr, 2, "20");
  a.op(OP_DCOUNT, {A::in(arr), A::in(a.const_string("\xFE")), A::in(r)});
  show("fields: ", r);
  for (const char *x : {"20", "25"}) {
    a.line();
    a.op(OP_LOCATE, {A::in(a.const_string(x)), A::in(arr), A::in(a.const_int(1)), A::in(a.const_int(0)),
                     A::in(a.const_int(0)), A::in(a.const_string("AR")), A::in(r)});
    show(std::string("LOCATE ") + x + " position ", r);
  }
  for (int i = 0; i < 3; ++i) {
    a.line();
    a.op(OP_REMOVE, {A::in(arr), A::in(code), A::in(r)});
    show("REMOVE ", r);
    show("delimiter code ", code);
  }
  a.line();
  a.op(OP_SUM, {A::in(arr), A::in(r)});
  show("SUM ", r);
  a.line();
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/ARRAYS", a.build());
}

} // namespace

TEST(DynArraySession, TranscriptMatches) {
  velmora::test::expect_transcript("dyn_array_session", [](velmora::test::TestHome &, const std::string &account) {
    write_arrays(account + "/BP.O");
  });
}
