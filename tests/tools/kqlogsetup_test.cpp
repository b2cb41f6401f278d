// kqlogsetup logs: a home without a log configuration gets one and the
// fresh logs asked for; at the next start the logs a daemon used are
// removed and fresh ones made after them, unless they are to be kept (a
// roll-forward that did not finish).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.h"
#include "test_home.h"

using namespace velmora::test;

namespace {

constexpr long kFlagsAt = 32; // a log header's flags word; 1: fresh
constexpr int kSize = 128 * 1024;

int logsetup(const std::string &words, std::string *out) {
  const std::string cmd = std::string(VELMORA_BUILD_DIR) + "/tools/kqlogsetup logs " + words + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  out->clear();
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr)
    *out += buf;
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The logs of the directory by number: whether each is fresh.
std::map<int, bool> logs_in(const std::string &dir) {
  std::map<int, bool> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.rfind("lg", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    in.seekg(kFlagsAt);
    const int flags = in.get();
    out[std::stoi(name.substr(2))] = flags == 1;
  }
  return out;
}

// Marks a log as a daemon leaves it: no longer fresh.
void mark_used(const std::string &dir, int number) {
  std::fstream f(dir + "/lg" + std::to_string(number), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(kFlagsAt);
  f.put('\0');
}

} // namespace

TEST(LogSetup, MakesTheConfigurationAndKeepsFreshLogsForTheDaemon) {
  TestHome home;
  const std::string dir = home.root() + "/logs";
  const std::string words = dir + " " + std::to_string(kSize) + " 2";
  std::string said;
  ASSERT_EQ(logsetup(words, &said), 0) << said;
  EXPECT_NE(said.find("the log configuration made"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(home.home() + "/D_KQ_LOGS"));
  EXPECT_TRUE(std::filesystem::exists(home.home() + "/KQ_LOGS"));
  EXPECT_EQ(logs_in(dir), (std::map<int, bool>{{1, true}, {2, true}}));
  EXPECT_EQ(std::filesystem::file_size(dir + "/lg1"), static_cast<uintmax_t>(kSize));

  mark_used(dir, 1);
  ASSERT_EQ(logsetup(words, &said), 0) << said;
  EXPECT_EQ(logs_in(dir), (std::map<int, bool>{{2, true}, {3, true}}))
      << "the used log goes, the next is made";

  mark_used(dir, 2);
  ASSERT_EQ(logsetup(words + " -keep", &said), 0) << said;
  EXPECT_EQ(logs_in(dir), (std::map<int, bool>{{2, false}, {3, true}, {4, true}})) << "a used log kept";

  EXPECT_EQ(logsetup(dir + " 10 2", &said), 2) << "a size too small for a log";
}
