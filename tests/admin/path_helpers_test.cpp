// The path comparisons as a table of path pairs, getdirnam on folders of
// the two directory-file kinds, and the small helpers: the last byte of a
// counted string, the system's error text and a program's output paged
// through print channel 0 (captured from standard output).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../storage/open_read_support.h"
#include "temp_dir.h"
#include "velmora/admin_utilities.h"
#include "velmora/kqmsg.h"

using velmora::test::TempDir;

namespace {

// Points into the string's own storage, so the result is valid just as long as that string lives
// unchanged.
const unsigned char *bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// The counted form takes each length before its pointer, while os_cmp below passes the pointer
// first. Lengths come from the strings, so no terminator is relied on here.
int path_cmp(const std::string &a, const std::string &b) {
  return STRpathcmp(static_cast<int32_t>(a.size()), bytes(a), static_cast<int32_t>(b.size()), bytes(b));
}

int os_cmp(const std::string &a, const std::string &b) {
  return osPathCompare(bytes(a), static_cast<int32_t>(a.size()), bytes(b), static_cast<int32_t>(b.size()));
}

// Runs fn with standard output and standard error captured into one text.
template <class F> std::string captured(int stream, F fn) {
  // Anything still buffered must go out before the switch, or earlier output would land in the
  // capture file.
  Pflush(0);
  std::fflush(nullptr);
  TempDir dir;
  const std::string out = dir.str() + "/out";
  // Keeps the real stream under another number, so that it can be put back after the run.
  const int saved = dup(stream);
  const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Only the descriptor named by stream is redirected; the other standard stream stays where it
  // was. Once duplicated, fd is no longer needed and can be closed.
  dup2(fd, stream);
  close(fd);
  fn();
  // The second flush has to come before the stream is restored, otherwise fn's buffered text would
  // go to the real output and be missing from the result.
  Pflush(0);
  std::fflush(nullptr);
  dup2(saved, stream);
  close(saved);
  return TempDir::read(out);
}

} // namespace

TEST(PathHelpers, ComparisonsTellAlikeOrNot) {
  struct Case {
    const char *a, *b;
    int path, os; // STRpathcmp and osPathCompare
  };
  const Case cases[] = {
      {"C:\\U\\a.txt", "c:/u/A.TXT", 0, 0},
      {"C:\\U", "C:\\U\\", -1, 1}, // lengths differ
      {"/data/x", "/data/y", -1, 1},
      {"", "", 0, 0},
      {"\xC4/b", "\xC4\\B", 0, 0}, // a byte above 127 compares as it stands
      {"\xC4", "\xE4", -1, 1},     // no folding above 127 in the C locale
      {"a/b", "A\\B", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(path_cmp(c.a, c.b), c.path);
    // The counted and the terminated form share one expected column because they must agree on
    // each pair.
    EXPECT_EQ(strpathcmp(c.a, c.b), c.path);
    EXPECT_EQ(os_cmp(c.a, c.b), c.os);
  }
  // The first 8 bytes, "/Home/A/", are alike but for case; a ninth brings in x against y.
  EXPECT_EQ(strpathncmp("/Home/A/x", "/home/a/y", 8), 0);
  EXPECT_EQ(strpathncmp("/Home/A/x", "/home/a/y", 9), -1);
  EXPECT_EQ(strpathncmp("abc", "abc", 4), -1) << "n longer than either string";
  EXPECT_EQ(strpathncmp("abc", "xyz", 0), 0);
}

TEST(PathHelpers, GetdirnamSplitsAtTheDirectoryFile) {
  TempDir dir;
  const std::string root = dir.str();
  std::filesystem::create_directories(root + "/accounts/A/CUSTOMERS");
  // Opening the stream is what creates the file; it stays empty, so the folder's kind is told by
  // the name alone.
  std::ofstream(root + "/accounts/A/CUSTOMERS/.Type30").flush();
  std::filesystem::create_directories(root + "/accounts/A/NOTES");
  std::ofstream(root + "/accounts/A/NOTES/.Type1").flush();
  std::ofstream(root + "/accounts/A/plain.txt").flush();

  struct Case {
    std::string path;
    int result;
    std::string directory, rest;
  };
  const Case cases[] = {
      {root + "/accounts/A/CUSTOMERS/1234", GETDIR_TYPE30, root + "/accounts/A/CUSTOMERS", "1234"},
      {root + "\\accounts\\A\\NOTES\\memo", GETDIR_TYPE1, root + "\\accounts\\A\\NOTES", "memo"},
      {root + "/accounts/A/plain.txt", GETDIR_PLAIN, root + "/accounts/A", "plain.txt"},
      {root + "/nothere/A/x", GETDIR_MISSING, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Each part can be as long as the whole path, plus its terminator.
    std::string d(c.path.size() + 1, '\0'), r(c.path.size() + 1, '\0');
    EXPECT_EQ(getdirnam(c.path.c_str(), d.data(), r.data()), c.result);
    if (c.result == GETDIR_MISSING) continue;
    // Reading through c_str() stops at the first zero byte; the string itself still has its full
    // buffer size and would never compare equal.
    EXPECT_EQ(std::string(d.c_str()), c.directory);
    EXPECT_EQ(std::string(r.c_str()), c.rest);
  }
}

TEST(PathHelpers, ArgumentsAreReplacedByNewCopies) {
  char a0[] = "kqsh", a1[] = "-x";
  char *argv[] = {a0, a1, nullptr};
  NLSargs2utf(2, argv);
  EXPECT_STREQ(argv[0], "kqsh");
  EXPECT_STREQ(argv[1], "-x");
  // The contents are equal, so the addresses have to show that a copy was made. The originals are
  // local arrays, and just the copies may go to KQfree.
  EXPECT_NE(argv[0], a0) << "the old strings are left to their owner";
  KQfree(argv[0]);
  KQfree(argv[1]);
}

TEST(SmallHelpers, LastByteErrorTextAndPagedOutput) {
  std::string s = "a/b\xFE/c";
  STR str{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
  // The bytes are a, /, b, 0xFE, /, c: the slash occurs at 1 and 4, and the later one is wanted.
  EXPECT_EQ(STRrchr(str, '/'), str.data + 4);
  EXPECT_EQ(STRrchr(str, 0xFE), str.data + 3) << "marks are searched alike";
  EXPECT_EQ(STRrchr(str, 'z'), nullptr);
  EXPECT_EQ(STRrchr(STR{0, nullptr}, '/'), nullptr);

  // errno is set inside the capture, whose own set-up may change it.
  EXPECT_EQ(captured(2,
                     [] {
                       errno = ENOENT;
                       nt_perror("open");
                     }),
            std::string("open: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(captured(2,
                     [] {
                       errno = ENOENT;
                       // Without a prefix the colon and blank are left out too.
                       nt_perror(nullptr);
                     }),
            std::string(std::strerror(ENOENT)) + "\n");

}

TEST(SmallHelpers, PagerShowsAProgramsOutputOnChannelZero) {
  velmora::test::in_engine([] {
    EXPECT_EQ(captured(1, [] { pager("/bin/echo", "echo", "paged", "out"); }), "paged out\n");
    EXPECT_EQ(captured(1, [] { pager("/bin/true", "true", nullptr, nullptr); }), "")
        << "a program that writes nothing prints nothing";
    const std::string big = captured(1, [] { pager("/bin/sh", "sh", "-c", "seq 1 40; echo x >&2"); });
    // 1 to 9 take 2 bytes each (18), 10 to 40 take 3 each (93), and "x" with its newline adds 2,
    // which makes 113. Only descriptor 1 is captured, so the x shows that the program's standard
    // error comes through the channel as well.
    EXPECT_EQ(big.size(), 113u) << "pieces arrive whole, standard error too";
    EXPECT_EQ(big.substr(big.size() - 5), "40\nx\n");
  });
}
