// Sub-queries in SQL conditions typed at kqsh over the demo CUST file and
// the demo SQL table ORDERS (made by the DDL processor, filled by INSERT):
// IN over the customer numbers of the orders; NOT IN, first over cities
// with no null among them, then with the empty city of customer 901 (an
// SQL null) among them, where no row is selected; a correlated EXISTS run
// for each customer; = ANY; > ALL over a sub-query with no rows (every row
// selected) and over one with rows; a correlated scalar sub-query; and a
// scalar sub-query returning two rows refused with its message. Then
// SELECT * under a correlated EXISTS, = SOME, a correlated sub-query that
// unnests its table refused, and SELECT * in an IN sub-query refused for
// its several columns.
// The screen must match sql_subquery_session.expected, whose rows were
// checked against the file's generator (scripts/demo-files.sh).
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlSubquerySession, TranscriptMatches) {
  expect_transcript("sql_subquery_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    // A customer without a city: an SQL null in a sub-query's result.
    write_text_file(account + "/CUST/901", "Nora Nil\n\n12345\n9011\n100");
    make_orders_table(home, account);
  });
}
