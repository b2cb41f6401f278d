// Grouped SQL queries typed at kqsh over the demo account's CUST file
// (scripts/demo-files.sh) and an empty file EMPTY sharing its dictionary:
// GROUP BY one and two columns with COUNT(*), SUM, AVG, MIN and MAX; HAVING
// over set functions and over a grouped column; ORDER BY over a grouped
// result (a second sort, the group order reversed, and the group order
// itself); set functions without GROUP BY (also over no rows, where one row
// still comes back); COUNT(DISTINCT), SELECT DISTINCT, SELECT * and CUST.*,
// computed columns, customers with no city grouped together; and the
// refusals of a plain column beside a set function, an ungrouped column in
// the select list or HAVING, an ORDER BY column that is not an output
// column, GROUP BY with SELECT *, nested set functions, a set function in
// WHERE and DISTINCT used twice.
// The screen must match sql_grouping_session.expected, whose counts, sums
// and extremes were checked against the file's generator.
#include "transcript.h"

#include <filesystem>

using namespace velmora::test;

TEST(SqlGroupingSession, TranscriptMatches) {
  expect_transcript("sql_grouping_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/cdict", home.home() + "/bin/cdict");
    // Two customers without a city form a group of their own.
    write_text_file(account + "/CUST/901", "Nora Nil\n\n12345\n9011\n100");
    write_text_file(account + "/CUST/902", "Omar Nil\n\n20000\n9021\n200");
    std::filesystem::create_directory(account + "/EMPTY");
  });
}
