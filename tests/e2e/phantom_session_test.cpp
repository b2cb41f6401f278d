// A session through kqsh that starts a phantom and takes a task lock: the
// phantom (kqsh again, running one sentence) writes its output into a new
// record of "&PH&", which the session makes on first use; LISTU shows a
// second, sleeping phantom as a phantom beside the session; LOCK 5 shows in
// LIST.LOCKS until CLEAR.LOCKS gives it back. Process numbers in the
// screen text become "<PID>".
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;
namespace fs = std::filesystem;

namespace {
const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Replaces every run of digits that follows `before` with `with`; `after`,
// when not empty, must follow the digits. Trailing blanks after the digits
// are dropped when `drop_blanks` is set.
std::string mask_numbers(std::string s, const std::string &before, const std::string &after,
                         const std::string &with, bool drop_blanks = false) {
  for (size_t p = s.find(before); p != std::string::npos; p = s.find(before, p + 1)) {
    size_t e = p + before.size();
    while (e < s.size() && is_digit(s[e]))
      ++e;
    if (e == p + before.size() || s.compare(e, after.size(), after) != 0) continue;
    size_t end = e + after.size();
    if (drop_blanks)
      while (end < s.size() && s[end] == ' ')
        ++end;
    s.replace(p, end - p, with);
  }
  return s;
}

// Whether the name has the form SH_<digits>_<digits>.
bool is_output_record_name(const std::string &n) {
  if (n.rfind("SH_", 0) != 0) return false;
  size_t p = 3, digits = 0;
  while (p < n.size() && is_digit(n[p]))
    ++p, ++digits;
  if (digits == 0 || p >= n.size() || n[p] != '_') return false;
  ++p;
  const size_t start = p;
  while (p < n.size() && is_digit(n[p]))
    ++p;
  return p > start && p == n.size();
}
} // namespace

TEST(PhantomSession, TranscriptAndOutputRecord) {
  TestHome home;
  fs::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE", fs::copy_options::recursive);
  home.link_programs({"kqsh"});
  fs::create_symlink(kBuild + "/tools/create.file", home.home() + "/bin/create.file");
  TempDir account, io;
  const std::string records = io.str() + "/records", out = io.str() + "/out";
  io.write("records", TempDir::read(kSource + "/command/voc_template.tsv"));
  ASSERT_EQ(run_program(kBuild + "/hosts/kqmkvoc", account.str() + "/VOC", account.str(), records, out), 0)
      << TempDir::read(out);
  // The session sleeps until the first phantom has surely ended, and LISTU
  // comes long before the sleeping one ends, even on a loaded machine.
  io.write("script", "PHANTOM SH echo written by the phantom\n"
                     "PHANTOM SLEEP 8\n"
                     "SLEEP 3\n"
                     "LISTU\n"
                     "LOCK 5\n"
                     "LIST.LOCKS\n"
                     "CLEAR.LOCKS 5\n"
                     "LIST.LOCKS\n"
                     "QUIT\n");
  ASSERT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), io.str() + "/script", out), 0);
  std::string screen = TempDir::read(out);
  // The sleeping phantom outlives the session: wait for it to end.
  const std::string started = "Phantom process ";
  const size_t second = screen.find(started, screen.find(started) + 1);
  ASSERT_NE(second, std::string::npos) << screen;
  const int sleeper = std::atoi(screen.c_str() + second + started.size());
  for (int i = 0; i < 150 && sleeper > 0 && kill(sleeper, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  replace_all(screen, account.str(), "<ACCOUNT>");
  // LISTU's lines: the user id, process, login name, terminal number and
  // time differ from run to run; the mark of the own line and the kind of
  // terminal stay.
  screen = std::regex_replace(
      screen, std::regex(R"(([* ]) +-?\d+ +\d+  \S+ +([a-z]+):\d+ +[A-Z][a-z]{2} +\d+ \d\d:\d\d)"),
      "$1 <UID> <PID> <USER> $2 <TIME>");
  screen = mask_numbers(screen, "process ", " started", "process <PID> started");
  screen = mask_numbers(screen, " 5:", "", " 5:<PID>  ", true);
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/phantom_session.expected"));

  // The phantom's record: SH_<seconds>_<day>, holding what the sentence wrote.
  std::string name, text;
  for (int i = 0; i < 100; ++i) {
    for (const auto &e : fs::directory_iterator(account.path() / "&PH&"))
      if (e.path().filename().string().rfind("SH_", 0) == 0) name = e.path().filename().string();
    if (!name.empty()) text = TempDir::read(account.path() / "&PH&" / name);
    if (text.find("written by the phantom") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(is_output_record_name(name)) << name;
  EXPECT_NE(text.find("written by the phantom\n"), std::string::npos) << text;
}
