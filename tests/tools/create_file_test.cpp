// create.file run by mkfile from the home's "bin" folder: files made through
// the engine's creation, an existing name refused, and the caller's words
// passed as they stand (no shell ever reads them).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_home.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"

namespace fs = std::filesystem;

namespace {

int run_mkfile(const std::string &words) {
  STR s{static_cast<int32_t>(words.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(words.data()))};
  return mkfile(s);
}

std::vector<unsigned char> read_bytes(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(CreateFileProgram, MakesFilesAndNeverOverwrites) {
  velmora::test::TestHome home;
  fs::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file", home.home() + "/bin/create.file");
  const std::string dir = home.root();
  ASSERT_EQ(run_mkfile(dir + "/H 2 3 4"), 0);
  auto h = read_bytes(dir + "/H");
  ASSERT_EQ(h.size(), 2048u + 3u * 2048u);
  EXPECT_EQ(velmora::storage::load_le32(h.data()) >> 16, FH_MAGIC_HIGH);
  ASSERT_EQ(run_mkfile(dir + "/DYN 30 5"), 0);
  EXPECT_TRUE(fs::exists(dir + "/DYN/DATA.30"));
  // mkfile's closing "1" makes a bare name a type-1 directory file.
  ASSERT_EQ(run_mkfile(dir + "/DIR"), 0);
  EXPECT_TRUE(fs::exists(dir + "/DIR/.Type1"));

  // An existing name: refused, left as it was.
  std::ofstream(dir + "/H", std::ios::binary | std::ios::app) << "x";
  const auto before = read_bytes(dir + "/H");
  EXPECT_EQ(run_mkfile(dir + "/H 18 7 2"), 1);
  EXPECT_EQ(read_bytes(dir + "/H"), before);

  // Words are not commands: a name full of shell syntax is a name.
  EXPECT_EQ(run_mkfile(dir + "/a;touch " + dir + "/PWNED"), 2); // the type is not a number
  EXPECT_EQ(run_mkfile(dir + "/b`touch${IFS}PWNED2`$(id) 19"), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/b`touch${IFS}PWNED2`$(id)"));
  EXPECT_FALSE(fs::exists(dir + "/PWNED"));
  EXPECT_FALSE(fs::exists("PWNED2"));
  EXPECT_EQ(run_mkfile(dir + "/T 26"), 1); // no such type
}

TEST(CreateFileProgram, MissingProgramIsAFailure) {
  velmora::test::TestHome home;
  EXPECT_NE(run_mkfile(home.root() + "/H 2 3 4"), 0);
  EXPECT_FALSE(fs::exists(home.root() + "/H"));
}

} // namespace
