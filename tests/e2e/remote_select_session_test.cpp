// SELECT of a file on another host, then LIST with that list, shows what
// the same sentences show on the owning host: the account's VOC names the
// same dynamic file twice, as "127.0.0.1:<port>!<path>" (RCUST, selected
// and read through the remote-file server) and as a local path (LCUST).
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

TEST(RemoteSelectSession, SelectAndListOfARemoteFileShowWhatTheOwningHostShows) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TestHome home;
  std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir a, b, io;
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 2;
  spec.separation = 2;
  RecordFileWriter w(b.str() + "/CUST", spec);
  for (int i = 1; i <= 12; ++i)
    w.add("C" + std::to_string(i), "Name" + std::to_string(i) + "\xFE" "City" + std::to_string(i));
  w.write();
  KqnetdSession server("/");
  ASSERT_GT(server.port(), 0);

  const std::string list = io.str() + "/records", out = io.str() + "/out";
  write_text_file(list, TempDir::read(source + "/command/voc_template.tsv") + "RCUST\tF\t127.0.0.1:" +
                            std::to_string(server.port()) + "!" + b.str() + "/CUST\tD_CUST\n" + "LCUST\tF\t" +
                            b.str() + "/CUST\tD_CUST\n");
  ASSERT_EQ(run_program(build + "/hosts/kqmkvoc", a.str() + "/VOC", a.str(), list, out), 0) << TempDir::read(out);
  std::filesystem::create_directories(a.path() / "D_CUST");
  ASSERT_EQ(run_program(build + "/hosts/kqsh", "", a.str(), source + "/tests/e2e/remote_select_session.script", out),
            0)
      << TempDir::read(out);
  std::string screen = TempDir::read(out);
  replace_all(screen, a.str(), "<ACCOUNT>");
  velmora::test::mask_heading_clock(screen);
  EXPECT_EQ(screen, TempDir::read(source + "/tests/e2e/remote_select_session.expected"));
  // The remote half and the local half show the same lines.
  const size_t local = screen.find(">SELECT LCUST");
  ASSERT_NE(local, std::string::npos);
  std::string remote_half = screen.substr(0, local), local_half = screen.substr(local);
  local_half = local_half.substr(0, local_half.find(">QUIT"));
  remote_half = remote_half.substr(remote_half.find(">SELECT RCUST"));
  replace_all(local_half, "LCUST", "RCUST");
  EXPECT_EQ(remote_half, local_half);
}

} // namespace
} // namespace velmora::test
