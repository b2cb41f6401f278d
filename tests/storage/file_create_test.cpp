// File creation: new files of every type and layout against golden images
// written by hand (tests/storage/golden/file_create), the dynamic file's
// linear-hashing start, refusals that leave existing files alone, clean-up
// after a failed write, and two processes racing to create one name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden_image.h"
#include "open_read_support.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqpaths.h"
#include "velmora/nlstext.h"

namespace fs = std::filesystem;
using velmora::test::in_engine;
using velmora::test::open_path;
using velmora::test::TempDir;

namespace {

std::vector<unsigned char> read_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> golden(const std::string &name) {
  return velmora::test::golden_image("file_create", name);
}

// Checks the creation time at byte 516 and clears it for the comparison.
void take_ctime(std::vector<unsigned char> &image, std::uint32_t before) {
  ASSERT_GE(image.size(), 520u);
  const std::uint32_t t = velmora::storage::load_le32(image.data() + 516);
  EXPECT_GE(t, before);
  EXPECT_LE(t, static_cast<std::uint32_t>(std::time(nullptr)));
  std::fill(image.begin() + 516, image.begin() + 520, 0);
}

int make(const std::string &path, int type, std::int64_t modulus, int separation, int layout,
         std::int64_t large = 1628) {
  return do_mkdb(path.c_str(), type, static_cast<uint32_t>(modulus), static_cast<uint32_t>(modulus >> 32),
                 separation, 20, 50, 80, static_cast<uint32_t>(large), static_cast<uint32_t>(large >> 32),
                 "1", 0, 0644, layout);
}

struct GoldenCase {
  const char *golden;
  int type;
  std::int64_t modulus;
  int separation;
  int layout;
};

class FileCreateGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(FileCreateGolden, NewFileMatchesTheHandWrittenImage) {
  const GoldenCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.str() + "/F";
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(make(path, c.type, c.modulus, c.separation, c.layout), 0);
  const bool dynamic = c.type == 30;
  auto image = read_bytes(dynamic ? path + "/DATA.30" : path);
  take_ctime(image, before);
  EXPECT_EQ(image, golden(c.golden));
  if (dynamic) {
    EXPECT_EQ(read_bytes(path + "/OVER.30"), golden("dynamic_over.txt"));
    EXPECT_TRUE(fs::is_regular_file(path + "/.Type30"));
    EXPECT_EQ(fs::file_size(path + "/.Type30"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryTypeAndLayout, FileCreateGolden,
    ::testing::Values(GoldenCase{"hashed_l1.txt", 2, 3, 4, 1}, GoldenCase{"hashed_l3.txt", 2, 3, 4, 3},
                      GoldenCase{"hashed_l5.txt", 2, 3, 4, 5}, GoldenCase{"hashed_odd_l3.txt", 18, 2, 3, 3},
                      GoldenCase{"dynamic_l1.txt", 30, 5, 2, 1}, GoldenCase{"dynamic_l3.txt", 30, 5, 2, 3},
                      GoldenCase{"dynamic_l5.txt", 30, 5, 2, 5},
                      // A B-tree file always has one 8192-byte root node,
                      // whatever modulus and separation are asked.
                      GoldenCase{"btree_l1.txt", 25, 7, 4, 1}, GoldenCase{"btree_l3.txt", 25, 7, 4, 3},
                      GoldenCase{"btree_l5.txt", 25, 1, 16, 5},
                      // A partitioned file always has layout 1 and blocks of
                      // at least 1024 bytes.
                      GoldenCase{"partitioned.txt", 27, 9, 1, 5}),
    [](const auto &info) {
      std::string n = info.param.golden;
      return n.substr(0, n.find('.'));
    });

TEST(FileCreate, LayoutZeroFollowsTheConfiguration) {
  TempDir dir;
  ASSERT_EQ(make(dir.str() + "/F", 2, 1, 2, 0), 0);
  const auto image = read_bytes(dir.str() + "/F");
  EXPECT_EQ(velmora::storage::load_le32(image.data()), FH_MAGIC_LAYOUT3); // 64BIT_FILES 0
}

TEST(FileCreate, DirectoryFilesAndTheirMarkers) {
  TempDir dir;
  ASSERT_EQ(make(dir.str() + "/D1", 1, 0, 0, 0), 0);
  ASSERT_EQ(make(dir.str() + "/D19", 19, 0, 0, 0), 0);
  EXPECT_TRUE(fs::is_regular_file(dir.str() + "/D1/.Type1"));
  EXPECT_TRUE(fs::is_empty(dir.str() + "/D19"));
  // With NLS on, the hidden map record names the map and its flag word;
  // saved lists are never mapped.
  NLSon = 1;
  const int saved = make(dir.str() + "/&SAVEDLISTS&", 1, 0, 0, 0);
  const int header = make(dir.str() + "/H", 2, 1, 2, 3);
  NLSon = 0;
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(TempDir::read(dir.path() / "&SAVEDLISTS&" / ".kqnlsmap"), "NONE\n0");
  ASSERT_EQ(header, 0);
  const auto image = read_bytes(dir.str() + "/H");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.data() + 304)), "NONE"); // map name
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.data() + 204)), "NONE"); // sort map
  EXPECT_EQ(velmora::storage::load_le32(image.data() + 200), 0u);
}

// Each refusal prints its message, returns -1 and leaves the disk as it was.
TEST(FileCreate, RefusalsLeaveTheDiskAlone) {
  TempDir dir;
  const std::string f = dir.str() + "/F", d = dir.str() + "/D", p = dir.str() + "/P";
  ASSERT_EQ(make(f, 2, 3, 4, 3), 0);
  ASSERT_EQ(make(d, 30, 5, 2, 3), 0);
  ASSERT_EQ(make(p, 27, 1, 2, 1), 0);
  const auto file_before = read_bytes(f), data_before = read_bytes(d + "/DATA.30"),
             part_before = read_bytes(p);

  struct Refusal {
    std::string path;
    int type;
    std::int64_t modulus;
    int separation;
    int layout;
    const char *message;
  };
  const Refusal cases[] = {
      {f, 2, 7, 2, 5, "Message[MDB0006]\n"},   // an existing hashed file
      {f, 25, 1, 16, 3, "Message[MDB0006]\n"}, // ... asked as a B-tree file
      {p, 27, 1, 2, 1, "Message[MDB0006]\n"},  // an existing part list
      {d, 30, 9, 2, 3, "Message[MDB0003]\n"},  // an existing dynamic file
      {d, 19, 0, 0, 0, "Message[MDB0003]\n"},  // ... asked as a directory file
      // 2^20 groups of 2048 bytes pass 2 GB with 32-bit offsets.
      {dir.str() + "/BIG", 2, 1 << 20, 4, 1, "Message[MDB0011]\n"},
      {dir.str() + "/" + std::string(300, 'x'), 2, 1, 2, 3, "Message[MDB0013]\n"},
      {dir.str() + "/NOPARENT/F", 2, 1, 2, 3, "Message[MDB0003]\n"},
      {dir.str() + "/BADMOD", 2, 0, 2, 3, "Message[MDB0004]\n"},
      {dir.str() + "/BADTYPE", 26, 1, 2, 3, "Message[MDB0004]\n"},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStdout();
    const int rc = make(c.path, c.type, c.modulus, c.separation, c.layout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message) << c.path.substr(0, 80);
    EXPECT_EQ(rc, -1);
  }
  EXPECT_EQ(read_bytes(f), file_before);
  EXPECT_EQ(read_bytes(d + "/DATA.30"), data_before);
  EXPECT_EQ(read_bytes(p), part_before);
  for (const char *gone : {"/BIG", "/BADMOD", "/BADTYPE"})
    EXPECT_FALSE(fs::exists(dir.str() + gone)) << gone;
}

// A write that fails part way (the file-size limit) leaves nothing behind.
TEST(FileCreate, FailedGroupWriteLeavesNothing) {
  TempDir dir;
  for (int type : {30, 2}) {
    const std::string path = dir.str() + "/T" + std::to_string(type);
    const int status = velmora::test::run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {
        16384, 16384
      };
      setrlimit(RLIMIT_FSIZE, &lim);
      std::fclose(stdout);
      return make(path, type, 100, 2, 3) == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << type;
    EXPECT_FALSE(fs::exists(path)) << type;
  }
}

// Of several processes creating one name at once, exactly one succeeds,
// for a file and for a dynamic file's directory.
TEST(FileCreate, ConcurrentCreatorsOneWins) {
  TempDir dir;
  for (int type : {2, 30}) {
    const std::string path = dir.str() + "/RACE" + std::to_string(type);
    constexpr int kCreators = 6;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kCreators; ++i) {
      kids.push_back(velmora::test::start_child([&] {
        char c;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1); // all start together
        std::fclose(stdout);
        return make(path, type, 50, 2, 3) == 0 ? 0 : 1;
      }));
    }
    ::close(go[0]);
    ::close(go[1]); // releases every creator
    int winners = 0;
    for (pid_t k : kids)
      winners += velmora::test::wait_exit(k) == 0;
    EXPECT_EQ(winners, 1) << type;
    const auto data = read_bytes(type == 30 ? path + "/DATA.30" : path);
    EXPECT_EQ(data.size(), 1024u + 50u * 1024u) << type;
  }
}

// A new dynamic file never takes the identity (device and inode) that an
// entry of the shared dynamic-file table still holds for a removed file:
// the directory is made again under another identity and renamed into
// place, and nothing of the detour is left.
TEST(FileCreate, DynamicFileAvoidsAnIdentityStillShared) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/DYN";
    // The identity the next directory here gets: the one just freed.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    kq_stat_rec held{};
    ASSERT_EQ(kq_stat(path.c_str(), &held), 0);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    unsigned char *table = velmora::ms_located(DBshmseg, MSW_DYNFILES);
    const std::uint32_t entries = velmora::ms_config_word(DBshmseg, KQC_T30FILE);
    unsigned char *entry = nullptr;
    for (std::uint32_t i = 0; i < entries && entry == nullptr; ++i) {
      unsigned char *e = table + std::size_t{i} * T30_ENTRY_SIZE;
      if (velmora::storage::load_le32(e + T30_ENTRY_DEV) == 0 &&
          velmora::storage::load_le32(e + T30_ENTRY_INO) == 0)
        entry = e;
    }
    ASSERT_NE(entry, nullptr);
    velmora::storage::store_le32(entry + T30_ENTRY_DEV, held.st_dev);
    velmora::storage::store_le32(entry + T30_ENTRY_INO, held.st_ino);

    EXPECT_EQ(make(path, 30, 3, 2, 3), 0);
    kq_stat_rec made{};
    ASSERT_EQ(kq_stat(path.c_str(), &made), 0);
    EXPECT_FALSE(made.st_dev == held.st_dev && made.st_ino == held.st_ino);
    for (const auto &e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind("mkdb0", 0), std::string::npos) << e.path();
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(open_path(fd, path, &status), 1) << status;
    if (fd.fd_isopen) DBclose(&fd);
    std::memset(entry, 0, T30_ENTRY_SIZE);
  });
}

// New files of every kind open, and take and give back records, where the
// readers look for their groups, odd separations included.
TEST(FileCreate, NewFilesOpenAndHoldRecords) {
  in_engine([] {
    TempDir dir;
    struct Kind {
      int type, separation, layout;
    } kinds[] = {{2, 3, 1}, {18, 4, 5}, {30, 3, 3}, {30, 2, 5}, {27, 3, 1}};
    int n = 0;
    for (const Kind &k : kinds) {
      const std::string path = dir.str() + "/K" + std::to_string(n++);
      SCOPED_TRACE(path);
      ASSERT_EQ(make(path, k.type, 7, k.separation, k.layout), 0);
      DFswitch = 1; // a partitioned file opens without parts here
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status;
      EXPECT_EQ(fd.fd_datastart, (k.separation & 1) ? 1024 : k.separation * 512);
      if (k.type != 27) {
        for (int i = 0; i < 200; ++i)
          ASSERT_EQ(DBwrite(&fd, velmora::test::key("R" + std::to_string(i)),
                            velmora::test::key(std::string(40 + i, 'x')), 0, &status),
                    0);
        for (int i = 0; i < 200; i += 7)
          EXPECT_EQ(velmora::test::read_record(fd, "R" + std::to_string(i), &status),
                    std::string(40 + i, 'x'));
      }
      DBclose(&fd);
    }
  });
}

} // namespace
