// Managed file handles driven as the file layer drives them: files on disk,
// a small MFILES, reads through the handles after they were closed behind
// the owner's back.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/netfile.h"

using velmora::test::TempDir;

namespace {

// Each test starts with an empty table of the size it asks for.
class ManagedFiles : public ::testing::Test {
protected:
  void use_table(int slots) { velmora::storage::mf_table_init(slots); }
  void TearDown() override {
    while (MFcount > 0)
      MFclose(MFtable[0]);
    velmora::storage::mf_table_init(50);
  }
  bool registered(const MF *mf) const {
    for (int i = 0; i < MFcount; ++i)
      if (MFtable[i] == mf) return true;
    return false;
  }
  static std::string contents_for(int i) {
    std::string s;
    for (int k = 0; k < 4096; ++k)
      s += static_cast<char>('A' + (i * 7 + k) % 26);
    return s;
  }
  TempDir dir_{"velmora-mf"};
};

// Handles of this process open on the given file.
int handles_on(const std::filesystem::path &file) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == file) ++n;
  }
  return n;
}

TEST_F(ManagedFiles, SixFilesUnderLimitFourKeepTheirOwnBytesAndPositions) {
  use_table(4);
  constexpr int kFiles = 6;
  std::vector<std::string> paths;
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(contents_for(i));
    paths.push_back(dir_.write("f" + std::to_string(i), data.back()).string());
  }
  std::vector<MF> mf(kFiles);
  std::vector<std::int64_t> pos(kFiles, 0);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(MFopen(&mf[i], paths[i].data(), MF_READ, 0), 0);
    EXPECT_LE(MFcount, 3);
  }
  // Rounds of reads in turn: every handle is closed and reopened several
  // times, and each read continues where that file's last read ended.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(MFcheck(&mf[i]), 0);
      const int want = 10 + i + round;
      char buf[64];
      ASSERT_EQ(netread(mf[i].mf_fd, buf, want), want);
      EXPECT_EQ(std::string(buf, want), data[i].substr(pos[i], want)) << "file " << i << " round " << round;
      pos[i] += want;
      EXPECT_LE(MFcount, 3);
    }
    int open_now = 0;
    for (int i = 0; i < kFiles; ++i)
      open_now += handles_on(paths[i]);
    EXPECT_LE(open_now, 3);
  }
  for (auto &m : mf)
    MFclose(&m);
  EXPECT_EQ(MFcount, 0);
}

TEST_F(ManagedFiles, SweepSparesAKeptHandleTwiceAndACheckedOneOnce) {
  use_table(4);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(dir_.write("g" + std::to_string(i), "x").string());
  MF a{}, b{}, c{}, d{};
  ASSERT_EQ(MFopen(&a, paths[0].data(), MF_READ, 0), 0);
  ASSERT_EQ(MFopen(&b, paths[1].data(), MF_READ, 0), 0);
  ASSERT_EQ(MFopen(&c, paths[2].data(), MF_READ, 0), 0);
  ASSERT_EQ(MFcheck_keep(&a), 0);
  EXPECT_EQ(a.mf_clock, 2);
  // The fourth open must close one: a (count 2) outlives b and c (count 1),
  // so the hand passes a twice and takes b.
  ASSERT_EQ(MFopen(&d, paths[3].data(), MF_READ, 0), 0);
  EXPECT_EQ(a.mf_open, 1);
  EXPECT_EQ(b.mf_open, 0);
  EXPECT_EQ(b.mf_fd, -1);
  EXPECT_FALSE(registered(&b));
  EXPECT_TRUE(registered(&a));
  EXPECT_TRUE(registered(&d));
  EXPECT_EQ(MFcount, 3);
  // The trace ring records the sweep's close with the context of MFopen.
  bool seen = false;
  for (auto &e : MFtrace)
    if (e[0] == MFOP_LRU && e[1] == MFOP_OPEN + 9 && static_cast<int>(e[2]) == b.mf_serial) seen = true;
  EXPECT_TRUE(seen);
  for (MF *m : {&a, &b, &c, &d})
    MFclose(m);
}

TEST_F(ManagedFiles, PositionsBeyondTwoGiBSurviveAReopen) {
  use_table(8);
  const std::int64_t far = (std::int64_t{5} << 30) + 12345; // 5 GiB and a bit
  auto path = dir_.path() / "big";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, far), 6);
    ::close(fd);
  }
  std::string p = path.string();
  for (int large : {1, 0}) {
    MF mf{};
    ASSERT_EQ(MFopen(&mf, p.data(), MF_READ, large), 0);
    ASSERT_EQ(netlseekdisp(mf.mf_fd, static_cast<int32_t>(far), static_cast<int32_t>(far >> 32), SEEK_SET, 1),
              far);
    MFclose(&mf);
    EXPECT_EQ(mf.mf_pos, far);
    ASSERT_EQ(MFcheck(&mf), 0);
    char buf[6];
    ASSERT_EQ(netread(mf.mf_fd, buf, 6), 6) << "large " << large;
    EXPECT_EQ(std::string(buf, 6), "MARKER");
    MFclose(&mf);
  }
}

TEST_F(ManagedFiles, StreamsReopenAtTheirPositionWithoutAppendOrTruncation) {
  use_table(8);
  std::string rw = dir_.write("rw", "0123456789").string();
  MF s{};
  ASSERT_EQ(MFopen(&s, rw.data(), MF_RDWR | MF_STREAM, 0), 0);
  ASSERT_NE(s.mf_stream, nullptr);
  char buf[4];
  ASSERT_EQ(std::fread(buf, 1, 4, s.mf_stream), 4u);
  MFclose(&s);
  EXPECT_EQ(s.mf_pos, 4);
  ASSERT_EQ(MFcheck(&s), 0);
  ASSERT_EQ(std::fread(buf, 1, 2, s.mf_stream), 2u);
  EXPECT_EQ(std::string(buf, 2), "45");
  ASSERT_EQ(std::fwrite("ab", 1, 2, s.mf_stream), 2u);
  MFclose(&s);
  EXPECT_EQ(TempDir::read(rw), "012345ab89");

  std::string ap = dir_.write("append", "hello").string();
  MF a{};
  ASSERT_EQ(MFopen(&a, ap.data(), MF_WRITE | MF_APPEND, 0), 0);
  ASSERT_EQ(netwrite(a.mf_fd, "!", 1), 1); // appended
  MFclose(&a);
  ASSERT_EQ(MFcheck(&a), 0);
  // Reopened without append: a write lands where the handle points.
  ASSERT_EQ(netlseekdisp(a.mf_fd, 0, 0, SEEK_SET, 0), 0);
  ASSERT_EQ(netwrite(a.mf_fd, "J", 1), 1);
  MFclose(&a);
  EXPECT_EQ(TempDir::read(ap), "Jello!");
}

TEST_F(ManagedFiles, ReopenFollowsADynamicFileBetweenDirectoryAndPlainFile) {
  use_table(8);
  // A path naming a directory opens the directory's DATA.30.
  dir_.write("dyn/DATA.30", "data-of-dynamic");
  std::string dyn = (dir_.path() / "dyn").string();
  MF m{};
  m.mf_mode = MF_READ;
  m.mf_path = dyn.data();
  m.mf_fd = -1;
  ASSERT_EQ(MFcheck(&m), 0);
  char buf[4];
  ASSERT_EQ(netread(m.mf_fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  MFclose(&m);

  // A path ending in /DATA.30 whose directory became a plain file opens
  // the plain file.
  std::string data_path = (dir_.path() / "conv" / "DATA.30").string();
  dir_.write("conv/DATA.30", "old");
  MF n{};
  ASSERT_EQ(MFopen(&n, data_path.data(), MF_READ, 0), 0);
  MFclose(&n);
  std::filesystem::remove_all(dir_.path() / "conv");
  dir_.write("conv", "plain-file");
  ASSERT_EQ(MFcheck(&n), 0);
  ASSERT_EQ(netread(n.mf_fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "plai");
  MFclose(&n);

  // A directory is never a managed file of its own.
  MF d{};
  EXPECT_EQ(MFopen(&d, dyn.data(), MF_READ, 0), EISDIR);
  EXPECT_EQ(d.mf_open, 0);
  EXPECT_FALSE(registered(&d));
}

TEST_F(ManagedFiles, AFileReplacedBehindTheDescriptorIsRefusedOnReopen) {
  // The reopen reads the header under the file's header latch.
  velmora::test::AttachedEngine engine;
  ASSERT_TRUE(engine.ok());
  use_table(8);
  velmora::test::HashedFileSpec spec;
  spec.ctime = 1000;
  std::string path = velmora::test::write_hashed_file((dir_.path() / "HF").string(), spec);
  struct Case {
    const char *what;
    std::uint32_t new_ctime;
    std::uint32_t replaced;
    int result;
  };
  // Same stamp: the same file, reopened. A new stamp without a record of
  // the file it replaced (or an older one): refused. (A replacement that
  // names this file's stamp is followed by reopening the descriptor: the
  // close tests cover it.)
  const Case cases[] = {
      {"same file", 1000, 0, 0},
      {"replaced, no record", 2000, 0, 1},
      {"replaced, older record", 2000, 999, 1},
  };
  for (const auto &c : cases) {
    spec.ctime = 1000;
    spec.replaced = 0;
    velmora::test::write_hashed_file(path, spec);
    fdesc fd;
    ASSERT_EQ(velmora::test::open_test_descriptor(fd, path.data()), 0) << c.what;
    MFclose(&fd.fd_mf);
    // Replace the file on disk: a new inode with a new stamp.
    spec.ctime = c.new_ctime;
    spec.replaced = c.replaced;
    std::filesystem::remove(path);
    velmora::test::write_hashed_file(path, spec);
    EXPECT_EQ(MFcheck(&fd.fd_mf), c.result) << c.what;
    if (c.result == 1) {
      EXPECT_EQ(velmora::last_message_number(), KQMSG_FILE_REPLACED) << c.what;
      EXPECT_EQ(fd.fd_mf.mf_open, 0) << c.what;
      EXPECT_EQ(fd.fd_mf.mf_fd, -1) << c.what;
      EXPECT_FALSE(registered(&fd.fd_mf)) << c.what;
      EXPECT_EQ(handles_on(path), 0) << c.what;
    } else {
      EXPECT_EQ(fd.fd_mf.mf_open, 1) << c.what;
    }
    velmora::test::close_test_descriptor(fd);
  }
}

TEST_F(ManagedFiles, UnregisteredOpensAndInheritance) {
  use_table(8);
  std::string plain = dir_.write("plain", "p").string();
  std::string inherit = dir_.write("inherit", "i").string();
  std::string fresh = (dir_.path() / "fresh").string();
  std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  MF a{}, b{}, c{}, d{};
  ASSERT_EQ(MFopen(&a, plain.data(), MF_READ, 0), 0);
  ASSERT_EQ(MFopen(&b, inherit.data(), MF_READ | MF_INHERIT, 0), 0);
  ASSERT_EQ(MFopen(&c, fresh.data(), MF_RDWR | MF_EXCL, 0), 0);
  ASSERT_EQ(MFopen(&d, fifo.data(), MF_RDWR, 0), 0);
  EXPECT_TRUE(registered(&a));
  EXPECT_FALSE(registered(&b));
  EXPECT_FALSE(registered(&c));
  EXPECT_FALSE(registered(&d));
  EXPECT_NE(::fcntl(a.mf_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(b.mf_fd, F_GETFD) & FD_CLOEXEC, 0);
  // Exclusive create refuses an existing file.
  MF e{};
  EXPECT_EQ(MFopen(&e, fresh.data(), MF_RDWR | MF_EXCL, 0), EEXIST);
  for (MF *m : {&a, &b, &c, &d})
    MFclose(m);
}

TEST_F(ManagedFiles, AccessChoices) {
  use_table(8);
  std::string path = dir_.write("acc", "abc").string();
  MF m{};
  EXPECT_EQ(MFopen(&m, path.data(), 0, 0), EINVAL);
  ASSERT_EQ(MFopen(&m, path.data(), MF_BEST, 0), 0);
  EXPECT_EQ(m.mf_mode & 3, MF_RDWR);
  EXPECT_EQ(m.mf_mode & MF_BEST, 0);
  MFclose(&m);
  std::string missing = (dir_.path() / "none").string();
  EXPECT_EQ(MFopen(&m, missing.data(), MF_READ, 0), ENOENT);
  EXPECT_EQ(m.mf_open, 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(MFopen(&m, path.data(), MF_BEST, 0), 0);
    EXPECT_EQ(m.mf_mode & 3, MF_READ);
    MFclose(&m);
  }
}

TEST_F(ManagedFiles, NewFilesAreNeverWritableByOthers) {
  use_table(8);
  const mode_t old = ::umask(0);
  struct Case {
    const char *name;
    int how;
  };
  const Case cases[] = {{"managed", 0}, {"mopen", 1}, {"mcreat", 2}, {"mfopen", 3}};
  for (const auto &c : cases) {
    std::string p = (dir_.path() / c.name).string();
    switch (c.how) {
    case 0: {
      MF m{};
      ASSERT_EQ(MFopen(&m, p.data(), MF_RDWR | MF_CREATE, 0), 0);
      MFclose(&m);
      break;
    }
    case 1:
      ASSERT_EQ(::close(Mopen(p.c_str(), MFO_RDWR | MFO_CREAT | MFO_BINARY, 0x1B6)), 0);
      break;
    case 2:
      ASSERT_EQ(::close(Mcreat(p.c_str(), 0x1B6)), 0);
      break;
    case 3: {
      FILE *f = Mfopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      break;
    }
    }
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << c.name;
    if (c.how == 0 || c.how == 3) {
      EXPECT_EQ(st.st_mode & 0777, 0660u) << c.name;
    }
  }
  ::umask(old);
}

TEST(OpenFlags, RunTimeLibraryFlagsBecomeLinuxFlags) {
  struct Case {
    int crt;
    int linux_flags;
  };
  const Case cases[] = {
      {MFO_RDONLY | MFO_BINARY, O_RDONLY},
      {MFO_WRONLY, O_WRONLY},
      {MFO_RDWR | MFO_CREAT | MFO_BINARY, O_RDWR | O_CREAT}, // 0x8102
      {MFO_WRONLY | MFO_APPEND | MFO_TEXT, O_WRONLY | O_APPEND},
      {MFO_RDWR | MFO_CREAT | MFO_EXCL | MFO_TEMPORARY, O_RDWR | O_CREAT | O_EXCL},
      {MFO_WRONLY | MFO_TRUNC | MFO_NOINHERIT | MFO_SEQUENTIAL, O_WRONLY | O_TRUNC | O_CLOEXEC},
  };
  for (const auto &c : cases)
    EXPECT_EQ(velmora::storage::crt_open_flags_to_linux(c.crt), c.linux_flags) << std::hex << c.crt;
}

TEST_F(ManagedFiles, TableRoutines) {
  use_table(4);
  std::string p1 = dir_.write("t1", "1").string();
  MF a{}, b{};
  ASSERT_EQ(MFopen(&a, p1.data(), MF_READ, 0), 0);
  const int serial = a.mf_serial;
  EXPECT_EQ(MFnextserial(), serial + 1);
  MFforget(&a);
  EXPECT_FALSE(registered(&a));
  EXPECT_EQ(a.mf_open, 1); // forgotten, not closed
  MFremember(&a);
  MFremember(&a);
  EXPECT_EQ(MFcount, 1);
  b = a;
  MFreplace(&a, &b);
  EXPECT_TRUE(registered(&b));
  EXPECT_FALSE(registered(&a));
  MFclose(&b);
  EXPECT_EQ(MFcount, 0);
  EXPECT_EQ(MFclose_lru(), 1);
}

// Opens /dev/null until the process runs out of handles.
std::vector<int> exhaust_handles() {
  std::vector<int> fds;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

TEST_F(ManagedFiles, WrappersCloseManagedHandlesWhenTheProcessRunsOut) {
  std::string p1 = dir_.write("w1", "1").string();
  std::string p2 = dir_.write("w2", "2").string();
  std::string target = dir_.write("w3", "3").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    velmora::storage::mf_table_init(8);
    struct rlimit rl {
      64, 64
    };
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
    MF a{}, b{};
    if (MFopen(&a, p1.data(), MF_READ, 0) != 0 || MFopen(&b, p2.data(), MF_READ, 0) != 0) ::_exit(11);
    auto held = exhaust_handles();
    // Two managed handles to give up, then nothing left.
    if (Mopen(target.c_str(), MFO_RDONLY, 0) < 0) ::_exit(12);
    if (MFcount != 1) ::_exit(13);
    if (Mopen(target.c_str(), MFO_RDONLY, 0) < 0) ::_exit(14);
    if (MFcount != 0) ::_exit(15);
    errno = 0;
    if (Mopen(target.c_str(), MFO_RDONLY, 0) != -1 || errno != EMFILE) ::_exit(16);
    if (Mfopen(target.c_str(), "r") != nullptr || errno != EMFILE) ::_exit(17);
    // A managed reopen with nothing to close reports 24.
    if (MFcheck(&a) != EMFILE) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ManagedFiles, LongModeTextsAreCopiedWhole) {
  std::string p = dir_.write("m", "mode").string();
  FILE *f = Mfopen(p.c_str(), "r                                  ");
  ASSERT_NE(f, nullptr);
  char buf[4];
  EXPECT_EQ(std::fread(buf, 1, 4, f), 4u);
  std::fclose(f);
}

// A managed read of a handle that is open costs the read alone: after
// MFcheck of an open handle and the read, the child runs under strict
// seccomp, where any system call other than read, write and exit kills it.
TEST_F(ManagedFiles, ACachedManagedReadMakesNoOtherSystemCall) {
  use_table(8);
  std::string p = dir_.write("hot", "hot-path-bytes").string();
  MF m{};
  ASSERT_EQ(MFopen(&m, p.data(), MF_READ, 0), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::syscall(SYS_exit, 20);
    char buf[8];
    long ok = MFcheck(&m) == 0 && netread(m.mf_fd, buf, 8) == 8 && std::memcmp(buf, "hot-path", 8) == 0 &&
              MFcheck_keep(&m) == 0;
    ::syscall(SYS_exit, ok ? 0 : 21);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  MFclose(&m);
}

} // namespace
