// The EXPLAIN report through kqsh over the demo account's CUST file
// (scripts/demo-files.sh), each EXPLAIN prompt answered from the DATA
// stack: the tuple restriction left for the rows with its conjuncts in
// cost order, the driver and its file scan, the sort list, the same with
// NOOPTIMIZE, a Q that ends the sentence, explicit ids, REQUIRE.INDEX
// refused when no index serves the criteria, and INQUIRING sentences that
// read the ids typed at their prompt (each on a page of its own; one not on
// file reported, one that fails the criteria not listed) whatever ids they
// name. The screen must match
// explain_session.expected.
#include "transcript.h"

using namespace velmora::test;

TEST(ExplainSession, TranscriptMatches) {
  expect_transcript("explain_session", [](TestHome &, const std::string &account) { make_demo_files(account); });
}

// With a 1 KB optimizer memory the distribution of OR over AND stops part
// way: the tuple restriction is left partly normalised and the listing
// selects the records that the same criteria select without optimizing.
TEST(ExplainSession, ATinyOptimizerMemoryStopsTheNormalisationAndTheQueryStillRuns) {
  expect_transcript("explain_memory_session", [](TestHome &home, const std::string &account) {
    home.write_home_file(".kqconfig", "OPTMEM 1\n");
    make_demo_files(account);
  });
}
