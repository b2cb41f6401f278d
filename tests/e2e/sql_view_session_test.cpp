// SQL views made with CREATE VIEW at kqsh (the data-definition program has
// the engine compile each view's query) over the demo SQL table ORDERS,
// then read and written with SQL. CUST3 shows the orders of customer 3
// WITH CHECK OPTION: a SELECT lists only them; an INSERT of a row of
// customer 3 reaches ORDERS, one of customer 5 is refused by the check
// option (950192), as is an UPDATE that would move a row out of the view;
// a DELETE through the view removes the base row. LATER3, a view over
// CUST3, lists the rows both conditions keep. HIDDEN leaves CUSTNO out
// and fixes it at 5 in its condition: an INSERT through it gives the new
// order customer 5, and the view lists it. LATER5, a view over HIDDEN
// that shows only ORDNO, passes an INSERT on through HIDDEN, whose
// constant gives the new order customer 5. A view of DISTINCT values (CUSTS) is
// read but not updatable (950117); a view over two tables WITH CHECK
// OPTION cannot be made (950181, then the compile's 950659). DROP VIEW
// takes HIDDEN away. Over STOCK, whose BIN and QTY have defaults, an
// INSERT that gives only the key through SHELF, and through LOWSHELF over
// SHELF, fills both from the base table's defaults; one through EASTTAGS,
// whose only data column is multivalued, still carries the BIN its
// condition fixes, so the row is found through the view. The screen must
// match sql_view_session.expected.
#include "sql_tables.h"
#include "stored_descriptor.h"

#include "velmora/service.h"
#include "velmora/session.h"

using namespace velmora::test;

TEST(SqlViewSession, TranscriptMatches) {
  expect_transcript("sql_view_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
  });
}

// A condition on a symmetric view is answered by the index of the table
// beneath, as the same condition on the table is (sql_view_index.script):
// EXPLAIN of HEAVY (WEIGHT > 4 over PARTS, its key PARTS's) and of
// HEAVYLOW (a view over HEAVY) shows COLOUR = 'red' processed in the index
// and the view read from the 3 ids it gives, and only the rows the views
// hold are listed (K 4, red but light, is not): the same rows as after
// DROP INDEX. SHADES, which leaves the key out, is scanned. With an index
// on WEIGHT, which answers HEAVY's own condition when its statement runs,
// a row read through HEAVY by its key still meets the whole condition.
TEST(SqlViewSession, AConditionOnASymmetricViewUsesTheTablesIndex) {
  std::string screen;
  run_transcript(
      "sql_view_session", screen,
      [](TestHome &home, const std::string &account) {
        make_demo_files(account);
        link_sql_tools(home);
        run_sdml(account, "CREATE SCHEMA DEMO");
      },
      std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/sql_view_index.script");
  // What the statement's screen shows, up to the next prompt.
  auto answer = [&screen](const std::string &statement, size_t from = 0) {
    const size_t at = screen.find(">" + statement, from);
    if (at == std::string::npos) return std::string();
    const size_t next = screen.find("\n>", at);
    return screen.substr(at, next == std::string::npos ? std::string::npos : next - at);
  };
  const std::string kIndexed = "Single-variable predicates processed in index:\n";
  const std::string kListed = "Access method: internal select list with 3 ids";
  const std::string kHeavyRows = "         1             5\n         3             7\n\n2 record(s) listed.";
  const std::string kHeavyKeys = "         1\n         3\n\n2 record(s) listed.";
  const size_t dropped = screen.find("Index BYCOLOUR dropped."), weighed = screen.find("Index BYWEIGHT created.");
  ASSERT_NE(dropped, std::string::npos) << screen;
  ASSERT_NE(weighed, std::string::npos) << screen;
  const struct {
    const char *statement;
    std::string shown, not_shown;
    size_t after = 0;
  } cases[] = {
      {"SELECT K, WEIGHT FROM PARTS WHERE COLOUR = 'red' EXPLAIN;", kIndexed + "PARTS.COLOUR = 'red'", ""},
      {"SELECT K, WEIGHT FROM HEAVY WHERE COLOUR = 'red' EXPLAIN;", kIndexed + "HEAVY.COLOUR = 'red'", ""},
      {"SELECT K, WEIGHT FROM HEAVY WHERE COLOUR = 'red' EXPLAIN;", kListed, ""},
      {"SELECT K, WEIGHT FROM HEAVY WHERE COLOUR = 'red' EXPLAIN;", kHeavyRows, ""},
      {"SELECT K FROM HEAVYLOW WHERE COLOUR = 'red' EXPLAIN;", kIndexed + "HEAVYLOW.COLOUR = 'red'", ""},
      {"SELECT K FROM HEAVYLOW WHERE COLOUR = 'red' EXPLAIN;", kListed, ""},
      {"SELECT K FROM HEAVYLOW WHERE COLOUR = 'red' EXPLAIN;", kHeavyKeys, ""},
      {"SELECT COLOUR, WEIGHT FROM SHADES WHERE COLOUR = 'red' EXPLAIN;", "Access method: file scan", kIndexed},
      {"SELECT K, WEIGHT FROM HEAVY WHERE COLOUR = 'red';", kHeavyRows, "", dropped},
      {"SELECT K FROM HEAVYLOW WHERE COLOUR = 'red';", kHeavyKeys, "", dropped},
      {"SELECT K, WEIGHT FROM HEAVY WHERE K = 1;", "         1             5\n\n1 record(s) listed.", "", weighed},
      {"SELECT K, WEIGHT FROM HEAVY WHERE K = 4;", "0 record(s) listed.", "", weighed},
      {"SELECT K, WEIGHT FROM HEAVY WHERE COLOUR = 'red';", kHeavyRows, "", weighed},
  };
  for (const auto &c : cases) {
    const std::string shown = answer(c.statement, c.after);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.statement << "\n" << screen;
    if (!c.not_shown.empty()) {
      EXPECT_EQ(shown.find(c.not_shown), std::string::npos) << c.statement << "\n" << shown;
    }
  }
}

// Rows change through a view only with the right on the view and, beneath
// it, the right its owner lends on the table. Both views below belong to
// another user (daemon), who holds SELECT on ORDERS with grant option and
// nothing more. READ3 grants the session only SELECT: an INSERT, UPDATE
// or DELETE through it is refused naming the view. OPEN3 grants the
// session every privilege: its owner may not lend INSERT, UPDATE or DELETE
// on ORDERS, so each is refused naming the table. Both still read, and
// ORDERS keeps its rows.
TEST(SqlViewSession, ChangesThroughAViewNeedTheRightOnTheViewAndOnItsTable) {
  const struct {
    const char *statement, *answer;
  } cases[] = {
      {"INSERT INTO ORDERS (ORDNO, CUSTNO) VALUES (1, 3);", "1 row inserted."},
      {"SELECT ORDNO FROM READ3;", "         1"},
      {"INSERT INTO READ3 (ORDNO, CUSTNO) VALUES (9, 3);", "Rows cannot be inserted through the view READ3"},
      {"UPDATE READ3 SET CUSTNO = 3 WHERE ORDNO = 1;", "Rows cannot be updated through the view READ3"},
      {"DELETE FROM READ3 WHERE ORDNO = 1;", "Rows cannot be deleted through the view READ3"},
      {"SELECT ORDNO FROM OPEN3;", "         1"},
      {"INSERT INTO OPEN3 (ORDNO, CUSTNO) VALUES (9, 3);", "Rows cannot be inserted through the view ORDERS"},
      {"UPDATE OPEN3 SET CUSTNO = 3 WHERE ORDNO = 1;", "Rows cannot be updated through the view ORDERS"},
      {"DELETE FROM OPEN3 WHERE ORDNO = 1;", "Rows cannot be deleted through the view ORDERS"},
      {"SELECT ORDNO, CUSTNO FROM ORDERS;", "         1             3\n\n1 record(s) listed."},
  };
  TempDir io;
  std::string script;
  for (const auto &c : cases)
    script += std::string(c.statement) + "\n";
  write_text_file(io.str() + "/script", script + "QUIT\n");
  // The session as a transcript runs it; the process that gave the views
  // away leaves the engine's main segment to the home's clean-up.
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
  TempDir folder;
  const std::string account = folder.str();
  make_demo_account(account, "sql_view_session");
  TempDir work;
  write_text_file(work.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                        work.str() + "/empty", work.str() + "/out"),
            0);
  make_orders_table(home, account);
  for (const char *view : {"READ3", "OPEN3"})
    run_sdml(account,
             std::string("CREATE VIEW ") + view + " AS SELECT ORDNO, CUSTNO FROM ORDERS WHERE CUSTNO = 3");
  run_sdml(account, "GRANT SELECT ON READ3 TO PUBLIC");
  run_sdml(account, "GRANT ALL PRIVILEGES ON OPEN3 TO PUBLIC");
  run_sdml(account, "GRANT SELECT ON ORDERS TO daemon WITH GRANT OPTION");
  // Both views are given to daemon by a process of its own attached
  // to the engine (the shell then attaches as this process's child).
  ASSERT_EQ(run_in_child([&account] {
              if (velmora_attach() != 1 || shminit(1) != 0) return 2;
              constexpr std::int32_t kDaemon = 1;
              int rc = 0;
              for (const char *view : {"READ3", "OPEN3"}) {
                StoredDescriptor d(account + "/" + view, DBO_SQL_ANYWAY | DBO_ALLOW_T41);
                if (!d.ok())
                  rc = 1;
                else
                  d.set_owner(kDaemon);
              }
              velmora_detach();
              return rc;
            }),
            0);

  ASSERT_EQ(run_program(std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh", "", account, io.str() + "/script",
                        io.str() + "/out"),
            0);
  const std::string screen = TempDir::read(io.str() + "/out");
  for (const auto &c : cases) {
    const size_t at = screen.find(std::string(">") + c.statement);
    ASSERT_NE(at, std::string::npos) << c.statement << "\n" << screen;
    const size_t next = screen.find("\n>", at);
    EXPECT_NE(screen.substr(at, next - at).find(c.answer), std::string::npos) << c.statement << "\n"
                                                                              << screen;
  }
}
