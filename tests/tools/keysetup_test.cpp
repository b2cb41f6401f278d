// kqkeysetup: a key made or given is stored scrambled (mode 0600) where the
// configuration's reader finds it, checks against the installed key, and is
// replaced only by whoever gives the installed key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "test_home.h"
#include "velmora/kqconfig.h"

using namespace velmora::test;

namespace {

// Runs the program with its words; its exit status and standard output.
int keysetup(const std::string &words, std::string *out = nullptr) {
  const std::string cmd = std::string(VELMORA_BUILD_DIR) + "/tools/kqkeysetup " + words + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr)
    text += buf;
  const int st = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(KeySetup, MakesChecksAndReplacesTheMasterKey) {
  TestHome home;
  std::string made;
  ASSERT_EQ(keysetup("-g 20", &made), 0);
  ASSERT_EQ(made.size(), 21u);
  made.pop_back();
  const std::string file = home.home() + "/.kqmasterkey";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TempDir::read(file).find(made), std::string::npos) << "the key is kept scrambled";
  kqconfig_rec rec{};
  ASSERT_EQ(read_config(&rec, (home.home() + "/.kqconfig").c_str()), 0);
  EXPECT_EQ(rec.w[KQC_MASTERKEY_STATE], 1u);
  EXPECT_EQ(rec.w[KQC_MASTERKEY_LENGTH], 20u);

  const std::string keyfile = home.home() + "/key.txt";
  std::FILE *f = std::fopen(keyfile.c_str(), "w");
  std::fprintf(f, "%s\n", made.c_str());
  std::fclose(f);
  EXPECT_EQ(keysetup("-v @" + keyfile), 0);
  EXPECT_EQ(keysetup("-v wrongkey"), 1);
  EXPECT_EQ(keysetup("-k newkey"), 1) << "an installed key is replaced only with -o";
  EXPECT_EQ(keysetup("-k newkey -o wrongkey"), 1);
  EXPECT_EQ(keysetup("-k newkey -o @" + keyfile), 0);
  EXPECT_EQ(keysetup("-v newkey"), 0);
  EXPECT_EQ(keysetup("-x"), 2);
}
