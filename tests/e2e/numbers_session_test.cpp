// Numbers through kqsh: RUN of a program that adds, multiplies and compares
// integers, doubles and text, divides by zero and shows each result with
// DISPLAY (the sentence built by the vector concatenation and run by
// PERFORM). The division by zero warns with the program's name and line
// and goes on with 0; the session goes on after the program.
#include "object_assembler.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>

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

constexpr uint16_t kAdd = 2, kDiv = 45, kEq = 55, kLt = 110, kMul = 129, kPerform = 148, kReturn = 174,
                   kVecCat = 227, kRem = 420;

void write_text(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// NUMBERS: one source line per result: compute it, then DISPLAY its label
// and value.
void write_numbers(const std::string &objects) {
  std::filesystem::create_directories(objects);
  A a;
  auto r = a.temp(), t = a.temp(), sentence = a.temp();
  auto line = [&](const std::string &label, uint16_t op, A::Slot x, A::Slot y) {
    a.line();
    a.op(op, {A::in(x), A::in(y), A::in(r)});
    a.op(kVecCat, {A::in(a.const_string("DISPLAY " + label + " = ")), A::in(r), A::in(sentence)});
    a.op(kPerform, {A::in(sentence)});
  };
  line("2 + 3", kAdd, a.const_int(2), a.const_int(3));
  line("2147483647 + 1", kAdd, a.const_int(2147483647), a.const_int(1));
  line("6 x 7", kMul, a.const_int(6), a.const_int(7));
  line("-3 x 2.5", kMul, a.const_int(-3), a.const_double(2.5));
  line("10 LT 9 as numbers", kLt, a.const_string("10"), a.const_string("9"));
  line("10A LT 9 as text", kLt, a.const_string("10A"), a.const_string("9"));
  a.line();
  a.op(kAdd, {A::in(a.const_double(0.1)), A::in(a.const_double(0.2)), A::in(t)});
  line("0.1 + 0.2 EQ 0.3", kEq, t, a.const_double(0.3));
  line("7 / 0", kDiv, a.const_int(7), a.const_int(0));
  line("7 REM 0", kRem, a.const_int(7), a.const_int(0));
  a.line();
  a.op(kReturn);
  velmora::test::write_file(objects + "/NUMBERS", a.build());
}

} // namespace

TEST(NumbersSession, TranscriptMatches) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  const std::string records = io.str() + "/records", out = io.str() + "/out";
  write_text(records, TempDir::read(kSource + "/command/voc_template.tsv") +
                          TempDir::read(kSource + "/tests/e2e/numbers_session.records"));
  ASSERT_EQ(run_program(kBuild + "/hosts/kqmkvoc", account.str() + "/VOC", account.str(), records, out), 0)
      << TempDir::read(out);
  write_numbers(account.str() + "/BP.O");
  ASSERT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/numbers_session.script", out),
            0)
      << TempDir::read(out);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/numbers_session.expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}
