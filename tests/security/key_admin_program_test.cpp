// kqkeyadmin run as an administrator runs it: the master key and pass
// phrase come on standard input, export and import move every key record,
// and retag makes a store tagged by another machine readable again.
#include "encryption_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

using namespace velmora::test;
namespace enc = velmora::enc;

namespace {

constexpr const char *kMasterKey = "the installation's master key";

// Runs kqkeyadmin with its words and input; its exit status.
int keyadmin(const std::string &words, const std::string &input) {
  const std::string cmd = std::string(VELMORA_BUILD_DIR) + "/tools/kqkeyadmin " + words + " >/dev/null 2>&1";
  FILE *p = popen(cmd.c_str(), "w");
  if (p == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(KeyAdminProgram, ExportImportAndRetagThroughTheProgram) {
  in_engine([] {
    install_master_key(kMasterKey);
    make_encryption_files();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(make_key("k1", "p1", "user1"), 0);
    enc::KeyRec before;
    ASSERT_EQ(enc::read_key_record("k1", &before), 0);
    const std::string file = std::string(getkqhome(1)) + "/keys.export";

    const std::string input = std::string(kMasterKey) + "\nphrase\n";
    EXPECT_EQ(keyadmin("export " + file, "not the key\nphrase\n"), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(keyadmin("export " + file, ""), 2) << "no secrets on standard input";
    EXPECT_EQ(keyadmin("export", input), 2);
    EXPECT_EQ(keyadmin("export " + file + " -chown user1", input), 2) << "a change is old,new";
    ASSERT_EQ(keyadmin("export " + file, input), 0);
    ASSERT_TRUE(std::filesystem::exists(file));

    // The record is gone, and comes back by import under a renamed owner.
    ASSERT_EQ(ENC_delete_key("k1", "p1", 1), 0);
    enc::KeyRec k;
    EXPECT_NE(enc::read_key_record("k1", &k), 0);
    EXPECT_EQ(keyadmin("import " + file, std::string(kMasterKey) + "\nanother phrase\n"), 1);
    // The descriptor file's own record exists: the question about it is
  // answered "A" (all) on the same input.
  ASSERT_EQ(keyadmin("import " + file + " -chown user1,user2", input + "A\n"), 0);
    ASSERT_EQ(enc::read_key_record("k1", &k), 0);
    EXPECT_EQ(k.digest, before.digest);
    EXPECT_EQ(k.grantees, "user2");

    // A store tagged by another machine is refused here until retagged.
    enc::use_machine_tag("another machine");
    ASSERT_EQ(retag_keystore(), 0);
    enc::use_machine_tag("");
    EXPECT_NE(enc::read_key_record("k1", &k), 0);
    EXPECT_EQ(keyadmin("retag", "not the key\n"), 1);
    EXPECT_EQ(keyadmin("retag", std::string(kMasterKey) + "\n"), 0);
    EXPECT_EQ(enc::read_key_record("k1", &k), 0);
  });
}
