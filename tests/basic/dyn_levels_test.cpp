// Mark levels and REUSE as one-instruction programs.
#include "string_program.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;
using namespace velmora::test::strfn;

namespace {

// Runs mark-shifting and REUSE instructions one at a time and compares the bytes they leave. The
// level checks go through the fixture's op, which hands back the result as shown text. The REUSE
// check assembles its own program, because it also needs the flag of the result descriptor, which
// shown text doesn't reveal.
constexpr uint16_t kLower = 109, kRaise = 161, kReuse = 176;

class DynLevels : public StringProgramTest {};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

} // namespace

TEST_F(DynLevels, RaiseAndLowerInBothWords) {
  const std::string a = "a" + bytes({0xFD}) + "b" + bytes({0xFE}) + "c";
  const std::string raised = "a" + bytes({0xFE}) + "b" + bytes({0xFF}) + "c";
  EXPECT_EQ(op(kRaise, false, {a}), raised);
  EXPECT_EQ(op(kLower, false, {raised}), a);
  EXPECT_EQ(op(kRaise, false, {bytes({0xF8, 0xFA, 0xFF})}), bytes({0xF9, 0xFB, 0xFF}));
  EXPECT_EQ(op(kLower, false, {bytes({0xF8, 0xF9, 0xFC})}), bytes({0xF8, 0xF8, 0xFB}));
  // The variant word moves only bytes from 0xFB up: 0xFA stays as it is here, while the plain word
  // above turns it into 0xFB.
  EXPECT_EQ(op(kRaise, true, {bytes({0xF8, 0xFA, 0xFB, 0xFE})}), bytes({0xF8, 0xFA, 0xFC, 0xFF}));
  EXPECT_EQ(op(kLower, true, {bytes({0xF9, 0xFB, 0xFC, 0xFF})}), bytes({0xF9, 0xFB, 0xFB, 0xFE}));
  EXPECT_EQ(op(kRaise, false, {Val::null()}), "<null>");
  EXPECT_EQ(op(kLower, false, {12}), "12");
  EXPECT_EQ(fatal_, 0);
}

TEST_F(DynLevels, ReuseCopiesWithTheFlagSet) {
  ObjectAssembler a;
  const auto in = a.arg(), out = a.arg();
  a.op(kReuse, {ObjectAssembler::in(in), ObjectAssembler::in(out)});
  a.op(174);
  for (const Val &v : {Val("1" + bytes({0xFD}) + "2"), Val::null()}) {
    vdesc values[2] = {};
    put_value(values[0], v);
    ASSERT_EQ(run_program("REUSE", a, {&values[0], &values[1]}), 0);
    // REUSE turns a null input into a string of the single byte 0x80, so the expected text is that
    // byte and not "<null>".
    EXPECT_EQ(show(values[1]), v.kind == Val::Null ? bytes({0x80}) : v.text);
    EXPECT_NE(values[1].flag, 0);
    rel_var(&values[0]);
    rel_var(&values[1]);
    reset_machine();
  }
}
