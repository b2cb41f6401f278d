// The shell program as a user runs it: it opens the account in the current
// folder (or says the folder is none), runs the sentences it reads, quits
// at QUIT or at the end of its input, and leaves no shared object of the
// installation behind.
#include "hashed_file_builder.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

// Runs kqsh in folder with input on its standard input; its exit status and
// everything it wrote.
int run_kqsh(const std::string &folder, const std::string &input, std::string *out) {
  TempDir io;
  const std::string in = io.str() + "/in", o = io.str() + "/out";
  std::ofstream(in) << input;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(90);
    if (!freopen(in.c_str(), "r", stdin) || !freopen(o.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(91);
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqsh";
    execl(prog.c_str(), "kqsh", static_cast<char *>(nullptr));
    _exit(92);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *out = TempDir::read(o);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(Kqsh, OpensTheAccountAndQuitsLeavingNothingShared) {
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
  TempDir account;
  {
    velmora::test::RecordFileWriter voc(account.str() + "/VOC", velmora::test::HashedFileSpec{});
    voc.add("RELLEVEL", "X\xFE" "1\xFE\xFE" "IDEAL");
    voc.add("QUIT", "V\xFEQUIT\xFEI");
    voc.write();
  }
  std::string out;
  // An unknown word typed at the prompt is explained and help is offered
  // (declined with N).
  EXPECT_EQ(run_kqsh(account.str(), "\nWHO\nN\nQUIT\nnever read\n", &out), 0);
  EXPECT_NE(out.find("kqsh: account " + account.str()), std::string::npos) << out;
  EXPECT_NE(out.find("Do you want help (Y/N)?"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  // The input ending while help is offered ends the session.
  EXPECT_EQ(run_kqsh(account.str(), "WHO\n", &out), 0);
  EXPECT_NE(out.find("Do you want help (Y/N)?"), std::string::npos) << out;
  EXPECT_TRUE(home.shm_objects().empty());

  // Not an account: it says so and goes on, running nothing; QUIT or the
  // end of the input quits.
  TempDir plain;
  EXPECT_EQ(run_kqsh(plain.str(), "WHO\nQUIT\nnever read\n", &out), 0);
  EXPECT_NE(out.find("is not an account"), std::string::npos) << out;
  EXPECT_NE(out.find("\"WHO\" was not run"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  EXPECT_EQ(run_kqsh(plain.str(), "", &out), 0);
  EXPECT_TRUE(home.shm_objects().empty());

  // A VOC that is a folder of records is no account's VOC: it says so.
  TempDir folder_voc;
  std::filesystem::create_directories(folder_voc.str() + "/VOC");
  EXPECT_EQ(run_kqsh(folder_voc.str(), "", &out), 0);
  EXPECT_NE(out.find("its VOC is not a hashed file"), std::string::npos) << out;
  EXPECT_TRUE(home.shm_objects().empty());
}
