// Listings through kqsh in an account holding the demo account's query
// files (scripts/demo-files.sh: D_VOC, CUST and D_CUST): LIST VOC, columns
// with conversions and formats, an association of 3 and 2 values giving 3
// rows, a total with its grand-total line, the vertical form and an item
// listing. The screen must match report_listing_session.expected.
#include "program_run.h"
#include "transcript.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// Runs tests/e2e/<name>.script through kqsh in an account holding the demo
// query files and compares the screen with <name>.expected.
void expect_demo_transcript(const std::string &name) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  const std::string out = io.str() + "/out";
  ASSERT_NO_FATAL_FAILURE(velmora::test::make_demo_query_account(account.str()));
  ASSERT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/" + name + ".script", out),
            0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  replace_all(screen, home.home(), "<HOME>");
  velmora::test::mask_heading_clock(screen);
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/" + name + ".expected"));
  EXPECT_TRUE(home.shm_objects().empty());
}

} // namespace

TEST(ReportListingSession, TranscriptMatches) {
  expect_demo_transcript("report_listing_session");
}

// SAMPLE n and SAMPLED n list the first n records, each record counted once
// however many lines its values fill, and the closing line says the listing
// was sampled; a sample larger than the records found lists them all and
// says so plainly. The screen must match report_sample_session.expected.
TEST(ReportListingSession, SampleCountsRecordsNotLines) {
  expect_demo_transcript("report_sample_session");
}
