// SQL forms the grammar reads but the statement must refuse, typed at kqsh
// over the demo files and the demo ORDERS table (association BOUGHT), one
// sentence a line, each answered by its message: @ASSOC_ROW of a table
// that is not unnested (950179), a set function in UPDATE (950134), EVERY
// inside WHEN (950222), BETWEEN with a multivalued bound (950049), EVAL
// over two tables (950013) and in an INSERT (950277), ASSOC, ASSOC.WITH,
// SINGLE.VALUE and MULTI.VALUE in a view's definition (950140 to 950143),
// an unnested table in a UNION member (930169), a value-kind qualifier
// with UNION (930175), record ids and a select list read through a view
// that does not show its base table's key (950145, 950146) or unnested
// (950147), a multivalued SET value from another association (950150; a
// lone multivalued column's own association takes it), and multivalued
// columns selected into an association table (950097).
// Before them, @ASSOC_ROW numbers the rows of an association table, in
// the select list and in WHERE. Nothing a refused statement
// touched changed: the last listing shows the order as inserted. The
// screen must match sql_refusals_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlRefusalsSession, EachRefusedFormGivesItsMessage) {
  expect_transcript("sql_refusals_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
  });
}
