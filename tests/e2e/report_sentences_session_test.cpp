// Query-language listings through kqsh over the demo account's query files
// (scripts/demo-files.sh): a HEADING with its options, SORT with one and two
// BREAK.ON levels and a TOTAL column (the '-' and '=' lines and the grand
// total), a heading showing the break value ('B') with a page after each
// break, COUNT.SUP, SUM and STAT, associated columns, the vertical form,
// labels three across answered from a paragraph's DATA line, an item
// listing; SELECT, SSELECT and SEARCH with their closing messages; REFORMAT
// into a second file. The screen must match report_sentences_session.expected.
#include "transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using velmora::test::expect_transcript;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;
using velmora::test::write_text_file;

TEST(ReportSentencesSession, TranscriptMatches) {
  expect_transcript("report_sentences_session", [](TestHome &, const std::string &account) {
    TempDir io;
    write_text_file(io.str() + "/empty", "");
    // demo-files.sh makes its files in the folder it runs in.
    ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                          io.str() + "/empty", io.str() + "/voc_lines"),
              0);
    std::filesystem::create_directory(account + "/CUST2");
  });
}

// The query verbs a new account's VOC ships (command/voc_template.tsv): the
// account's records add only the CUST file, so STAT, CHECK.SUM,
// SEARCH, ESEARCH, LIST.LABEL and SORT.LABEL run as a user of a new account
// types them, each with its answers on the following lines. The screen
// must match shipped_verbs_session.expected.
TEST(ShippedVerbsSession, ANewAccountRunsEveryQueryVerb) {
  expect_transcript("shipped_verbs_session",
                    [](TestHome &, const std::string &account) { velmora::test::make_demo_files(account); });
}
