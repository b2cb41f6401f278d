// A and F correlatives: the compiler's F text, evaluation against the
// current record through OCONV, conditionals, errors and limits.
#include <gtest/gtest.h>

#include "engine_account.h"
#include "rt_helpers.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/correlative.h"
#include "velmora/errlayer.h"

using namespace rt_test;

namespace {

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string compile(const std::string &code, int32_t *status) {
  STR r = acorr_compile(str(code), status, 0);
  std::string t = text(r);
  KQfree(r.data);
  return t;
}

// The current record and id for one test, released afterwards.
struct Record {
  Record(const std::string &record, const std::string &id) {
    const std::string r = marks(record);
    rel_var(&ATvar[AT_RECORD]);
    rel_var(&ATvar[AT_ID]);
    str_store(str(r), &ATvar[AT_RECORD], 0);
    str_store(str(id), &ATvar[AT_ID], 0);
  }
  ~Record() {
    rel_var(&ATvar[AT_RECORD]);
    rel_var(&ATvar[AT_ID]);
  }
};

std::string out(const std::string &value, const std::string &code, int32_t *status) {
  return readable(text(oconv(str(value), str(code), status)));
}

} // namespace

TEST(Correlative, CompilesInfixToPostfix) {
  struct Case {
    const char *a, *f;
  } cases[] = {
      {"A;1 + 2 * 3", "F;1;2;3;*;+"},
      {"A;1 < 2", "F;1;2;>"},
      {"A;1 >= 2", "F;1;2;["},
      {"A;1 <= 2", "F;1;2;]"},
      {"A;1 <> 2", "F;1;2;#"},
      {"A;(1 + 2) * 3", "F;1;2;+;3;*"},
      {"A;-1 + 2", "F;1;U;2;+"},
      {"A;1 : \"x\"", "F;1;\"x\";:"},
      {"a;1 and 2 or 3", "F;1;2;&;3;!"},
      {"A;R(1, 2)", "F;1;2;R"},
      {"A;S(3) + 1R", "F;3;S;1R;+"},
      {"A;IN(4)", "F;4;IN"},
      {"A;1(MD2)", "F;1;(MD2)"},
      {"A;1['2', '3']", "F;1;'2';'3';[]"},
      {"A;@NV + NI", "F;NV;NI;+"},
      {"A;'ab' : 'Cd'", "F;'ab';'Cd';:"},
      {"A;IF 1 = 'X' THEN 2 ELSE 3", "F;1;'X';=;F0008;2;B0002;3"},
  };
  for (const auto &c : cases) {
    int32_t st = -1;
    EXPECT_EQ(compile(c.a, &st), c.f) << c.a;
    EXPECT_EQ(st, 0) << c.a;
  }
  Flavor = FLAVOR_REALITY;
  int32_t st = -1;
  EXPECT_EQ(compile("A;1 - 2", &st), "F;1;2;_;-");
  Flavor = FLAVOR_IDEAL;
}

TEST(Correlative, InvalidExpressionsGiveStatus2AndTheCode) {
  for (const char *bad : {"A;IF 1 THEN 2", "A;(1 + 2", "A;1 + 2)", "A;1 +", "A;FOO", "A;ELSE 1", "A;'abc",
                          "A;R(1]", "B;1", "A;"}) {
    int32_t st = 0;
    EXPECT_EQ(compile(bad, &st), bad);
    EXPECT_EQ(st, 2) << bad;
  }
  // The code the caller passed is not changed (no upper-casing in place).
  std::string code = "a;1 + 2";
  int32_t st = 0;
  compile(code, &st);
  EXPECT_EQ(code, "a;1 + 2");
  // The conversion fails with the compiler's status; OCONV returns the value.
  EXPECT_EQ(out("v", "A;IF 1 THEN 2", &st), "v");
  EXPECT_EQ(st, 2);
}

TEST(Correlative, EvaluatesAgainstTheCurrentRecord) {
  Record rec("2^3]4^5^^X", "K1");
  int32_t st = -1;
  // 2 + (3]4) * 5: the multivalued field is multiplied value by value (the
  // missing second value of field 3 counts as 0) and field 1 is added to
  // the first value.
  EXPECT_EQ(out("", "A;1 + 2 * 3", &st), "17]0");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out("", "F;1;2;3;*;+", &st), "17]0");
  EXPECT_EQ(out("", "A;3 - 1", &st), "3");
  EXPECT_EQ(out("", "A;0 : '-' : 5", &st), "K1-X");
  EXPECT_EQ(out("", "A;IF 1 = '2' THEN 'yes' ELSE 'no'", &st), "yes");
  EXPECT_EQ(out("", "A;IF 3 > 1 THEN 'big' ELSE 'small'", &st), "big");
  EXPECT_EQ(out("", "A;IF 2 = 3 THEN 1 ELSE 2", &st), "3]4");
  EXPECT_EQ(out("", "A;IF 9 = '' THEN 1 ELSE 9", &st), "2");
  EXPECT_EQ(out("7", "A;LPV * 3", &st), "35");
  EXPECT_EQ(out("", "A;S(2)", &st), "7");
  EXPECT_EQ(out("", "A;-1 + 3", &st), "3");
  EXPECT_EQ(out("", "A;3 / 1", &st), "2.5");
  EXPECT_EQ(out("", "A;R(3, 1)", &st), "1");
  EXPECT_EQ(out("", "A;'abcdef'['2', '3']", &st), "bcd");
  EXPECT_EQ(out("", "A;3(MD2)", &st), "0.05");
  EXPECT_EQ(out("", "F;3;1;*1", &st), "1");
  EXPECT_EQ(out("", "F;1;P;+", &st), "4");
  EXPECT_EQ(out("", "F;1;2;_;-", &st), "1]4");
  Flavor = FLAVOR_REALITY;
  EXPECT_EQ(out("", "A;3 - 1", &st), "3");
  Flavor = FLAVOR_IDEAL;
  EXPECT_EQ(out("", "F;C5;P;=2;'no';G3;\\2\\;'yes';\\3\\", &st), "yes");
  EXPECT_EQ(st, 0);
}

TEST(Correlative, EvaluationErrors) {
  Record rec("1", "K");
  int32_t st = 0;
  STR r = fcorr_eval(str(""), str("F;+"), &st, 0, 0);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(r.length, 0);
  fcorr_eval(str(""), str("F;1;QQ"), &st, 0, 0);
  EXPECT_EQ(st, 9);
  fcorr_eval(str(""), str("1;2;+"), &st, 0, 0);
  EXPECT_EQ(st, 2);
  fcorr_eval(str(""), str("F;G5"), &st, 0, 0);
  EXPECT_EQ(st, 2);
  // A program that jumps back for ever ends with status 2.
  fcorr_eval(str(""), str("F;\\1\\;G1"), &st, 0, 0);
  EXPECT_EQ(st, 2);
  // A conditional jump back to a label before it nests without end.
  fcorr_eval(str(""), str("F;\\1\\;C1;C1;=1"), &st, 0, 0);
  EXPECT_EQ(st, 2);
  const std::string long_literal = "F;\"" + std::string(CORR_LITERAL_MAX + 1, 'x') + "\"";
  fcorr_eval(str(""), str(long_literal), &st, 0, 0);
  EXPECT_EQ(st, 2);
}

TEST(Correlative, BranchLongerThanFourDigitsIsRefused) {
  std::string code = "A;IF 1 THEN '" + std::string(10000, 'x') + "' ELSE 2";
  int32_t st = 0;
  EXPECT_EQ(compile(code, &st), code);
  EXPECT_EQ(st, 2);
}

TEST(Correlative, NameReferencesExpandDictionaryItems) {
  rt_engine::in_engine([] {
    velmora::test::TempDir acct;
    rt_engine::make_account(acct, {"STATES"});
    rt_engine::write_records("STATES",
                             {{"POP", "D^3"},
                              {"DOUBLE", "A^3^^^^^A;N(POP) * '2'"},
                              {"CENTS", "S^4^^^^^MD2"},
                              {"FPART", "A^0^^^^^F;4;1;+"},
                              {"SELF", "A^1^^^^^A;N(SELF) + 1"},
                              {"ITYPE", "I^X + 1"},
                              {"ODD", "Q^1"}},
                             "DICT");
    rel_var(&ATvar[AT_FILENAME]);
    const std::string file = "STATES";
    str_store(str(file), &ATvar[AT_FILENAME], 0);
    struct Case {
      const char *a, *f;
    } cases[] = {
        {"A;N(POP) + 1", "F;3;1;+"},
        // The item's location is pushed, then its A code compiled in place.
        {"A;N(DOUBLE)", "F;3;3;'2';*"},
        {"A;N(CENTS)", "F;4;(MD2)"},
        // An F code follows the location, which it drops first.
        {"A;N(FPART)", "F;0;^;4;1;+"},
    };
    for (const auto &c : cases) {
      int32_t st = -1;
      EXPECT_EQ(compile(c.a, &st), c.f) << c.a;
      EXPECT_EQ(st, 0) << c.a;
    }
    struct Bad {
      const char *a;
      int msg;
    } bad[] = {{"A;N(SELF)", 20268}, {"A;N(MISSING)", 1205}, {"A;N(ITYPE)", 20510}, {"A;N(ODD)", 20267}};
    for (const auto &b : bad) {
      int32_t st = 0;
      EXPECT_EQ(compile(b.a, &st), b.a);
      EXPECT_EQ(st, 2) << b.a;
      EXPECT_EQ(last_msgno(), b.msg) << b.a;
    }
    // Evaluated against a record of the file.
    Record rec("x^y^21^1234", "TX");
    int32_t st = -1;
    EXPECT_EQ(out("", "A;N(DOUBLE) + N(POP)", &st), "63");
    EXPECT_EQ(out("", "A;N(CENTS)", &st), "12.34");
    rel_var(&ATvar[AT_FILENAME]);
  });
}
