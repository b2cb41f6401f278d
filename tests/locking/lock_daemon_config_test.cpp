// The lock daemon's settings file "duvezuze.config": the four settings with
// their limits, lines that do not count, bad lines reported and skipped,
// and a file that cannot be opened for update.
#include "test_home.h"

#include "velmora/kqlock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

using velmora::test::run_in_child;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

struct Read {
  int rc = 0, interval = 7, resolution = 9, start = 5;
  std::string path = "keep.log", err;
};

// Reads the settings in a process of its own (the home directory is looked
// up once per process), starting from the values above, with standard error
// caught in a file.
Read read_config(const TestHome &home, const std::string *contents) {
  if (contents) home.write_home_file("duvezuze.config", *contents);
  const std::string out = home.temp() + "/settings", err = home.temp() + "/stderr";
  std::filesystem::remove(err);
  int rc = run_in_child([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    Read r;
    char path[LK_LOGPATH_MAX];
    std::snprintf(path, sizeof path, "%s", r.path.c_str());
    r.rc = LK_read_config(&r.interval, &r.resolution, &r.start, path);
    FILE *f = std::fopen(out.c_str(), "w");
    std::fprintf(f, "%d %d %d %d\n%s", r.rc, r.interval, r.resolution, r.start, path);
    std::fclose(f);
    return 0;
  });
  Read r;
  EXPECT_EQ(rc, 0);
  FILE *f = std::fopen(out.c_str(), "r");
  if (!f) return r;
  char path[LK_LOGPATH_MAX] = "";
  if (std::fscanf(f, "%d %d %d %d\n", &r.rc, &r.interval, &r.resolution, &r.start) != 4) r.rc = -99;
  size_t n = std::fread(path, 1, sizeof path - 1, f);
  path[n] = '\0';
  std::fclose(f);
  r.path = path;
  r.err = TempDir::read(err);
  return r;
}

} // namespace

TEST(LockDaemonConfig, SettingsAndTheirLimits) {
  TestHome home;
  struct Case {
    std::string file;
    int interval, resolution, start;
    std::string path;
  } cases[] = {
      {"", 7, 9, 5, "keep.log"},
      {"t=5\n", 15, 9, 5, "keep.log"},
      {"t=30\nr=3\ns=7\n", 30, 0, 1, "keep.log"},
      {"time = 45\n# t=99\nr= 2\ns=0\n", 45, 2, 0, "keep.log"},
      {"t=-20\nr=-1\ns=-3\n", 15, 0, 1, "keep.log"},
      {"t=40\nt=20\nr=1\n", 20, 1, 5, "keep.log"},
      {"T=40\n\n t=40\nx=1\n", 7, 9, 5, "keep.log"},
      {"t=99999999999999\nt=12abc\n", 15, 9, 5, "keep.log"},
      {"t=99999999999999\n", INT_MAX, 9, 5, "keep.log"},
      {"l=/var/log/dl.log\nl=\n", 7, 9, 5, "/var/log/dl.log"},
      {"lfile=dl a=b.log\r\ns=1\r\n", 7, 9, 1, "dl a=b.log"},
      {"l=" + std::string(509, 'b') + "\n", 7, 9, 5, std::string(509, 'b')},
  };
  for (const Case &c : cases) {
    Read r = read_config(home, &c.file);
    EXPECT_EQ(r.rc, 0) << c.file;
    EXPECT_EQ(r.interval, c.interval) << c.file;
    EXPECT_EQ(r.resolution, c.resolution) << c.file;
    EXPECT_EQ(r.start, c.start) << c.file;
    EXPECT_EQ(r.path, c.path) << c.file;
    EXPECT_EQ(r.err, "") << c.file;
  }
}

TEST(LockDaemonConfig, BadLinesAreReportedAndSkipped) {
  TestHome home;
  const std::string name = home.home() + "/duvezuze.config";
  // A setting without "=" is reported with its line and ignored.
  std::string file = "# settings\ns 1\nt=20\n";
  Read r = read_config(home, &file);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.interval, 20);
  EXPECT_EQ(r.err, name + ", line 2: malformed line: s 1\n");
  // A line longer than 511 characters is left out whole: its tail is not
  // read as a line of its own.
  file = "l=" + std::string(509, 'a') + "t=99\ns=1\n";
  r = read_config(home, &file);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.interval, 7);
  EXPECT_EQ(r.path, "keep.log");
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.err, name + ", line 1: line longer than 511 characters; ignored\n");
}

TEST(LockDaemonConfig, AFileThatCannotBeOpenedChangesNothing) {
  TestHome home;
  const std::string name = home.home() + "/duvezuze.config";
  const std::string expected = "Unable to open the lock daemon configuration file " + name + " for update\n";
  // Missing.
  Read r = read_config(home, nullptr);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.interval, 7);
  EXPECT_EQ(r.resolution, 9);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.path, "keep.log");
  EXPECT_EQ(r.err, expected);
  // Not a file.
  std::filesystem::create_directory(name);
  r = read_config(home, nullptr);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, expected);
  std::filesystem::remove(name);
  // A read-only file is read: the settings are only read, never written.
  home.write_home_file("duvezuze.config", "s=1\n");
  std::filesystem::permissions(name, std::filesystem::perms::owner_read);
  r = read_config(home, nullptr);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.err, "");
  std::filesystem::remove(name);
  // Without the message in the catalogue.
  std::filesystem::remove(home.home() + "/msg.text");
  r = read_config(home, nullptr);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "Message[DLM0022]\n");
}
