// Process identity, terminal kind and process creation, seen from the
// children that the creation routine starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "probe.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"

using velmora::test::run_probe;
using velmora::test::TempDir;

// Prints what a process inherited: parent, group, tty type, and the
// variables it publishes for its own children.
VELMORA_PROBE(identity) {
  velmora::setppid();
  int parent = velmora::getppid();
  int group = velmora::getpgrp();
  unsigned tty = get_ttytype();
  std::printf("parent=%d group=%d tty=%u self=%d pub_parent=%s pub_group=%s pub_tty=%s\n", parent, group, tty,
              static_cast<int>(getpid()), std::getenv("VELMORA_PARENT_PROCESS"),
              std::getenv("VELMORA_PROCESS_GROUP"), std::getenv("VELMORA_CONTROLLING_TERM"));
  return 0;
}

namespace {

struct Seen {
  int parent = -1, group = -1, self = -1;
  unsigned tty = 0;
  std::string pub_parent, pub_group, pub_tty;
};

Seen parse(const std::string &text) {
  Seen s;
  char pp[64] = {}, pg[64] = {}, pt[64] = {};
  std::sscanf(text.c_str(), "parent=%d group=%d tty=%u self=%d pub_parent=%63s pub_group=%63s pub_tty=%63s",
              &s.parent, &s.group, &s.tty, &s.self, pp, pg, pt);
  s.pub_parent = pp;
  s.pub_group = pg;
  s.pub_tty = pt;
  return s;
}

} // namespace

TEST(ProcessIdentity, AProcessWithNothingInheritedIsItsOwnGroupAndAConsole) {
  std::string out;
  unsetenv("VELMORA_PARENT_PROCESS");
  unsetenv("VELMORA_PROCESS_GROUP");
  unsetenv("VELMORA_CONTROLLING_TERM");
  ASSERT_EQ(run_probe("identity", {}, &out), 0);
  Seen s = parse(out);
  EXPECT_EQ(s.parent, 2);
  EXPECT_EQ(s.group, s.self);
  EXPECT_EQ(s.tty, 2u);
  EXPECT_EQ(s.pub_parent, std::to_string(s.self));
  EXPECT_EQ(s.pub_group, std::to_string(s.self));
  EXPECT_EQ(s.pub_tty, "2");
}

// A process copied by fork keeps its parent's group (remembered and
// published) until it starts a new one, which its own pid then names; the
// tests' start_child gives each child a group of its own that way.
TEST(ProcessIdentity, AForkedProcessKeepsItsParentsGroupUntilItStartsANewOne) {
  const int parent_group = velmora::getpgrp();
  std::fflush(nullptr);
  const pid_t copy = fork();
  if (copy == 0) {
    const int self = static_cast<int>(getpid());
    const char *published = std::getenv("VELMORA_PROCESS_GROUP");
    if (velmora::getpgrp() != parent_group || !published || std::atoi(published) != parent_group) _exit(2);
    velmora::start_new_group();
    published = std::getenv("VELMORA_PROCESS_GROUP");
    if (published) _exit(3); // nothing published until the group is asked for
    if (velmora::getpgrp() != self) _exit(4);
    published = std::getenv("VELMORA_PROCESS_GROUP");
    _exit(published && std::atoi(published) == self ? 0 : 5);
  }
  EXPECT_EQ(velmora::test::wait_exit(copy), 0);
  EXPECT_EQ(velmora::test::run_in_child([] {
              const int self = static_cast<int>(getpid());
              const int group = velmora::getpgrp();
              const char *published = std::getenv("VELMORA_PROCESS_GROUP");
              return group == self && published && std::atoi(published) == self ? 0 : 1;
            }),
            0);
  EXPECT_EQ(velmora::getpgrp(), parent_group);
}

TEST(ProcessCreation, AChildSeesItsParentGroupAndTerminalKind) {
  TempDir dir;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  // Run as a process that was itself started by pid 4242 in group 777 as a
  // phantom (background); it then starts a child through KQcreateprocess.
  auto start_child = [&](unsigned child_tty, bool new_group) {
    std::string out_path = (dir.path() / "out").string();
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out, 0);
    setenv("VELMORA_TEST_PROBE", "identity", 1);
    if (child_tty) set_ttytype(child_tty);
    if (new_group) nt_setpgrp();
    char *argv[] = {self, nullptr};
    KQSTARTUPINFO si{-1, out, -1};
    KQPROCESSINFO pi{};
    int ok = KQcreateprocess(nullptr, argv, 0, 0, nullptr, nullptr, &si, &pi);
    unsetenv("VELMORA_TEST_PROBE");
    if (child_tty) set_ttytype(0);
    if (new_group) nt_resetpgrp();
    ::close(out);
    EXPECT_NE(ok, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pi.pid, &status, 0), pi.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Seen s = parse(TempDir::read(out_path));
    EXPECT_EQ(s.self, pi.pid);
    return s;
  };

  int rc = velmora::test::run_in_child([&] {
    setenv("VELMORA_PARENT_PROCESS", "4242", 1);
    setenv("VELMORA_PROCESS_GROUP", "777", 1);
    setenv("VELMORA_CONTROLLING_TERM", "1", 1);
    velmora::setppid();
    if (velmora::getppid() != 4242 || velmora::getpgrp() != 777 || get_ttytype() != 1) return 10;
    Seen a = start_child(0, false);
    if (a.parent != static_cast<int>(getpid()) || a.group != 777 || a.tty != 1) return 11;
    Seen b = start_child(TTY_BACKGROUND | TTY_KQNET, false);
    if (b.tty != 33 || b.group != 777) return 12;
    Seen c = start_child(0, true); // a new group: the child leads it
    if (c.group != c.self || c.tty != 1) return 13;
    if (std::string(std::getenv("VELMORA_CONTROLLING_TERM")) != "1") return 14;
    if (std::string(std::getenv("VELMORA_PROCESS_GROUP")) != "777") return 15;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ProcessCreation, ExitStatusTimesAndDescriptors) {
  TempDir dir;
  char *exit7[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 7"), nullptr};
  KQPROCESSINFO pi{};
  ASSERT_NE(KQcreateprocess("/bin/sh", exit7, 0, 0, nullptr, nullptr, nullptr, &pi), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pi.pid, &status, 0), pi.pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A busy child's CPU time comes back in the children's words.
  int32_t before[4], after[4];
  uint32_t t0 = nt_times(before);
  char *busy[] = {const_cast<char *>("SH"), const_cast<char *>("-c"),
                  const_cast<char *>("i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"), nullptr};
  ASSERT_EQ(nt_run_command("SH", busy, nullptr, &pi), 0);
  ASSERT_EQ(waitpid(pi.pid, &status, 0), pi.pid);
  uint32_t t1 = nt_times(after);
  EXPECT_GT(after[2] + after[3], before[2] + before[3]);
  EXPECT_GE(t1, t0);
  EXPECT_GE(after[0] + after[1], 0);

  // Without inheritance the child keeps only its standard descriptors; a
  // working folder and an environment of the caller's choice apply.
  int keep = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(keep, 3);
  std::string script =
      "test -e /proc/self/fd/" + std::to_string(keep) + " && echo open || echo closed; pwd; echo $X";
  char *probe[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), script.data(), nullptr};
  char *env[] = {const_cast<char *>("X=given"), nullptr};
  std::string out_path = (dir.path() / "o").string();
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  KQSTARTUPINFO si{-1, out, -1};
  ASSERT_NE(KQcreateprocess("/bin/sh", probe, 0, 0, env, dir.str().c_str(), &si, &pi), 0);
  waitpid(pi.pid, &status, 0);
  ::close(out);
  EXPECT_EQ(TempDir::read(out_path), "closed\n" + dir.str() + "\ngiven\n");
  ::close(keep);

  // A program that does not exist is a failure with the system's reason.
  char *none[] = {const_cast<char *>("no-such-program-xyz"), nullptr};
  errno = 0;
  EXPECT_EQ(KQcreateprocess(nullptr, none, 0, 0, nullptr, nullptr, nullptr, &pi), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(nt_run_command("/no/such/prog", none, nullptr, &pi), ENOENT);
}

TEST(TtyType, NamesAndIsatty) {
  struct Case {
    unsigned type;
    const char *name;
  } cases[] = {{33, "kqnet:7"},  {1, "phantom:7"}, {0, "unknown:7"}, {2, "console:7"},
               {4, "telnet:7"},  {6, "telnet:7"},  {65, "kqcs:7"},   {129, "kqsrv:7"},
               {9, "kqdlock:7"}, {16, "kqrpc:7"},  {17, "phantom:7"}};
  for (const auto &c : cases)
    EXPECT_STREQ(nt_ttyname(c.type, 7), c.name) << c.type;
  EXPECT_STREQ(tty_display_name(33), "phantom");
  EXPECT_STREQ(tty_display_name(4), "telnet");
  EXPECT_EQ(kqnt_isatty(5000), 0);
  EXPECT_EQ(kqnt_isatty(-1), 0);
}

VELMORA_PROBE(telnet_isatty) {
  std::printf("%d%d", kqnt_isatty(0), kqnt_isatty(1));
  return 0;
}

TEST(TtyType, TelnetSessionsTreatPipesAsTheTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string out;
  ASSERT_EQ(run_probe("telnet_isatty", {"VELMORA_CONTROLLING_TERM=4"}, &out, p[0]), 0);
  EXPECT_EQ(out, "11");
  ASSERT_EQ(run_probe("telnet_isatty", {"VELMORA_CONTROLLING_TERM=2"}, &out, p[0]), 0);
  EXPECT_EQ(out, "00");
  close(p[0]);
  close(p[1]);
}
