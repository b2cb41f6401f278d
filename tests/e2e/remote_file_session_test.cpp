// A session in one account counts the records of a dynamic file in another
// account through the remote-file server on this host: the VOC file pointer
// names "127.0.0.1:<port>!<other account>/CUST", and every record of the
// active select list is read over the remote-file protocol by the server's
// own file layer (one id is missing there).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "hashed_file_builder.h"
#include "kqnetd_session.h"
#include "transcript.h"

namespace velmora::test {
namespace {

TEST(RemoteFileSession, ListsAnotherAccountsFileThroughTheServer) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TestHome home;
  std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir a, b, io;
  // The other account's customers: a dynamic file with values and subvalues.
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 2;
  spec.separation = 2;
  RecordFileWriter w(b.str() + "/CUST", spec);
  w.add("C1", "Ann\xFE" "Paris\xFD" "Lyon\xFE" "12\xFC" "30");
  w.add("C2", "Bob\xFE" "Rome");
  w.write();
  KqnetdSession server("/");
  ASSERT_GT(server.port(), 0);

  const std::string list = io.str() + "/records", out = io.str() + "/out";
  write_text_file(list, TempDir::read(source + "/command/voc_template.tsv") + "CUST\tF\t127.0.0.1:" +
                            std::to_string(server.port()) + "!" + b.str() + "/CUST\tD_CUST\n");
  ASSERT_EQ(run_program(build + "/hosts/kqmkvoc", a.str() + "/VOC", a.str(), list, out), 0) << TempDir::read(out);
  std::filesystem::create_directories(a.path() / "D_CUST");
  ASSERT_EQ(run_program(build + "/hosts/kqsh", "", a.str(), source + "/tests/e2e/remote_file_session.script", out),
            0)
      << TempDir::read(out);
  std::string screen = TempDir::read(out);
  replace_all(screen, a.str(), "<ACCOUNT>");
  EXPECT_EQ(screen, TempDir::read(source + "/tests/e2e/remote_file_session.expected"));
}

} // namespace
} // namespace velmora::test
