// SQL as a new user types it at kqsh, over tables the DDL processor makes:
// VB (key K, V, W DECIMAL(9,2), D DATE, N, rows with nulls), P, and C
// whose FK references P. Statements refused by the parser part-way (an
// INSERT's column list or VALUES left open, an UPDATE or DELETE cut short)
// end and leave the next statement to run. Views are read with ORDER BY,
// in a join, with GROUP BY and in expressions: a view of DISTINCT values
// has no key to read its rows by, and a decimal column shows its value
// once converted. A PERCENT column is the share of the column's total and
// each record is listed once. UNION members keep their quoted literals, a
// UNION of 60 members runs, and ORDER BY a column name in a UNION is
// refused by its own message. COUNT of a decimal column is a count. ANY
// over a sub-query yielding a null is decided by the rows that decide it.
// An UPDATE and a DELETE without WHERE through a view that hides a
// REFERENCES column reach every base row, the hidden column kept. A date
// plus or minus days is a date, a date written in another order is not a
// valid date, and an INTEGER column meets a decimal literal rounded. The
// refusals say what they refuse: BETWEEN's bounds and a string operator on
// a line of their own, an unknown column as a word, a path as no table name
// alone, a foreign key's constraint by its name, a long duplicate key cut
// short, a statement nested too deeply by itself; a quote alone is a
// column's heading and value. The screen must match
// sql_first_day_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlFirstDaySession, TranscriptMatches) {
  expect_transcript("sql_first_day_session", [](TestHome &home, const std::string &account) {
    link_sql_tools(home);
    run_sdml(account, "CREATE SCHEMA FIRSTDAY");
    run_sdml(account, "CREATE TABLE VB (K INT PRIMARY KEY, V INT, W DECIMAL(9,2), D DATE, N VARCHAR(10))");
    run_sdml(account, "CREATE TABLE P (PK INT PRIMARY KEY)");
    run_sdml(account, "CREATE TABLE C (CK INT PRIMARY KEY, X INT, FK INT REFERENCES P)");
  });
}
