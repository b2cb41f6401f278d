// SET SQL typed at kqsh: alone it reports the session's settings; values
// out of range are refused and change nothing; given values are applied
// and reported by the next SET SQL; LOCKS ON without an earlier TRACEARRAY
// changes nothing; OPTIMSCAN after TRACEARRAY is the scan trace; a trace
// log named with a path is refused and nothing is made outside the trace
// folder, a plain name is opened there (owner-only) and closed with a last
// entry by the next SET SQL that replaces the ring. A SELECT still runs
// afterwards.
#include "transcript.h"

#include <filesystem>
#include <sys/stat.h>

using namespace velmora::test;

TEST(SetSqlSession, TranscriptMatchesAndTheTraceLogStaysInTheTraceFolder) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TestHome home;
  std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  make_demo_account(account.str(), "set_sql_session");
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", source + "/scripts/demo-files.sh", account.str(), io.str() + "/empty",
                        io.str() + "/files"),
            0);
  const std::string out = io.str() + "/out";
  ASSERT_EQ(run_program(build + "/hosts/kqsh", "", account.str(), source + "/tests/e2e/set_sql_session.script", out),
            0)
      << TempDir::read(out);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  EXPECT_EQ(screen, TempDir::read(source + "/tests/e2e/set_sql_session.expected"));

  const std::string log = home.home() + "/temp/sql.log";
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(TempDir::read(log).find("trace log closed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/escape.log"));
  EXPECT_FALSE(std::filesystem::exists(home.home() + "/temp/sub"));
  EXPECT_TRUE(home.shm_objects().empty());
}
