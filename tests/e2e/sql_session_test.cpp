// SQL statements typed at kqsh over the demo account's CUST file
// (scripts/demo-files.sh): SELECT with a select list, WHERE and ORDER BY
// (ascending and descending), a statement typed over three lines, SET SQL
// alone reporting the session's settings, and the refusals of a RIGHT JOIN
// and of a tenth nested sub-query. A name AS (or an alias without AS) gives
// an expression stands for it later in the statement: in the select list,
// in WHERE and in ORDER BY; through such a name a set function is refused
// in WHERE (950127) and any in GROUP BY (950276). The screen must match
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
