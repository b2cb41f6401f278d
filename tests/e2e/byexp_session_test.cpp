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
    TempDir io;
    write_text_file(io.str() + "/empty", "");
    ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                          io.str() + "/empty", io.str() + "/out"),
              0);
  });
}
