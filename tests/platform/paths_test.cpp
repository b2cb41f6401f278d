// Record-id file names, absolute paths, account directories and file status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"
#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"

using velmora::test::TempDir;

namespace {

// Takes ownership of a string the path functions return: copies it, then gives it back through
// KQfree. A null result becomes "<null>", so a refusal can be compared as text like any other
// answer.
std::string take(char *p) {
  std::string s = p ? p : "<null>";
  if (p) KQfree(p);
  return s;
}

// The length travels apart from the bytes, so an id with a NUL inside, such as the four-byte
// "\0\x1a\x1b\x1f" case, reaches eftoif whole.
std::string to_file(const std::string &id) {
  return take(eftoif(static_cast<int>(id.size()), reinterpret_cast<const unsigned char *>(id.data())));
}

// The STR points into the string's own bytes and owns nothing. A temporary argument lives until
// the end of the full expression, which covers a nested call like take(getacct(str_of("sub"))),
// but the STR must not be kept longer.
STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), (unsigned char *)s.data()};
}

} // namespace

// Reserved characters become "%" and a letter, control bytes "^" and a character, and "%" and "^"
// themselves are doubled. Bytes 0 and 26 give "^@" and "^Z", while 27 and 31 give "^1" and "^5". A
// leading dot gets a "%" but later dots stay, so "../etc/passwd" becomes "%..%Setc%Spasswd"; the
// id ".." is the exception, with both dots marked.
TEST(FileNames, IdsMapToSafeNamesAndBack) {
  struct Case {
    std::string id, name;
  } cases[] = {
      {"A/B", "A%SB"},
      {std::string("\x01%", 2), "^A%%"},
      {"", "%"},
      {".", "%."},
      {"..", "%.%."},
      {"../etc/passwd", "%..%Setc%Spasswd"},
      {"/abs", "%Sabs"},
      {"a\\b", "a%Bb"},
      {std::string("\0\x1a\x1b\x1f", 4), "^@^Z^1^5"},
      {"\"*:<>?|^", "%D%A%C%L%G%Q%V^^"},
      {"...", "%..."},
      {".profile", "%.profile"},
      {"\xfe\xfd\xc3\xa9", "\xfe\xfd\xc3\xa9"},
  };
  for (const auto &c : cases) {
    std::string name = to_file(c.id);
    EXPECT_EQ(name, c.name) << "id " << c.id;
    // A slash would split the name into directories, and "." or ".." would name a directory
    // instead of a record.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    // Names carry no NUL: compare the decoded id up to the first NUL.
    std::string back = take(iftoef(name.c_str()));
    EXPECT_EQ(back, std::string(c.id.c_str())) << "name " << name;
  }
}

// Decoding has to accept names that eftoif would not produce. An unknown "%" pair vanishes and a
// trailing "%" is dropped, but "^" before an unknown character stays as text, so "^%D" comes back
// unchanged instead of turning into "^" and a decoded "%D".
TEST(FileNames, ReadingNamesNotMadeByTheMapping) {
  struct Case {
    const char *name, *id;
  } cases[] = {{"%x", ""}, {"^7", "^7"}, {"a%", "a"}, {"^", "^"}, {"^%D", "^%D"}, {"%^", ""}};
  for (const auto &c : cases)
    EXPECT_EQ(take(iftoef(c.name)), c.id) << c.name;
  // NLSon is global state that changes how "%^" decodes: empty in the table above, "^" while it is
  // set. It goes back to 0 so that later tests see the plain mapping.
  NLSon = 1;
  EXPECT_EQ(take(iftoef("%^")), "^");
  NLSon = 0;
}

TEST(FileNames, RecordsStayInsideTheirDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "F");
  for (std::string id : {"..", ".", "../x", "a/../../y", "/tmp/z"}) {
    std::string name = to_file(id);
    // The mapping matters most for "/tmp/z": joining an absolute path with the filesystem "/"
    // operator discards the left side, so the raw id would leave the directory altogether.
    std::filesystem::path p = dir.path() / "F" / name;
    // The file must exist before the check, because canonical throws on a missing path. Both sides
    // are made canonical, so a symbolic link above the temporary directory cannot cause a false
    // mismatch.
    std::ofstream(p) << "x";
    EXPECT_EQ(std::filesystem::canonical(p).parent_path(), std::filesystem::canonical(dir.path() / "F"))
        << id;
  }
}

// Climbing stops at the root: from "/a/b", "../../../q" uses two steps to reach "/" and the third
// has no effect, giving "/q". A leading backslash counts as absolute, a "host!" prefix passes
// through untouched, and a relative base stays relative.
TEST(AbsPath, ResolvesAgainstTheBase) {
  struct Case {
    const char *path, *base, *want;
  } cases[] = {
      {"../x", "/a/b", "/a/x"},  {".", "/a/b", "/a/b"},
      {"", "/a/b", "/a/b"},      {"/y", "/a/b", "/y"},
      {"\\y", "/a/b", "\\y"},    {"./c/d", "/a/b", "/a/b/c/d"},
      {"../../..", "/a/b", "/"}, {"../../../q", "/a/b", "/q"},
      {"..", "/a/b", "/a"},      {"host!/p/q", "/a", "host!/p/q"},
      {"host!", "/a", "host!"},  {"x", "rel", "rel/x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(abspath(c.path, c.base)), c.want) << c.path;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(take(abspath("k", nullptr)), std::string(cwd) + "/k");
}

TEST(Accounts, NamesADirectoryButNeverClimbsOut) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "accts" / "SALES");
  std::filesystem::create_directories(dir.path() / "accts" / "HR" / "sub");
  std::filesystem::create_directories(dir.path() / "secret");
  auto old = std::filesystem::current_path();
  // Lookups depend on the process-wide current directory. From HR, "sub" is found directly and
  // "SALES" as a sibling, hence the "../" in its result. The old directory is restored at the end
  // for the tests that follow.
  std::filesystem::current_path(dir.path() / "accts" / "HR");
  EXPECT_EQ(take(getacct(str_of("sub"))), "sub");
  EXPECT_EQ(take(getacct(str_of("SALES"))), "../SALES");
  EXPECT_EQ(take(getacct(str_of("NONE"))), "<null>");
  EXPECT_EQ(take(getacct(str_of(""))), "<null>");
  // This directory exists, as do the targets of the next two paths, so the null results show that
  // climbing is refused and not merely that nothing was found.
  EXPECT_EQ(take(getacct(str_of("../../secret"))), "<null>");
  EXPECT_EQ(take(getacct(str_of("sub/../../SALES"))), "<null>");
  EXPECT_EQ(take(getacct(str_of(".."))), "<null>");
  std::string abs = (dir.path() / "accts" / "SALES").string();
  EXPECT_EQ(take(getacct(str_of(abs))), abs);
  std::filesystem::current_path(old);
}

TEST(FileStatus, IdentityFollowsTheFileNotThePath) {
  TempDir dir;
  auto a = dir.write("a", "hello");
  // A hard link gives one file two paths, so both must report the same inode and device, and the
  // link count becomes 2.
  std::filesystem::create_hard_link(a, dir.path() / "b");
  auto c = dir.write("c", "x");
  kq_stat_rec sa{}, sb{}, sc{}, sd{};
  ASSERT_EQ(kq_stat(a.c_str(), &sa), 0);
  ASSERT_EQ(kq_stat((dir.path() / "b").c_str(), &sb), 0);
  ASSERT_EQ(kq_stat(c.c_str(), &sc), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_dev, sb.st_dev);
  EXPECT_NE(sa.st_ino, sc.st_ino);
  EXPECT_EQ(sa.st_size, 5);
  EXPECT_EQ(sa.st_mode & 0xF000, 0x8000);
  EXPECT_EQ(sa.st_nlink, 2);
  ASSERT_EQ(kq_stat(dir.str().c_str(), &sd), 0);
  EXPECT_EQ(sd.st_mode & 0xF000, 0x4000);

  struct stat raw;
  ASSERT_EQ(::stat(a.c_str(), &raw), 0);
  // The record holds a 32-bit id folded from the system's wider inode number, so the raw value has
  // to be folded before comparing.
  EXPECT_EQ(sa.st_ino, velmora::fold_id(raw.st_ino));
  EXPECT_EQ(velmora::fold_id(0x0000000100000001ull), 1u); // halves cancel: never 0
  EXPECT_EQ(velmora::fold_id(0x1234567800000000ull), 0x12345678u);

  uint32_t ino = 0, dev = 0;
  ASSERT_EQ(nt_inode(a.c_str(), &ino, &dev), 0);
  EXPECT_EQ(ino, sa.st_ino);
  EXPECT_EQ(dev, sa.st_dev);
  // A path that does not exist still gets a stable, non-zero identity.
  uint32_t i1 = 0, i2 = 0;
  nt_inode("/no/such/file", &i1, nullptr);
  nt_inode("/no/such/file", &i2, nullptr);
  EXPECT_EQ(i1, i2);
  EXPECT_NE(i1, 0u);

  int fd = ::open(a.c_str(), O_RDONLY);
  kq_stat_rec sf{};
  ASSERT_EQ(kq_fstat(fd, &sf), 0);
  ::close(fd);
  EXPECT_EQ(sf.st_ino, sa.st_ino);
  EXPECT_EQ(kq_stat("/no/such/file", &sd), -1);
}

TEST(FileStatus, PipesSymbolicLinksAndAccess) {
  TempDir dir;
  auto fifo = (dir.path() / "p").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  kq_stat_rec st{};
  ASSERT_EQ(kq_stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0xF000, 0x1000);
  auto f = dir.write("f", "x");
  std::filesystem::create_symlink(f, dir.path() / "l");
  ASSERT_EQ(kq_lstat((dir.path() / "l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0xF000, 0xA000);
  EXPECT_EQ(kq_lstat("/no/such", &st), -1);
  // The record still held the symbolic link's data from the call before, so a zero here shows that
  // a failed call clears it.
  EXPECT_EQ(st.st_ino, 0u);

  errno = 0;
  EXPECT_EQ(nt_access("/no/such", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(nt_access(f.c_str(), 0), 0);
  EXPECT_EQ(nt_access(f.c_str(), 6), 0);
  chmod(f.c_str(), 0);
  // Root may read a file whose mode is 0, so the refusal can be tested only for other users.
  if (geteuid() != 0) {
    errno = 0;
    EXPECT_EQ(nt_access(f.c_str(), 4), -1);
    EXPECT_EQ(errno, EACCES);
  }
}

TEST(PathForms, SeparatorsTurnAndCaseStays) {
  char p[] = "A\\Dir\\File.TXT";
  convert_nt_path(p);
  EXPECT_STREQ(p, "A/Dir/File.TXT");
  unsigned char q[] = "x\\Y";
  STRconvert_nt_path(3, q);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(q)), "x/Y");
}

TEST(PathForms, NetworkPaths) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // nt_netpath takes the address of the pointer and may put another string there. The input
  // therefore comes from KQmalloc, so take can release whatever the pointer holds afterwards.
  auto run = [](std::string in, int *rc) {
    char *p = static_cast<char *>(KQmalloc(in.size() + 1));
    std::memcpy(p, in.c_str(), in.size() + 1);
    *rc = nt_netpath(&p);
    return take(p);
  };
  int rc = 9;
  EXPECT_EQ(run("remote!/data/x", &rc), "remote!/data/x");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("//otherhost/share/dir", &rc), "otherhost:LAN!share/dir");
  EXPECT_EQ(rc, 1);
  // The host's own name in upper case must still be recognised as this machine, which leaves the
  // path as it was with result 0, unlike "otherhost" above.
  for (char &c : host)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(std::string("//") + host + "/share", &rc), std::string("//") + host + "/share");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("//hostonly", &rc), "//hostonly");
  EXPECT_EQ(rc, -1);
  TempDir dir;
  EXPECT_EQ(run(dir.str(), &rc), dir.str()); // a local disk
  EXPECT_EQ(rc, 0);
}

TEST(PathForms, RuntimeOpenFlags) {
  TempDir dir;
  std::string f = (dir.path() / "n").string();
  int fd = velmora::open(f.c_str(), velmora::KQ_O_WRONLY | velmora::KQ_O_CREAT | velmora::KQ_O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "ab", 2), 2);
  close(fd);
  EXPECT_LT(velmora::open(f.c_str(), velmora::KQ_O_WRONLY | velmora::KQ_O_CREAT | velmora::KQ_O_EXCL, 0600),
            0);
  fd = velmora::open(f.c_str(), velmora::KQ_O_RDWR | velmora::KQ_O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  struct stat s;
  fstat(fd, &s);
  EXPECT_EQ(s.st_size, 0);
  close(fd);
}
