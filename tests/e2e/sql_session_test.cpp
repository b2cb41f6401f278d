// SQL statements typed at kqsh over the demo account's CUST file
// (scripts/demo-files.sh): SELECT with a select list, WHERE and ORDER BY
// (ascending and descending), a statement typed over three lines, SET SQL
// alone reporting the session's settings, and the refusals of a RIGHT JOIN
// and of a tenth nested sub-query. The screen must match
// sql_session.expected; the rows selected were counted from the file's
// generator.
#include "transcript.h"

#include <filesystem>

using namespace velmora::test;

TEST(SqlSession, TranscriptMatches) {
  expect_transcript("sql_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
  });
}
