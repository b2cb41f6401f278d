// Transaction-logging entries through the helper program: the built
// kqtl_helper keeps the entries in the home; a stand-in script shows the
// command line; an empty reply is -1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "attached_engine.h"
#include "test_home.h"
#include "velmora/kqstr.h"
#include "velmora/lglog.h"
#include "velmora/tlentry.h"

using namespace velmora::test;

namespace {

std::string read_file(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

STR text(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

} // namespace

// Create, change and delete entries with the real helper: ids come back
// in order, the stored fields follow the requests, a missing entry is -1,
// and no temporary file is left behind.
TEST(TLEntries, CreateUpdateDisableDelete) {
  const int rc = run_in_child([] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    const std::string home = eng.home().home();
    std::filesystem::copy_file(std::string(VELMORA_BUILD_DIR) + "/tools/kqtl_helper",
                               home + "/bin/kqtl_helper");
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(createTLentry(text("ACCT"), "CUST", "CUST", 7, 30), 1);
    EXPECT_EQ(createTLentry(text("ACCT"), "ORD", "ORD", 8, 18), 2);
    const std::string store = home + "/kqtl.entries";
    const std::string fm = "\xFE";
    EXPECT_NE(read_file(store).find("1\tACCT" + fm + "CUST" + fm + "7" + fm + cwd + "/CUST/DATA.30\n"),
              std::string::npos)
        << read_file(store);
    EXPECT_NE(read_file(store).find("2\tACCT" + fm + "ORD" + fm + "8" + fm + cwd + "/ORD\n"),
              std::string::npos);
    EXPECT_EQ(updateTLentryField(2, 2, "ORDERS"), 0);
    EXPECT_EQ(disableTLentry(2), 0);
    EXPECT_NE(read_file(store).find("2\tACCT" + fm + "ORDERS" + fm + "0" + fm), std::string::npos)
        << read_file(store);
    EXPECT_EQ(updateTLentry(1, text("T"), "A", "B", 9), 0);
    EXPECT_NE(read_file(store).find("1\tT" + fm + "A" + fm + "9" + fm + "B\n"), std::string::npos);
    EXPECT_EQ(deleteTLentry(1), 0);
    EXPECT_EQ(deleteTLentry(1), -1);
    EXPECT_EQ(read_file(store).find("1\t"), std::string::npos);
    for (const auto &e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("kqtlhelper" + std::to_string(getpid()), 0) == 0)
        ADD_FAILURE() << "left behind: " << e.path();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// In the roll-forward process a deletion runs the helper with "Ld"; a
// helper that leaves the reply empty gives -1; a missing helper gives -1.
TEST(TLEntries, RollForwardCodeAndEmptyReply) {
  const int rc = run_in_child([] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    EXPECT_EQ(deleteTLentry(5), -1) << "no helper";
    eng.home().fake_program("kqtl_helper");
    LG_rollf_process = 1;
    EXPECT_EQ(deleteTLentry(5), -1) << "empty reply";
    LG_rollf_process = 0;
    EXPECT_EQ(updateTLentryField(6, 4, "/x"), -1);
    const std::string calls = eng.home().calls();
    EXPECT_NE(calls.find("kqtl_helper <Ld> <1> <"), std::string::npos) << calls;
    EXPECT_NE(calls.find("kqtl_helper <u> <6> <"), std::string::npos) << calls;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}
