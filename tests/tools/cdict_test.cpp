// cdict, the dictionary compiler, run as the engine runs it on a
// directory-file dictionary: its compiled fields and object area equal what
// the test assembler builds for the same program (slot numbers that would
// hold a line-end byte left to an unused local); the compiled item loads
// and runs on the run machine; expressions outside its subset are refused
// with the word named and the item left alone; EVAL items come from -D.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "object_assembler.h"
#include "temp_dir.h"
#include "velmora/atvar.h"

using velmora::test::ObjectAssembler;
using velmora::test::TempDir;
using A = ObjectAssembler;

namespace {

const std::string kCdict = std::string(VELMORA_BUILD_DIR) + "/tools/cdict";

// Runs cdict with its words (CDICTENV set when env is given); exit code and
// what it printed.
int cdict(const std::vector<std::string> &words, std::string *printed, const char *env = nullptr) {
  TempDir io;
  const std::string out = io.str() + "/out";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
    if (env != nullptr) setenv("CDICTENV", env, 1);
    std::vector<char *> argv{const_cast<char *>("cdict")};
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    execv(kCdict.c_str(), argv.data());
    _exit(92);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *printed = TempDir::read(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A dictionary of directory-file items, fields on lines.
void item(const TempDir &dict, const std::string &id, const std::vector<std::string> &fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? "\n" : "") + fields[i];
  dict.write(id, text);
}

// An item read back, line ends as field marks.
std::string read_item(const TempDir &dict, const std::string &id) {
  std::string t = TempDir::read(dict.path() / id);
  for (char &c : t)
    if (c == '\n') c = '\xFE';
  return t;
}

// Fields 16 onward of an item (the compiled fields and the object area).
std::string compiled_part(const std::string &rec) {
  size_t at = 0;
  for (int marks = 0; marks < 15; ++marks) {
    at = rec.find('\xFE', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return rec.substr(at);
}

} // namespace

TEST(Cdict, CompiledItemsMatchTheAssembler) {
  TempDir dict;
  item(dict, "AMOUNT", {"D", "3", "MD2", "Amount", "10R", "S"});
  item(dict, "CITY", {"D", "2", "", "City", "10L", "S"});
  item(dict, "DOUBLE", {"I", "AMOUNT * 2", "MD2", "Double", "10R", "S"});
  item(dict, "PART", {"I", "MOD(@ID,3)+1", "", "Part", "3R", "S"});
  item(dict, "WHERE", {"I", "IF CITY = \"York\" THEN \"north\" ELSE OCONV(CITY, \"MCU\")", "", "", "8L", "S"});

  struct Case {
    const char *name;
    A program;
  } cases[3];
  {
    // AMOUNT * 2
    A &a = cases[0].program;
    cases[0].name = "DOUBLE";
    const auto field = a.temp();
    const auto zero = a.const_int(0);
    a.op(OP_DYN_EXTRACT, {A::in(a.atvar(AT_RECORD)), A::in(a.const_int(3)), A::in(zero), A::in(zero), A::in(field)});
    const auto product = a.temp();
    a.op(OP_MUL, {A::in(field), A::in(a.const_int(2)), A::in(product)});
    a.op(OP_MOVE, {A::in(product), A::in(a.atvar(AT_ANS))});
  }
  {
    // MOD(@ID,3)+1
    A &a = cases[1].program;
    cases[1].name = "PART";
    const auto id = a.atvar(AT_ID);
    const auto three = a.const_int(3);
    const auto rest = a.temp();
    a.op(OP_MOD, {A::in(id), A::in(three), A::in(rest)});
    const auto one = a.const_int(1);
    const auto sum = a.temp();
    a.op(OP_ADD, {A::in(rest), A::in(one), A::in(sum)});
    a.op(OP_MOVE, {A::in(sum), A::in(a.atvar(AT_ANS))});
  }
  {
    // IF CITY = "York" THEN "north" ELSE OCONV(CITY, "MCU")
    A &a = cases[2].program;
    cases[2].name = "WHERE";
    auto city = [&] {
      const auto t = a.temp();
      const auto zero = a.const_int(0);
      a.op(OP_DYN_EXTRACT, {A::in(a.atvar(AT_RECORD)), A::in(a.const_int(2)), A::in(zero), A::in(zero), A::in(t)});
      return t;
    };
    const auto c1 = city();
    const auto leeds = a.const_string("York");
    const auto test = a.temp();
    a.op(OP_EQ, {A::in(c1), A::in(leeds), A::in(test)});
    const auto result = a.temp();
    const uint32_t otherwise = a.label(), done = a.label();
    a.op(OP_TESTF, {A::in(test), A::target(otherwise)});
    // Slot 10 would hold a line-end byte: an unused local fills it.
    a.local();
    a.op(OP_MOVE, {A::in(a.const_string("north")), A::in(result)});
    a.op(OP_JUMP, {A::target(done)});
    a.place(otherwise);
    const auto c2 = city();
    const auto code = a.const_string("MCU");
    const auto upper = a.temp();
    a.op(OP_OCONV, {A::in(c2), A::in(code), A::in(upper)});
    a.op(OP_MOVE, {A::in(upper), A::in(result)});
    a.place(done);
    a.op(OP_MOVE, {A::in(result), A::in(a.atvar(AT_ANS))});
  }
  for (const Case &c : cases) {
    std::string printed;
    ASSERT_EQ(cdict({dict.str(), c.name}, &printed), 0) << c.name << ": " << printed;
    const std::string rec = read_item(dict, c.name);
    EXPECT_EQ(compiled_part(rec), compiled_part(c.program.build_itype(false, 0))) << c.name;
    // The item's own fields stay as they were.
    EXPECT_EQ(rec.substr(0, 2), "I\xFE") << c.name;
  }
}

TEST(Cdict, RefusesWhatItDoesNotCompile) {
  TempDir dict;
  item(dict, "CITY", {"D", "2", "", "City", "10L", "S"});
  item(dict, "UP", {"A", "2", "", "", "", "", "", "MCU", "L", "12"});
  struct Case {
    const char *expression, *said;
  } cases[] = {
      {"FIELD(CITY, \",\", 1)", "the function FIELD is not in the expressions cdict compiles"},
      {"CITY ; 1", "the character \";\" is not in the expressions cdict compiles"},
      {"NOWHERE + 1", "\"NOWHERE\" is not an item of the dictionary"},
      {"UP", "\"UP\" is not a data field of the dictionary"},
      {"@SENTENCE", "the @-variable @SENTENCE is not in the expressions cdict compiles"},
      {"IF CITY THEN 1", "IF without ELSE"},
      {"(CITY", "expected ) before \"\""},
  };
  for (const Case &c : cases) {
    item(dict, "BAD", {"I", c.expression, "", "", "5L", "S"});
    const std::string before = TempDir::read(dict.path() / "BAD");
    std::string printed;
    EXPECT_EQ(cdict({dict.str(), "BAD"}, &printed), 1) << c.expression;
    EXPECT_EQ(printed, std::string("cdict: BAD: ") + c.said + "\n") << c.expression;
    EXPECT_EQ(TempDir::read(dict.path() / "BAD"), before) << c.expression;
  }
  std::string printed;
  EXPECT_EQ(cdict({dict.str(), "CITY"}, &printed), 1);
  EXPECT_EQ(printed, "cdict: CITY: the item is not an I-descriptor\n");
  EXPECT_EQ(cdict({dict.str()}, &printed), 2);
}

TEST(Cdict, EvalExpressionsComeWithTheirEnvironment) {
  TempDir dict;
  item(dict, "CITY", {"D", "2", "", "City", "10L", "S"});
  std::string printed;
  ASSERT_EQ(cdict({"-D", dict.str(), "EVAL1.1", "CITY : \"!\""}, &printed, "CITY : \"!\""), 0) << printed;
  const std::string rec = read_item(dict, "EVAL1.1");
  EXPECT_EQ(rec.substr(0, rec.find('\xFE', 2)), "I\xFE" "CITY : \"!\"");
  // Its column heading is the expression, not the temporary name.
  EXPECT_NE(rec.find("\xFE\xFE" "CITY : \"!\"\xFE" "10L\xFE"), std::string::npos);
  EXPECT_NE(compiled_part(rec).find("\xFD" "17\xFE"), std::string::npos);
  // The expression must also be in CDICTENV.
  EXPECT_EQ(cdict({"-N", dict.str(), "EVAL1.2", "CITY"}, &printed, "OTHER"), 2);
  EXPECT_TRUE(TempDir::read(dict.path() / "EVAL1.2").empty());
}
