// create.file run by mkfile from the home's "bin" folder: files made through
// the engine's creation, an existing name refused, and the caller's words
// passed as they stand (no shell ever reads them).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_home.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"

namespace fs = std::filesystem;

namespace {

int run_mkfile(const std::string &words) {
  STR s{static_cast<int32_t>(words.size()),
        reinterpret_cast<unsigned char *>(const_cast<char *>(words.data()))};
  return mkfile(s);
}

std::vector<unsigned char> read_bytes(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Each test runs in a process of its own: the home a process reads first
// stays its home.
void in_child(const std::function<void()> &body) {
  EXPECT_EQ(velmora::test::run_in_child([&] {
              body();
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
}

TEST(CreateFileProgram, MakesFilesAndNeverOverwrites) {
  in_child([] {
    velmora::test::TestHome home;
    fs::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                       home.home() + "/bin/create.file");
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
  });
}

TEST(CreateFileProgram, MissingProgramIsAFailure) {
  in_child([] {
    velmora::test::TestHome home;
    EXPECT_NE(run_mkfile(home.root() + "/H 2 3 4"), 0);
    EXPECT_FALSE(fs::exists(home.root() + "/H"));
  });
}

} // namespace

// ---- The object-code file of a BASIC program file (mkdoto) ---------------

#include "attached_engine.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"

namespace {

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string voc_record(const std::string &id, int *status) {
  STR r = DBread(&VOC, text(id), status);
  std::string s(reinterpret_cast<char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  return s;
}

std::string take(char *p) {
  std::string s = p != nullptr ? p : "<null>";
  KQfree(p);
  return s;
}

TEST(ObjectFile, FoundMadeOrRefusedThroughVoc) {
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    fs::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                       eng.home().home() + "/bin/create.file");
    const std::string acct = eng.home().root() + "/acct", other = eng.home().root() + "/other";
    fs::create_directories(acct);
    fs::create_directories(other);
    if (chdir(acct.c_str()) != 0) return 3;
    auto mk = [](const std::string &p, int type) {
      return do_mkdb(p.c_str(), type, 3, 0, 2, 0, 0, 0, 0, 0, "1", 0, 0644, 3);
    };
    EXPECT_EQ(mk("VOC", 18), 0);
    EXPECT_EQ(mk("BP", 1), 0);
    EXPECT_EQ(mk("D_BP", 3), 0);
    EXPECT_EQ(mk(other + "/FP", 19), 0);
    EXPECT_EQ(mk(other + "/FP.O", 19), 0);
    EXPECT_TRUE(DBopenvoc(&VOC));
    int status = 0;
    const std::string fm = "\xFE";
    for (const auto &[id, rec] : std::vector<std::pair<std::string, std::string>>{
             {"BP", "F" + fm + "BP" + fm + "D_BP"},
             {"FP", "F" + fm + other + "/FP" + fm + other + "/D_FP"},
             {"GONE", "F" + fm + other + "/GONE" + fm + other + "/D_GONE"},
             {"REM", "Q" + fm + "SALES" + fm + "BP"},
             {"VERB", "V" + fm + "X"},
             {"VERB.O", "V" + fm + "X"}})
      EXPECT_EQ(DBwrite(&VOC, text(id), text(rec), 0, &status), 0) << id;

    // Inside the account: made by create.file, of the program file's kind.
    EXPECT_EQ(take(mkdoto(text("BP"), 1, 1)), "BP.O");
    EXPECT_TRUE(fs::exists(acct + "/BP.O/.Type1"));
    EXPECT_EQ(voc_record("BP.O", &status), "F" + fm + "BP.O" + fm + "D_BP.O");
    EXPECT_EQ(take(mkdoto(text("BP,SUB"), 0, 1)), "BP.O"); // found now, nothing made
    EXPECT_EQ(take(mkdoto(text("BP"), 0, 0)), "<null>");   // BP.L: not made without the create flag
    EXPECT_FALSE(fs::exists(acct + "/BP.L"));

    // A program file by full path: a pointer beside it, kept only when the
    // object file is there.
    EXPECT_EQ(take(mkdoto(text("FP"), 1, 1)), other + "/FP.O");
    EXPECT_EQ(voc_record("FP.O", &status), "F" + fm + other + "/FP.O" + fm + other + "/D_FP.O");
    EXPECT_EQ(take(mkdoto(text("GONE"), 1, 1)), "<null>");
    voc_record("GONE.O", &status);
    EXPECT_EQ(status, 1) << "the pointer to a missing file is taken back";

    // Records that are not file pointers.
    EXPECT_EQ(take(mkdoto(text("VERB"), 1, 1)), "<null>");
    EXPECT_EQ(take(mkdoto(text("VERB"), 1, 0)), "<null>");
    EXPECT_EQ(take(mkdoto(text("NOSUCH"), 1, 1)), "<null>");
    DBclose(&VOC);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
