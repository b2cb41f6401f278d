// Prepared statements over a file with real indexes, driven through the
// statement routines as a client drives them: a GROUP BY or ORDER BY that
// an index can deliver reads the driver in the index's key order instead
// of sorting, at the first execution and at each later one, and gives the
// same rows in the same order as the statement that sorts (NOOPTIMIZE).
// An SQL table keeps its multi-part indexes from its opening.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../query/optimizer/index_paths.h"
#include "indexed_file.h"
#include "query_account.h"
#include "sica_table.h"
#include "statement_cursor.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/query_optimizer.h"
#include "velmora/service.h"
#include "velmora/sqlinfo.h"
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

// The SQL table PARTS, keyed by K, with built SQL indexes on A and B, on
// B alone, and on B, A and the key: the statement's opening keeps in the
// table's SQL information the indexes of two or more parts, most parts
// first, which is the list the optimizer's multi-part index search reads.
TEST(IndexOrder, AnSqlTableKeepsItsMultiPartIndexesFromItsOpening) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    auto sql_index = [](const std::string &location, const std::string &columns) {
      return fields({"D", location, "", "", "5L", "S", "", "", columns});
    };
    make_indexed_file(f, "PARTS",
                      {{"AB", "BYAB", 1, 'S', 'Y', IX_SQL, sql_index("1", "1" + kVM + "2")},
                       {"B", "BYB", 2, 'S', 'Y', IX_SQL, sql_index("2", "2")},
                       {"BAK", "BYBAK", 2, 'S', 'Y', IX_SQL, sql_index("2", "2" + kVM + "1" + kVM + "30001")}},
                      {{"@ID", d_item(0, "10L", "S")}, {"A", d_item(1, "5L", "S")}, {"B", d_item(2, "5L", "S")}},
                      {});
    SICA *rec = DBcreate_sica(DBget_auth_id(), "S1", "PARTS");
    ASSERT_EQ(SICA_RC(rec), 1);
    for (const sicacol &c : {velmora::test::column("K", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, "", "10L"),
                             velmora::test::column("A", 0, SQLT_VARCHAR, 5, "", "5L"),
                             velmora::test::column("B", 0, SQLT_VARCHAR, 5, "", "5L")}) {
      SICA *next = DBadd_sica_column(rec, const_cast<sicacol *>(&c));
      ASSERT_EQ(SICA_RC(next), 1) << c.name;
      KQfree(rec);
      rec = next;
    }
    velmora::test::store_sica_descriptor(f.path("PARTS"), rec, false);
    KQfree(rec);
    ASSERT_FALSE(::testing::Test::HasFailure());
    bool looked = false;
    statement_runs("SELECT @ID FROM PARTS WHERE A = 'x' AND B = 'y';", [&](queryblock *compiled) {
      looked = true;
      const tableref *t = compiled->tables;
      ASSERT_NE(t->fd, nullptr);
      ASSERT_NE(t->fd->fd_sqlinfo, nullptr);
      std::vector<std::string> kept;
      for (const sqlfinfo_index *n = t->fd->fd_sqlinfo->si_indexes; n != nullptr; n = n->ix_next)
        kept.emplace_back(reinterpret_cast<const idxdesc *>(n->ix_fd)->ix_name);
      EXPECT_EQ(kept, (std::vector<std::string>{"BYBAK", "BYAB"}));
      EXPECT_EQ(t->row_estimate, EstimateTableSize(t->fd));
    });
    EXPECT_TRUE(looked);
  });
}

// A prepared statement whose marker a column with an index is compared
// with looks the bound value up in the index at each execution: its rows
// are those of the same statement with the value written in it.
TEST(IndexOrder, AMarkersValueIsLookedUpInTheIndex) {
  in_account([](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    make_ixf(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto rows_of = [](const std::string &text, const std::vector<std::string> &values) {
      Cursor c;
      EXPECT_EQ(prepare(&c.s, text), 0) << text;
      std::vector<std::vector<std::string>> out;
      for (const std::string &v : values) {
        std::string buf = v;
        EXPECT_EQ(StmtBind(&c.s, 1, str(buf)), 0) << v;
        int r = StmtExecute(&c.s);
        EXPECT_EQ(r, 0) << text << " " << v;
        std::vector<std::string> got = fetch_rows(c.s, &r);
        std::sort(got.begin(), got.end());
        out.push_back(got);
        StmtCloseCursor(&c.s, 1);
      }
      return out;
    };
    const std::vector<std::string> values = {"CA", "TX", "ZZ", "NY"};
    const auto marked = rows_of("SELECT @ID, CITY FROM IXF WHERE STATE = ?;", values);
    ASSERT_EQ(marked.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      Cursor c;
      execute_text(c, "SELECT @ID, CITY FROM IXF WHERE STATE = '" + values[i] + "';");
      int r = 0;
      std::vector<std::string> written = fetch_rows(c.s, &r);
      std::sort(written.begin(), written.end());
      EXPECT_EQ(marked[i], written) << values[i];
      EXPECT_EQ(written.empty(), values[i] == "ZZ") << values[i];
    }
  });
}
