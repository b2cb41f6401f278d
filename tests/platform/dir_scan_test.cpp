// Directory services as the file layer and the account utilities call
// them: mkpath making a file deep below a directory, rmpath removing it and
// the directories it empties, nt_rmtree removing trees without following
// links, and mktnam reserving unique temporary names.
#include "velmora/breakkey.h"
#include "velmora/dirscan.h"

#include "temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> g_failed;
void note_failure(const char *name) {
  g_failed.push_back(name ? name : "(scan)");
}

TEST(DirScan, MkpathMakesDirectoriesWithTheDirectorysModeAndEmptiesTheFile) {
  TempDir t;
  const std::string d = t.str() + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
  const mode_t old = ::umask(077); // the umask must not narrow the modes
  mkpath(d.c_str(), "a/b/f");
  EXPECT_EQ(mode_of(d + "/a"), 0750u);
  EXPECT_EQ(mode_of(d + "/a/b"), 0750u);
  EXPECT_EQ(mode_of(d + "/a/b/f"), 0640u);
  // An existing file is emptied; a backslash separates too.
  t.write("d/a/b/f", "old contents");
  mkpath(d.c_str(), "a\\b/f");
  EXPECT_EQ(fs::file_size(d + "/a/b/f"), 0u);
  ::umask(old);
}

TEST(DirScan, MkpathStopsAtAComponentThatIsNotADirectory) {
  TempDir t;
  t.write("d/a", "a plain file");
  const std::string d = t.str() + "/d";
  testing::internal::CaptureStderr();
  mkpath(d.c_str(), "a/b/f");
  mkpath((t.str() + "/missing").c_str(), "f");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists(d + "/a/b"));
  EXPECT_FALSE(exists(t.str() + "/missing"));
  EXPECT_NE(err.find("MKP0002"), std::string::npos) << err; // no catalogue in this process's home
  EXPECT_NE(err.find("missing"), std::string::npos) << err;
}

TEST(DirScan, RmpathRemovesEmptiedParentsButNeverTheDirectory) {
  TempDir t;
  const std::string d = t.str() + "/d";
  t.write("d/a/b/f", "x");
  t.write("d/a/keep", "x");
  rmpath(d.c_str(), "a/b/f");
  EXPECT_FALSE(exists(d + "/a/b"));
  EXPECT_TRUE(exists(d + "/a/keep")); // a holds something else: kept
  rmpath(d.c_str(), "a/keep");
  EXPECT_FALSE(exists(d + "/a"));
  EXPECT_TRUE(exists(d));
  // A missing file removes nothing.
  t.write("d/x/y", "x");
  rmpath(d.c_str(), "x/nothing");
  EXPECT_TRUE(exists(d + "/x/y"));
}

// The walks as the directory files use them: silent, the made directories
// narrowed by the umask, and a failed write taking away only what it made.
TEST(DirScan, SilentWalksUndoOnlyWhatTheyMade) {
  TempDir t;
  const std::string d = t.str() + "/d";
  t.write("d/old/keep", "x");
  ::unlink((d + "/old/keep").c_str()); // d/old: an empty directory made earlier
  const velmora::DirPathOptions quiet{false, false};
  const mode_t saved = ::umask(022);

  testing::internal::CaptureStderr();
  std::string first;
  ASSERT_TRUE(velmora::make_path_directories(d, "old/new/deeper/rec", 0777, quiet, &first));
  EXPECT_EQ(first, d + "/old/new");
  EXPECT_EQ(mode_of(d + "/old/new/deeper"), 0755u);
  // Undone up to the first directory made: the older one stays, empty as
  // it is.
  velmora::remove_path_directories(d, "old/new/deeper/rec", quiet, first);
  EXPECT_FALSE(exists(d + "/old/new"));
  EXPECT_TRUE(exists(d + "/old"));

  // A walk stopped part-way (a component too long to make): what it made
  // goes again, and nothing is printed.
  first.clear();
  const std::string rel = "m1/m2/" + std::string(300, 'x') + "/rec";
  EXPECT_FALSE(velmora::make_path_directories(d, rel, 0777, quiet, &first));
  EXPECT_EQ(first, d + "/m1");
  EXPECT_TRUE(exists(d + "/m1/m2"));
  velmora::remove_path_directories(d, rel, quiet, first);
  EXPECT_FALSE(exists(d + "/m1"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ::umask(saved);
}

TEST(DirScan, RmtreeRemovesTreesWithoutFollowingLinks) {
  TempDir t;
  const std::string d = t.str() + "/d";
  t.write("d/f1", "x");
  t.write("d/sub/deep/f2", "x");
  t.write("outside/precious", "x");
  ASSERT_EQ(::symlink((t.str() + "/outside").c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((t.str() + "/outside").c_str(), (d + "/sub/link").c_str()), 0);
  g_failed.clear();
  EXPECT_EQ(nt_rmtree(d.c_str(), "*.*", 1, 0, note_failure), 0);
  EXPECT_TRUE(g_failed.empty());
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_TRUE(exists(t.str() + "/outside/precious"));
}

TEST(DirScan, RmtreePatternRecursionAndReadOnlyFiles) {
  TempDir t;
  const std::string d = t.str() + "/d";
  t.write("d/a.tmp", "x");
  t.write("d/b.dat", "x");
  t.write("d/ro.tmp", "x");
  t.write("d/sub.tmp/inner", "x");
  ASSERT_EQ(::chmod((d + "/ro.tmp").c_str(), 0444), 0);
  // Without recursion directories stay; without force a read-only file is
  // skipped and that is no error.
  g_failed.clear();
  EXPECT_EQ(nt_rmtree(d.c_str(), "*.tmp", 0, 0, note_failure), 0);
  EXPECT_FALSE(exists(d + "/a.tmp"));
  EXPECT_TRUE(exists(d + "/b.dat"));
  EXPECT_TRUE(exists(d + "/ro.tmp"));
  EXPECT_TRUE(exists(d + "/sub.tmp/inner"));
  EXPECT_TRUE(g_failed.empty());
  // With force and recursion the rest of the matches go.
  EXPECT_EQ(nt_rmtree(d.c_str(), "*.tmp", 1, 1, note_failure), 0);
  EXPECT_FALSE(exists(d + "/ro.tmp"));
  EXPECT_FALSE(exists(d + "/sub.tmp"));
  EXPECT_TRUE(exists(d + "/b.dat"));
  // A directory that cannot be scanned is reported and gives 2.
  g_failed.clear();
  EXPECT_EQ(nt_rmtree((t.str() + "/missing").c_str(), "*.*", 1, 0, note_failure), 2);
  EXPECT_EQ(g_failed.size(), 1u);
}

TEST(DirScan, ReaddirAfterTheLastEntryKeepsGivingNull) {
  TempDir t;
  t.write("one", "x");
  DIR *d = ::opendir(t.str().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d))
    names.push_back(e->d_name);
  EXPECT_EQ(names.size(), 3u); // ".", ".." and "one"
  EXPECT_EQ(::readdir(d), nullptr);
  ::closedir(d);
}

TEST(TempNames, MktnamReservesAUniqueNameExclusively) {
  TempDir t;
  const auto bad = reinterpret_cast<char *>(-1);
  std::string six = t.str() + "/wXXXXXX";
  EXPECT_EQ(mktnam(six.data()), bad);

  char pid[16];
  std::snprintf(pid, sizeof pid, "%010d", static_cast<int>(getpid()));
  std::string seven = t.str() + "/wXXXXXXX";
  ASSERT_EQ(mktnam(seven.data()), seven.data());
  EXPECT_EQ(seven, t.str() + "/w" + std::string(pid + 5) + "aa");
  EXPECT_EQ(mode_of(seven), 0600u);
  // The next one skips the name now taken; a planted link is never used.
  std::string again = t.str() + "/wXXXXXXX";
  ASSERT_EQ(::symlink("/nonexistent-target", (t.str() + "/w" + std::string(pid + 5) + "ab").c_str()), 0);
  ASSERT_EQ(mktnam(again.data()), again.data());
  EXPECT_EQ(again, t.str() + "/w" + std::string(pid + 5) + "ac");
  // Twelve X take all ten digits; more X are left as they stand.
  std::string twelve = t.str() + "/XXXXXXXXXXXXXX";
  ASSERT_EQ(mktnam(twelve.data()), twelve.data());
  EXPECT_EQ(twelve, t.str() + "/XX" + pid + "aa");
  // A folder that does not exist gives -1.
  std::string nowhere = t.str() + "/no/wXXXXXXX";
  EXPECT_EQ(mktnam(nowhere.data()), bad);
}

} // namespace
