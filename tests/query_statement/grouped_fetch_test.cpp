// A grouped SELECT through the exported statement routines, as a client
// drives it: GROUP BY over rows read in no particular order gives one row
// per group, in the groups' order, after the grouping's own sort (which
// must have a list to write to although the rows are delivered as texts).
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "statement_cursor.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

// The fixture's CUST (C1 ANN OSLO, C2 BO BERGEN) with C3 CY OSLO and
// C4 DAG TROMSO added, the shipped keywords and the messages.
template <class F> void in_grouping_account(F body) {
  in_account([&](const QueryFixture &f) {
    install_shipped_verbs_and_messages();
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    int status = 0;
    EXPECT_EQ(DBwrite(&fd, str("C3"), str("CY" + kFM + "OSLO" + kFM + kFM + kFM + "52"), 0, &status), 0);
    EXPECT_EQ(DBwrite(&fd, str("C4"), str("DAG" + kFM + "TROMSO" + kFM + kFM + kFM + "19"), 0, &status), 0);
    DBclose(&fd);
    body(f);
  });
}

// Every row of a statement prepared, executed and fetched to the end, field
// marks shown as "|"; a fetch after the end is -1 again.
std::vector<std::string> fetch_all(const std::string &statement) {
  sqlstmt s{};
  s.state = SQLSTMT_STATE_INITIAL;
  std::vector<std::string> rows;
  std::string buf = statement;
  int32_t kind = 0;
  int r = 0;
  auto w = warned([&] { r = StmtPrepare(&s, str(buf), STR{0, nullptr}, 0, &kind); });
  EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
  if (r == 0) {
    w = warned([&] { r = StmtExecute(&s); });
    EXPECT_EQ(r, 0) << statement << ::testing::PrintToString(w);
  }
  if (r == 0) {
    rows = fetch_rows(s, &r);
    EXPECT_EQ(r, -1) << statement;
    EXPECT_EQ(StmtFetch(&s), -1) << statement;
  }
  StmtFree(&s);
  return rows;
}

} // namespace

TEST(GroupedFetch, GroupByGivesOneRowPerGroupInOrder) {
  in_grouping_account([](const QueryFixture &) {
    const struct {
      const char *text;
      std::vector<std::string> rows;
    } cases[] = {
        {"SELECT CITY, COUNT(*) FROM CUST GROUP BY CITY;", {"BERGEN|1", "OSLO|2", "TROMSO|1"}},
        {"SELECT CITY, SUM(AGE) FROM CUST GROUP BY CITY;", {"BERGEN|41", "OSLO|82", "TROMSO|19"}},
    };
    for (const auto &k : cases) {
      EXPECT_EQ(fetch_all(k.text), k.rows) << k.text;
      // A second run on a fresh cursor gives the same rows.
      EXPECT_EQ(fetch_all(k.text), k.rows) << k.text;
    }
  });
}

// The grouped rows come back whole from the group sort, whether its list
// stays in memory or spills to its file: a record holding a newline, a
// join's rows of two tables, and a second execution of the same cursor.
TEST(GroupedFetch, GroupedRowsComeBackWholeFromTheGroupSort) {
  in_grouping_account([](const QueryFixture &) {
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 0);
    int status = 0;
    EXPECT_EQ(DBwrite(&fd, str("C5"), str("Z\nZ" + kFM + "OSLO" + kFM + kFM + kFM + "7"), 0, &status), 0);
    DBclose(&fd);
    const struct {
      const char *text;
      std::vector<std::string> rows;
    } cases[] = {
        {"SELECT CITY, COUNT(*), SUM(AGE), MAX(NAME) FROM CUST GROUP BY CITY;",
         {"BERGEN|1|41|BO", "OSLO|3|89|Z\nZ", "TROMSO|1|19|DAG"}},
        {"SELECT A.CITY, COUNT(*), SUM(B.AGE) FROM CUST A, CUST B WHERE A.CITY = B.CITY GROUP BY A.CITY;",
         {"BERGEN|1|41", "OSLO|9|267", "TROMSO|1|19"}},
    };
    const int32_t kept = SELBUF_MAX;
    for (const int32_t buffer : {kept, 16}) {
      SELBUF_MAX = buffer; // 16 bytes: the group sort's list spills at once
      for (const auto &k : cases) {
        EXPECT_EQ(fetch_all(k.text), k.rows) << k.text << " buffer " << buffer;
        Cursor c;
        ASSERT_EQ(prepare(&c.s, k.text), 0) << k.text;
        for (int run = 0; run < 2; ++run) {
          ASSERT_EQ(StmtExecute(&c.s), 0) << k.text;
          int last = 0;
          EXPECT_EQ(fetch_rows(c.s, &last), k.rows) << k.text << " run " << run << " buffer " << buffer;
          EXPECT_EQ(last, -1) << k.text;
        }
      }
    }
    SELBUF_MAX = kept;
  });
}

// Inside a transaction the group pass reads each row through it: an
// uncommitted change of the transaction is in its groups, and gone from
// them once rolled back.
TEST(GroupedFetch, GroupsInsideATransactionSeeItsOwnChanges) {
  in_grouping_account([](const QueryFixture &) {
    auto run = [](const std::string &text) {
      Cursor c;
      execute_text(c, text);
      EXPECT_EQ(c.s.rows_processed, 1) << text;
    };
    for (const char *text : {"INSERT INTO ORDERS (@ID, CUSTNO) VALUES ('O1', 5);",
                             "INSERT INTO ORDERS (@ID, CUSTNO) VALUES ('O2', 6);"}) {
      ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
      run(text);
      EXPECT_EQ(TXcommit(TX_active), 0);
    }
    const std::string query = "SELECT CUSTNO, COUNT(*) FROM ORDERS GROUP BY CUSTNO;";
    EXPECT_EQ(fetch_all(query), (std::vector<std::string>{"5|1", "6|1"}));
    ASSERT_EQ(TXbegin(TXM_USER, 2), 0);
    run("UPDATE ORDERS SET CUSTNO = 6 WHERE @ID = 'O1';");
    EXPECT_EQ(fetch_all(query), (std::vector<std::string>{"6|2"}));
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_EQ(fetch_all(query), (std::vector<std::string>{"5|1", "6|1"}));
  });
}
