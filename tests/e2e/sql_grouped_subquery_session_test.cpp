// Grouped sub-queries typed at kqsh over the demo CUST file and the demo
// SQL table ORDERS (filled by INSERT): the groups shown first as a query
// of their own, then IN over the groups a HAVING keeps (the same rows as
// the customers picked by number), NOT IN over every group, a scalar
// sub-query whose HAVING keeps one group, > ALL over the group counts, a
// grouped scalar sub-query of several rows refused with its message, AVG
// without GROUP BY as a scalar (its value shown first by itself), a
// correlated EXISTS over a grouped sub-query with HAVING, and a grouped,
// sorted statement whose condition holds a grouped sub-query.
// The screen must match sql_grouped_subquery_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlGroupedSubquerySession, TranscriptMatches) {
  expect_transcript("sql_grouped_subquery_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
  });
}
