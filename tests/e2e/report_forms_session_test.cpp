// Reports through kqsh over the demo account's CUST file
// (scripts/demo-files.sh), each screen compared with its transcript:
// - report_variables_session: the report @-variables that EVAL columns read
//   per row: @NI counts the records listed (a sampled sentence and an SQL
//   SELECT alike), @NV is the value a BY.EXP row stands for and 1 on a row
//   that explodes nothing, @NS 1.
// - sql_report_forms_session: the SQL select list's report forms: TOTAL
//   alone, BREAK ON with and without its text, BREAK.ON, BREAK SUPPRESS,
//   AVERAGE and CALC before a column, and PERCENT over two tables refused.
// - explicit_ids_session: a sentence's WITH @ID = "X" and its list of
//   values, and SQL's IN list, read by key (EXPLAIN shows the ids; a value
//   naming no record is not reported), while an OR with another field
//   stays a scan.
// The values were worked out from the file's generator.
#include "transcript.h"

#include <filesystem>

using namespace velmora::test;

namespace {

void demo_files_and_compiler(TestHome &home, const std::string &account) {
  make_demo_files(account);
  std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
}

} // namespace

TEST(ReportVariablesSession, TranscriptMatches) {
  expect_transcript("report_variables_session", demo_files_and_compiler);
}

TEST(SqlReportFormsSession, TranscriptMatches) {
  expect_transcript("sql_report_forms_session", demo_files_and_compiler);
}

TEST(ExplicitIdsSession, TranscriptMatches) {
  expect_transcript("explicit_ids_session", demo_files_and_compiler);
}
