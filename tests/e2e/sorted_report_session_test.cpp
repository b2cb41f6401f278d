// Sorted reports through kqsh: LIST BY and BY.DSND and an SQL SELECT with
// ORDER BY list their rows in key order with each row's own values (the
// rows, records and all, come back from the sort). Rows that do not fit
// in one run go through the sort's run files and merges and list as they
// do in memory.
#include "transcript.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using velmora::test::expect_transcript;
using velmora::test::run_transcript;
using velmora::test::TempDir;
using velmora::test::TestHome;

TEST(SortedReportSession, TranscriptMatches) {
  expect_transcript("sorted_report_session");
}

TEST(SortedReportSession, RowsThroughRunFilesListAsInMemory) {
  constexpr int kRows = 1200; // more than two runs of the smallest run size
  TempDir io;
  const std::string script = io.str() + "/script";
  velmora::test::write_text_file(
      script, "SH mkdir T D_T && printf 'D\\n1\\n\\nName\\n8L\\nS\\n' > D_T/NAME && "
              "printf 'D\\n2\\n\\nAmount\\n6R\\nS\\n' > D_T/AMOUNT\n"
              "SH i=1; while [ $i -le " + std::to_string(kRows) +
                  " ]; do printf 'name%s\\n%s' $i $(( (i * 7919) % 10007 )) > T/$i; i=$((i+1)); done\n"
                  "LIST T BY AMOUNT NAME AMOUNT\nQUIT\n");
  std::string in_memory, through_files;
  run_transcript("sorted_report_session", in_memory, {}, script);
  run_transcript(
      "sorted_report_session", through_files,
      [](TestHome &home, const std::string &) { home.write_home_file(".kqconfig", "QSRUNSZ 500\nQSBRNCH 2\n"); },
      script);
  EXPECT_EQ(through_files, in_memory);
  // Each row: its id, its name ("name" and the id) and its amount, in
  // ascending order of the amounts.
  std::istringstream lines(through_files);
  std::string line;
  int rows = 0;
  long last = -1;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string id, name;
    long amount = -1;
    if (!(words >> id >> name >> amount) || name != "name" + id) continue;
    EXPECT_EQ(amount, (std::stol(id) * 7919) % 10007) << line;
    EXPECT_GE(amount, last) << line;
    last = amount;
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_NE(through_files.find(std::to_string(kRows) + " record(s) listed."), std::string::npos);
}
