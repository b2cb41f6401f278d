// The row loop's flat plan of a query-language sentence's criteria over a
// lone scanned file: for a table of WITH clauses over CUST (with records
// whose fields lie past the front of the record, missing or empty fields,
// digits and other text where numbers are compared), the ids SELECT keeps
// equal those the criteria walk keeps for each record; a clause whose
// leaves the plan cannot answer (a correlative, an I-descriptor, a
// multivalued field) runs without a plan and still agrees.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "indexed_file.h"
#include "list_and_scan_ids.h"
#include "parsed_statement.h"
#include "query_account.h"
#include "velmora/dbscan.h"
#include "velmora/errlayer.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"

namespace velmora::query {
int parse_statement();
}

using namespace qtest;
using velmora::query::lexer;

namespace {

// CUST's fields: NAME, CITY, PHONES, KINDS, AGE, SINCE.
void add_records(const QueryFixture &) {
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
  const std::vector<std::pair<std::string, std::string>> records = {
      {"L1", fields({std::string(70, 'N'), "X", "1", "H", "25"})},
      {"L2", fields({"A NAME LONG ENOUGH TO PASS THE FRONT OF THE RECORD", "X", "1", "H", "5"})},
      {"S1", fields({"DEE", "X"})},
      {"S2", fields({"EVE", "X", "", "", ""})},
      {"S3", fields({"FAY", "OSLO", "", "", "120"})},
      {"S4", fields({"GUS", "XX", "", "", "2A"})},
      {"S5", fields({"HAL", "", "", "", "21"})},
      {"S6", ""},
  };
  int status = 0;
  for (const auto &[id, rec] : records)
    ASSERT_EQ(DBwrite(&fd, str(id), str(rec), 0, &status), 0) << id;
  DBclose(&fd);
}

// Parses a sentence and hands its top block to look before the release.
void with_parsed(const std::string &sentence, const std::function<void(queryblock *)> &look) {
  std::string textbuf = sentence;
  STR t{static_cast<int32_t>(textbuf.size()), reinterpret_cast<unsigned char *>(textbuf.data())};
  queryblock *top = velmora::test::begin_parsed_statement(t);
  int result = -1;
  const int fatal_code = velmora::catch_fatal(LAYER_QUERY, [&] {
    ParseInit();
    warned([&] { result = velmora::query::parse_statement(); });
  });
  EXPECT_EQ(fatal_code, 0) << sentence;
  EXPECT_EQ(result, 0) << sentence;
  if (fatal_code == 0 && result == 0) warned([&] { look(top); });
  velmora::test::release_parsed_statement(top, t);
}

// The ids the row loop puts in the output list.
std::set<std::string> selected(queryblock *top) {
  sellist out{};
  SELinit(&out);
  SELmake(&out, 0);
  sellist *saved = Outselptr;
  Outselptr = &out;
  StmtRecordCount = 0;
  EXPECT_EQ(qengine(top), 0);
  Outselptr = saved;
  const std::vector<std::string> listed = ids_of(&out);
  const std::set<std::string> ids(listed.begin(), listed.end());
  SELclose(&out);
  EXPECT_EQ(StmtRecordCount, static_cast<int32_t>(ids.size()));
  return ids;
}

} // namespace

TEST(CriteriaPlan, SelectedRowsMeetTheCriteriaWalk) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    add_records(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    struct Case {
      const char *with;
      bool negate;  // the whole tree under a NOT
      bool planned; // the row loop answers it from its plan
    } cases[] = {
        {"AGE > \"20\" AND WITH CITY = \"X\"", false, true},
        {"AGE > \"20\" AND WITH CITY = \"X\"", true, true},
        {"AGE > \"20\" OR WITH CITY = \"OSLO\"", false, true},
        {"AGE < \"30\" AND WITH CITY # \"X\" OR WITH NAME = \"EVE\"", false, true},
        {"AGE = \"\"", true, true},
        {"AGE >= \"2A\"", false, true},
        {"CITY < \"P\" AND WITH CITY > \"B\"", false, true},
        {"SINCE > \"01/01/90\"", false, true}, // the constant converted once
        {"PHONES = \"111\"", false, false},
        {"VISITS > \"0\"", false, false},
        {"TOTAL > \"40\"", false, false},
        {"AGE > \"20\" AND WITH TOTAL > \"40\"", false, false},
    };
    for (const Case &c : cases) {
      const std::string sentence = std::string("SELECT CUST WITH ") + c.with;
      with_parsed(sentence, [&](queryblock *top) {
        tableref *t = top->tables;
        ASSERT_NE(t, nullptr);
        ASSERT_NE(top->where, nullptr) << sentence;
        if (c.negate) top->where = MakeLogicNode(top->where, PRED_NOT, nullptr, ORIGIN_CLAUSE);
        const std::set<std::string> expected = full_scan(top, t);
        const std::set<std::string> got = selected(top);
        EXPECT_EQ(got, expected) << sentence << (c.negate ? " (negated)" : "");
        EXPECT_EQ(top->row_plan.steps_used > 0, c.planned) << sentence;
        velmora::query::release_row_state(top);
      });
    }
  });
}
