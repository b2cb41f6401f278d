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
    make_demo_files(account);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
  });
}
