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
// takes HIDDEN away. The screen must match sql_view_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlViewSession, TranscriptMatches) {
  expect_transcript("sql_view_session", [](TestHome &home, const std::string &account) {
    TempDir io;
    write_text_file(io.str() + "/empty", "");
    ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                          io.str() + "/empty", io.str() + "/out"),
              0);
    make_orders_table(home, account);
  });
}
