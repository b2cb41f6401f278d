// The sorter with the external sort program switched on: the real program
// built in tools/, and small stand-in scripts that capture the pipe or
// answer wrongly.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "fatal_of.h"
#include "sort_support.h"
#include "test_home.h"
#include "velmora/le_coding.h"

extern "C" int toosmall;

namespace {

namespace fs = std::filesystem;

class ExternalSort : public SortTest {
protected:
  void SetUp() override {
    SortTest::SetUp();
    config(KQC_KQTSORT, 1);
    fs::create_directories(engine_.home().home() + "/bin");
  }
  std::string program() const { return engine_.home().home() + "/bin/tsort"; }
  void use_real_program() const {
    fs::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/tsort", program());
  }
  void use_script(const std::string &body) const {
    std::ofstream(program()) << "#!/bin/sh\n" << body << "\n";
    chmod(program().c_str(), 0755);
  }
  static bool gone(pid_t pid) { return pid == 0 || kill(pid, 0) != 0; }
};

TEST_F(ExternalSort, RandomKeysSortedByTheProgramMatchAReferenceSort) {
  use_real_program();
  std::mt19937 gen(7);
  for (int n : {3, 5000, 5001}) {
    SCOPED_TRACE(n);
    open(false);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      keys.push_back(std::to_string(gen() % 1000000));
      insert(keys.back(), keys.back() + "." + std::to_string(i));
    }
    const pid_t pid = velmora::query::sort_program_pid();
    if (n < 4) {
      EXPECT_EQ(pid, 0) << "a sort that never fills a run never starts the program";
    } else {
      EXPECT_NE(pid, 0);
    }
    std::vector<std::string> got = finish();
    ASSERT_EQ(got.size(), keys.size());
    std::vector<std::string> got_keys;
    for (auto &id : got)
      got_keys.push_back(id.substr(0, id.find('.')));
    std::stable_sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
      return std::stoll(a) < std::stoll(b);
    });
    EXPECT_TRUE(got_keys == keys);
    EXPECT_TRUE(gone(pid)) << "the program is stopped at the end of the input";
    EXPECT_EQ(run_files(), 0);
    close();
  }
}

// The blocks on the pipe for a full run whose first item is 600 bytes long
// (the item is split over two blocks and only its first piece has its
// length) and for the last, shorter run (it carries the end-of-run marker).
// The stand-in program keeps the first four blocks, then acknowledges.
TEST_F(ExternalSort, ALongItemIsSplitOverBlocks) {
  const std::string capture = engine_.home().root() + "/pipe.bin";
  use_script("printf S\nhead -c 2048 > '" + capture + "'\nprintf C\nexec cat > /dev/null");
  open(true);
  std::string key(594, 'k');
  std::string big = key + "\xFE\xFF\xFF" + "ID" + "\n"; // 600 bytes
  ASSERT_EQ(big.size(), 600u);
  insert(key, "ID");
  insert("b", "B");
  insert("c", "C");
  insert("d", "D");
  insert("e", "E"); // the full run goes out
  EXPECT_TRUE(finish().empty()) << "the stand-in wrote nothing into the run file";
  ASSERT_TRUE(fs::exists(capture));
  std::ifstream in(capture, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size() % 512, 0u);
  auto word = [&](size_t at) {
    return velmora::load_le32(reinterpret_cast<const unsigned char *>(bytes.data() + at));
  };

  // Block 0: the header items; every block repeats its used offset after
  // its data.
  char notify[64];
  std::snprintf(notify, sizeof notify, "\\\\.\\pipe\\select%05dnotify", static_cast<int>(getpid()));
  std::string header;
  for (std::string item :
       {std::string(notify), std::string("4"), std::string("2"), std::string("32"), std::string("1"),
        std::to_string(toosmall), std::string("1"), std::string("1"), std::string("0")}) {
    unsigned char len[4];
    velmora::store_le32(len, static_cast<uint32_t>(item.size()));
    header.append(reinterpret_cast<char *>(len), 4);
    header += item;
  }
  const uint32_t used0 = word(0);
  EXPECT_EQ(used0, 4 + header.size());
  EXPECT_EQ(bytes.substr(4, header.size()), header);
  EXPECT_EQ(word(used0), used0);
  // Block 1: the length 600, then the first 500 bytes; used 508.
  EXPECT_EQ(word(512), 508u);
  EXPECT_EQ(word(512 + 4), 600u);
  EXPECT_EQ(bytes.substr(512 + 8, 500), big.substr(0, 500));
  EXPECT_EQ(word(512 + 508), 508u);
  // Block 2: the last 100 bytes right after the used word, then the next
  // item's length.
  const uint32_t used2 = word(1024);
  EXPECT_EQ(bytes.substr(1024 + 4, 100), big.substr(500));
  EXPECT_EQ(word(1024 + 104), 6u);
  EXPECT_EQ(bytes.substr(1024 + 108, 6), std::string("b\xFE\xFF\xFF") + "B\n");
  // Three items of 6 bytes each, no end-of-run marker (the run is full),
  // then the destination "tsort".
  EXPECT_EQ(used2, 104u + 3 * (4 + 6) + 4 + 5);
  EXPECT_EQ(bytes.substr(1024 + used2 - 5, 5), "tsort");
  EXPECT_EQ(word(1024 + used2), used2);
  // Block 3: the last run's one item, the marker, the run file's path.
  ASSERT_EQ(bytes.size(), 2048u);
  const uint32_t used3 = word(1536);
  EXPECT_EQ(word(1536 + 4), 6u);
  EXPECT_EQ(bytes.substr(1536 + 8, 6), std::string("e\xFE\xFF\xFF") + "E\n");
  EXPECT_EQ(word(1536 + 14), 2u);
  EXPECT_EQ(bytes.substr(1536 + 18, 2), std::string(2, '\0'));
  const uint32_t path_len = word(1536 + 20);
  const std::string path = bytes.substr(1536 + 24, path_len);
  EXPECT_EQ(path.rfind(temp_ + "/sort", 0), 0u) << path;
  EXPECT_EQ(used3, 24 + path_len);
  EXPECT_EQ(word(1536 + used3), used3);
  EXPECT_EQ(run_files(), 0);
  close();
}

TEST_F(ExternalSort, AWrongAcknowledgementIsFatal39415) {
  use_script("printf SX\nexec cat > /dev/null");
  open(true);
  const int msg = fatal_of([&] {
    for (int i = 0; i < 40; ++i)
      insert(std::to_string(i), std::to_string(i));
    qinsert(0, nullptr);
  });
  EXPECT_EQ(msg, 39415);
  const pid_t pid = velmora::query::sort_program_pid();
  close();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(run_files(), 0);
}

TEST_F(ExternalSort, KillingTheProgramMidSortIsAnErrorWithinASecond) {
  use_real_program();
  open(true);
  for (int i = 0; i < 5; ++i)
    insert(std::to_string(i), std::to_string(i));
  const pid_t pid = velmora::query::sort_program_pid();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto start = std::chrono::steady_clock::now();
  const int msg = fatal_of([&] {
    for (int i = 0; i < 1000; ++i)
      insert(std::to_string(i), std::to_string(i));
    qinsert(0, nullptr);
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(msg, 39415);
  EXPECT_LT(took, std::chrono::seconds(1));
  close();
  EXPECT_EQ(run_files(), 0);
}

TEST_F(ExternalSort, AMissingProgramIsFatal10014) {
  open(true);
  const int msg = fatal_of([&] {
    for (int i = 0; i < 5; ++i)
      insert(std::to_string(i), std::to_string(i));
  });
  EXPECT_EQ(msg, 10014);
  close();
}

} // namespace
