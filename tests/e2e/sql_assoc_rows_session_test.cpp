// SQL INSERT, UPDATE and DELETE of association rows typed at kqsh over the
// demo SQL table ORDERS, whose association BOUGHT groups the multivalued
// PRODUCT, QTY and PRICE (key PRODUCT), read and written as the
// association table ORDERS_BOUGHT. Order 1 starts with four lines A, B, C
// and D; order 2 with two. DELETE of association rows 2 and 3 in one
// statement removes exactly B and C although the positions move after the
// first deletion; an INSERT appends a line; an UPDATE changes one value of
// one line; the other order and the single-valued columns stay as they
// were. Refusals: a line for an order that does not exist (950163), a
// line whose key PRODUCT the order already holds (950175), @ASSOC_ROW on
// the table itself (950179) and @ASSOC_ROW = 0 (950226). @ASSOC_ROW moves
// a line to row 1 and places an inserted line at row 2; a line whose
// order number changes moves to the other order; deleting every line of
// an order leaves its single-valued columns; UPDATE and DELETE of a table
// the statement unnests itself (UNNEST ORDERS ON BOUGHT) are refused
// (950166) and change nothing. UPDATE ... WHEN changes only the lines the
// WHEN selects (a single value to each), nothing when it selects none, a
// list of values one to each line when it selects them all; a list of values is refused when not every line is
// selected (950149) or when its count is not the lines' (950168). An
// INSERT ... SELECT giving the same line four times adds it once; lines
// that share the key PRODUCT but differ are refused (950175) and nothing
// is added. The listings of ORDERS show
// the whole multivalued fields after each change. The screen must match
// sql_assoc_rows_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlAssocRowsSession, TranscriptMatches) {
  expect_transcript("sql_assoc_rows_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
  });
}
