// Prepared statements over a file with real indexes, driven through the
// statement routines as a client drives them: a GROUP BY or ORDER BY that
// an index can deliver reads the driver in the index's key order instead
// of sorting, at the first execution and at each later one, and gives the
// same rows in the same order as the statement that sorts (NOOPTIMIZE).
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../query/optimizer/index_paths.h"
#include "indexed_file.h"
#include "query_account.h"
#include "statement_cursor.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"

using namespace qtest;

namespace {

// The file IXF: STATE and CITY indexed, AGE not; some values empty.
void make_ixf(const QueryFixture &f) {
  const char *states[] = {"CA", "NY", "TX", "WA", ""};
  const char *cities[] = {"LA", "NYC", "BOSTON", "BURBANK", "123X", ""};
  std::vector<std::pair<std::string, std::string>> records;
  for (int n = 1; n <= 60; ++n)
    records.emplace_back("R" + std::to_string(n),
                         fields({states[n % 5], cities[n % 6], n % 7 == 0 ? "" : std::to_string(n * 3 % 90)}));
  make_indexed_file(f, "IXF", {{"STATE", "STATE", 1, 'S', 'Y', IX_KEY_RANGE}, {"CITY", "CITY", 2, 'S', 'Y', IX_KEY_RANGE}},
                    {{"@ID", d_item(0, "10L", "S")},
                     {"STATE", d_item(1, "2L", "S")},
                     {"CITY", d_item(2, "10L", "S")},
                     {"AGE", d_item(3, "3R", "S")}},
                    records);
}

// The grouped block's result-list bit: rows arrive in group order.
constexpr int16_t kRowsInGroupOrder = 0x4;

// A statement prepared, then executed twice and fetched to the end each
// time through the statement routines, field marks shown as "|"; look is
// shown the compiled statement after the first execution.
std::vector<std::vector<std::string>> statement_runs(const std::string &statement,
                                                     const std::function<void(queryblock *)> &look) {
  sqlstmt s{};
  s.state = SQLSTMT_STATE_INITIAL;
  std::vector<std::vector<std::string>> runs;
  std::string buf = statement;
  int32_t kind = 0;
  int r = 0;
  auto w = warned([&] { r = StmtPrepare(&s, str(buf), STR{0, nullptr}, 0, &kind); });
  EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
  for (int run = 0; run < 2 && r == 0; ++run) {
    w = warned([&] { r = StmtExecute(&s); });
    EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
    if (r != 0) break;
    if (run == 0) look(s.compiled);
    std::vector<std::string> rows = fetch_rows(s, &r);
    EXPECT_EQ(r, -1) << statement;
    r = 0;
    runs.push_back(rows);
  }
  StmtFree(&s);
  return runs;
}

} // namespace

// A prepared statement whose GROUP BY or ORDER BY an index can deliver
// reads its driver through the index in key order at its first execution
// (no sort), and so does each later execution: its rows, in their order,
// are those of the same statement with NOOPTIMIZE, which sorts.
TEST(IndexOrder, AStatementReadsItsGroupsOrOrderThroughAnIndex) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const struct {
      const char *text;
      bool grouped;
    } cases[] = {
        {"SELECT CITY, COUNT(*), MAX(AGE) FROM IXF GROUP BY CITY", true},
        {"SELECT STATE, COUNT(*) FROM IXF GROUP BY STATE", true},
        {"SELECT CITY, @ID, AGE FROM IXF ORDER BY CITY, @ID", false},
    };
    for (const auto &c : cases) {
      const std::string text = c.text;
      bool indexed = true;
      const auto sorted = statement_runs(text + " NOOPTIMIZE;", [&](queryblock *compiled) {
        indexed = compiled->tables->access == 'S';
      });
      EXPECT_FALSE(indexed) << text << ": NOOPTIMIZE sorts";
      ASSERT_EQ(sorted.size(), 2u) << text;
      ASSERT_FALSE(sorted[0].empty()) << text;
      const auto runs = statement_runs(text + ";", [&](queryblock *compiled) {
        EXPECT_EQ(compiled->tables->access, 'S') << text << ": the index gives the driver's ids";
        if (c.grouped)
          EXPECT_TRUE(compiled->result_list & kRowsInGroupOrder) << text << ": the rows arrive in group order";
        else
          EXPECT_EQ(compiled->sortkeys, nullptr) << text << ": the sort is dropped";
      });
      ASSERT_EQ(runs.size(), 2u) << text;
      EXPECT_EQ(runs[0], sorted[0]) << text;
      EXPECT_EQ(runs[1], sorted[0]) << text << ": executed again";
    }
  });
}
