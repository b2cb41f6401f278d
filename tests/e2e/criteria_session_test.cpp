// Selection through kqsh over the demo account's CUST file
// (scripts/demo-files.sh): WITH on data fields joined by AND and OR, COUNT
// with a criterion, the I-descriptor AGE compiled by cdict on its first use
// (its item grows from 5 to 19 fields, and the next sentence uses the code
// as it is), an EVAL column and a WHEN on the ORDERS association. The
// screen must match criteria_session.expected; the records selected were
// counted from the file's generator.
#include "transcript.h"

#include <filesystem>

using namespace velmora::test;

TEST(CriteriaSession, TranscriptMatches) {
  expect_transcript("criteria_session", [](TestHome &home, const std::string &account) {
    TempDir io;
    write_text_file(io.str() + "/empty", "");
    ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                          io.str() + "/empty", io.str() + "/out"),
              0);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
  });
}
