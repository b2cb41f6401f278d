// TOXML records through the report writer's row set-up, over the demo
// account's CUST file (scripts/demo-files.sh): SAMPLE 4 writes four
// records; BREAK.ON with TOTAL writes the records and none of the break or
// total lines, on the terminal as in a TO file; a record whose WHEN takes
// no value writes nothing; SQL's SELECT DISTINCT writes each city once.
// The session ends by counting each TO file's record elements with
// xmllint, which also proves the file well formed. The screen must match
// toxml_rows_session.expected.
#include "transcript.h"

#include <filesystem>

using namespace velmora::test;

TEST(ToxmlRowsSession, TranscriptMatches) {
  expect_transcript("toxml_rows_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    home.home() + "/bin/create.file");
  });
}
