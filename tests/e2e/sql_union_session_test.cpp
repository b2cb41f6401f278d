// UNION queries typed at kqsh over the demo account's CUST file
// (scripts/demo-files.sh): UNION drops the rows both members give,
// UNION ALL keeps them, ORDER BY sorts the union's rows by position, three
// members, and members with different numbers of columns are refused;
// a converted column (AMOUNT, MD2) is converted once, and ORDER BY over it
// sorts by its value.
// The screen must match sql_union_session.expected, whose rows were
// checked against the file's generator.
#include "transcript.h"

using namespace velmora::test;

TEST(SqlUnionSession, TranscriptMatches) {
  expect_transcript("sql_union_session", [](TestHome &home, const std::string &account) {
    (void)home;
    make_demo_files(account);
  });
}
