// Exploded sorts through kqsh over the demo account's CUST file
// (scripts/demo-files.sh): SORT ... BY.EXP on the multivalued ORD.NO lists
// one line per order, each line showing only that order's number and its
// associated amount; a WHEN that rejects one order (or several) leaves
// exactly those lines out. The screen must match byexp_session.expected;
// the orders and amounts were worked out from the file's generator.
#include "transcript.h"

using namespace velmora::test;

TEST(ByExpSession, TranscriptMatches) {
  expect_transcript("byexp_session", [](TestHome &, const std::string &account) {
    make_demo_files(account);
  });
}
