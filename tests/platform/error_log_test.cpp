// The error log: slots of 256 bytes after a 10-byte counter, wrapping after
// MAXERRLOGENT lines, and no lost or torn lines when processes log at once.
#include "engine_child.h"

#include "velmora/errlayer.h"
#include "velmora/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

using namespace velmora::test;

namespace {

// Children log numbered warnings, and the parent then takes the raw errlog apart. Slot n covers
// bytes n * 256 to n * 256 + 255, so the counter sits in slot 0 and lines start at slot 1. The
// argument of each warning identifies its line, which lets the tests tell overwritten, lost and
// mixed lines apart. A slot beyond the end of the file comes back empty and fails the size checks.
std::string slot(const std::string &log, int n) {
  return log.size() >= static_cast<size_t>(n + 1) * 256 ? log.substr(n * 256, 256) : std::string();
}

std::string counter(const std::string &log) {
  return log.substr(0, 10);
}

// Logs warnings 15004 with the given arguments in a child attached to the
// installation (so that MAXERRLOGENT comes from its configuration).
int log_warnings(int first, int count) {
  return in_child([&] {
    ASSERT_EQ(velmora_attach(), 1);
    errinit(nullptr);
    velmora::ErrorLayer l(LAYER_VERB);
    for (int i = 0; i < count; ++i) {
      // One capture per warning keeps the printed copy out of the test output; its destructor
      // restores the output before the next pass.
      CaptureStdout cap("/dev/null");
      warning(15004, first + i);
    }
    velmora_detach();
  });
}

} // namespace

TEST(ErrorLog, LinesWrapAfterMaxerrlogent) {
  struct Case {
    int max, lines;
    const char *next;
    // With a maximum of 3, four lines fill slots 1, 2 and 3 and then slot 1 again, leaving 2 as
    // the next slot. With a maximum of 1, every line goes to slot 1.
    int last_slot;
  } cases[] = {{3, 4, "2\n", 1}, {1, 2, "1\n", 1}, {5, 2, "3\n", 2}};
  for (const Case &c : cases) {
    TestHome home("MAXERRLOGENT " + std::to_string(c.max) + "\n");
    install_messages(home);
    home.write_home_file("errlog", "");
    ASSERT_EQ(log_warnings(100, c.lines), 0);
    std::string log = TempDir::read(home.home() + "/errlog");
    // The counter is the number and a line feed, filled up to 10 bytes with NULs: "2\n" is
    // followed by eight of them.
    EXPECT_EQ(counter(log), std::string(c.next) + std::string(10 - strlen(c.next), '\0')) << c.max;
    std::string line = slot(log, c.last_slot);
    ASSERT_EQ(line.size(), 256u);
    EXPECT_EQ(line[0], '\n');
    // Arguments start at 100, so the last of four lines carries 103; finding it in slot 1 proves
    // that the first line was overwritten.
    std::string text = "Unable to start the alarm thread (error " + std::to_string(100 + c.lines - 1) + ")";
    EXPECT_NE(line.find("  0 "), std::string::npos) << line;
    EXPECT_NE(line.find(text), std::string::npos) << c.max << ": " << line;
  }
}

TEST(ErrorLog, NoLogFileMeansNothingIsLogged) {
  TestHome home;
  install_messages(home);
  ASSERT_EQ(log_warnings(1, 2), 0);
  EXPECT_FALSE(std::ifstream(home.home() + "/errlog").good());
}

TEST(ErrorLog, TwoProcessesLoggingAtOnceLoseAndTearNothing) {
  // Above the 2000 lines written here, so nothing wraps and each line keeps its own slot.
  TestHome home("MAXERRLOGENT 5000\n");
  install_messages(home);
  home.write_home_file("errlog", "");
  constexpr int kEach = 1000;
  // The two argument ranges, from 10000 and from 20000, do not overlap, so all 2000 values differ.
  pid_t a = start_child([] { return log_warnings(10000, kEach); });
  pid_t b = start_child([] { return log_warnings(20000, kEach); });
  ASSERT_EQ(wait_exit(a), 0);
  ASSERT_EQ(wait_exit(b), 0);
  std::string log = TempDir::read(home.home() + "/errlog");
  // After 2000 lines the next slot is 2001: four digits and the line feed make the five characters
  // compared.
  EXPECT_EQ(counter(log).substr(0, 5), std::to_string(2 * kEach + 1) + "\n");
  std::set<int> seen;
  for (int n = 1; n <= 2 * kEach; ++n) {
    std::string line = slot(log, n);
    ASSERT_EQ(line.size(), 256u) << n;
    auto at = line.find("(error ");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_EQ(line[0], '\n');
    EXPECT_EQ(line.find(')', at) + 2, line.find('\0')) << "torn line in slot " << n; // ") " then NULs
    // Skips the seven characters of "(error "; stoi then stops at the closing bracket.
    seen.insert(std::stoi(line.substr(at + 7)));
  }
  // The set drops duplicates, so the full size means that no warning was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kEach));
}
