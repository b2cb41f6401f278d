// Many sessions on one machine: a thousand sessions started at once, each
// attaching, opening a file, reading a record and staying, all start and
// all end cleanly; and the sessions that were killed leave nothing that
// keeps later ones from starting.
//
// VELMORA_CAPACITY_SESSIONS sets the number of sessions of the first test:
// 1,000 when unset, 100 in the sanitizer build (where each session takes
// about ten times the memory and time).
#include "../../platform/process_table.h"
#include "engine_child.h"
#include "hashed_file_builder.h"
#include "pipe.h"
#include "test_home.h"

#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/kqos.h"
#include "velmora/kqstr.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using velmora::test::start_child;
using velmora::test::TempDir;
using velmora::test::TestHome;
using velmora::test::wait_exit;

namespace {

using Pipe = velmora::test::PipeOf<int, -1>;

constexpr int kRecords = 100;
// What a session reports once started.
constexpr int kRead = 1, kOpenFailed = 2, kWrongRecord = 3;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultSessions = 100;
#else
constexpr int kDefaultSessions = 1000;
#endif

int sessions_wanted() {
  const char *e = std::getenv("VELMORA_CAPACITY_SESSIONS");
  const int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : kDefaultSessions;
}

// Makes sure this user may run n more processes: the soft limit is raised
// towards the hard one where it is lower. False when the hard limit is too
// low.
bool allow_processes(int n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NPROC, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(n) + 512;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NPROC, &lim) == 0;
}

struct Home {
  TestHome home;
  explicit Home(const std::string &kqconfig) : home(kqconfig) { velmora::test::install_messages(home); }
};

// A hashed file of kRecords records "R<i>" holding "value <i>".
std::string make_file(const TempDir &dir) {
  const std::string path = dir.str() + "/SHARED";
  velmora::test::HashedFileSpec spec;
  spec.type = 2;
  spec.modulus = 7;
  velmora::test::RecordFileWriter w(path, spec);
  for (int i = 0; i < kRecords; ++i)
    w.add("R" + std::to_string(i), "value " + std::to_string(i));
  w.write();
  return path;
}

STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A session: starts, opens the file, reads record R<n % kRecords>, reports,
// and stays until told to end. Its standard error goes to errors.
int session(const std::string &path, const std::string &errors, int n, const Pipe &ready, const Pipe &go) {
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  const int e = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(e, 2);
  close(e);
  init(0);
  fdesc fd{};
  int status = 0;
  char *kp = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(kp, path.c_str(), path.size() + 1);
  int result = kRead;
  if (!DBopen(&fd, kp, &status, 0)) {
    result = kOpenFailed;
  } else {
    const int i = n % kRecords;
    STR r = DBread(&fd, str_of("R" + std::to_string(i)), &status);
    if (status != 0 || std::string(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length)) !=
                           "value " + std::to_string(i))
      result = kWrongRecord;
    KQfree(r.data);
  }
  ready.send(result);
  go.recv();
  fin(0);
}

uint32_t count_word(mainseg_word word) {
  return velmora::ms_word(DBshmseg, word);
}

// The records of the sessions' own (per-process) segments in the
// namespace's table: keys 0xBBDC7478 plus a 16-bit signature.
int session_segments() {
  const std::string text = velmora::os::ipc_describe_segments();
  int n = 0;
  for (size_t at = 0; (at = text.find("segment key 0x", at)) != std::string::npos; ++at) {
    const auto key = static_cast<uint32_t>(std::strtoul(text.c_str() + at + 14, nullptr, 16));
    n += key >= 0xBBDC7478u && key - 0xBBDC7478u <= 0xFFFFu ? 1 : 0;
  }
  return n;
}

// Sessions started at once, and what each reported.
struct Sessions {
  std::vector<pid_t> pids;
  std::vector<int> exits;              // exit status once reaped, else -1
  std::vector<int> counts{0, 0, 0, 0}; // by report (index 0: ended or silent before reporting)

  // Starts n sessions and waits (four minutes at most) until each has
  // reported or ended.
  void start(int n, const std::string &path, const std::string &errors, const Pipe &ready, const Pipe &go) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = start_child([&, i]() -> int { return session(path, errors, i, ready, go); });
      if (pid > 0) pids.push_back(pid);
    }
    exits.assign(pids.size(), -1);
    size_t settled = 0, ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (settled < pids.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{ready.fd[0], POLLIN, 0};
      if (poll(&pf, 1, 100) == 1) {
        const int r = ready.recv();
        ++counts[r >= kRead && r <= kWrongRecord ? static_cast<size_t>(r) : 0];
        ++settled;
        continue;
      }
      // A session that ended without reporting (its start-up failed).
      for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        if (exits[i] < 0 && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
          exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          ++ended;
        }
      }
      settled = static_cast<size_t>(counts[kRead] + counts[kOpenFailed] + counts[kWrongRecord]) + ended;
    }
    counts[0] = n - (counts[kRead] + counts[kOpenFailed] + counts[kWrongRecord]);
  }
  // Tells every session to end and waits for it; how many ended cleanly.
  int finish(const Pipe &go) {
    for (size_t i = 0; i < pids.size(); ++i)
      if (exits[i] < 0) go.send(1);
    int clean = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (exits[i] < 0) exits[i] = wait_exit(pids[i]);
      clean += exits[i] == 0 ? 1 : 0;
    }
    return clean;
  }
};

std::string summary(const Sessions &s, const std::string &errors) {
  return std::to_string(s.counts[kOpenFailed]) + " could not open the file, " +
         std::to_string(s.counts[kWrongRecord]) + " read a wrong record, " + std::to_string(s.counts[0]) +
         " did not start\n" + TempDir::read(errors).substr(0, 2000);
}

} // namespace

TEST(Capacity, AThousandSessionsStartAtOnceAndEachReadsAFile) {
  const int n = sessions_wanted();
  ASSERT_TRUE(allow_processes(n)) << "the process limit of this user is below " << n << " more processes";
  // The namespace's tables are sized from the configuration.
  Home h("MAXSESSIONS " + std::to_string(n) + "\n");
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  const std::string path = make_file(dir);
  const std::string errors = dir.str() + "/errors";
  Pipe ready, go;
  Sessions s;
  s.start(n, path, errors, ready, go);
  EXPECT_EQ(static_cast<int>(s.pids.size()), n) << "fork failed";
  EXPECT_EQ(s.counts[kRead], n) << summary(s, errors);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), static_cast<uint32_t>(s.counts[kRead]));
  EXPECT_EQ(session_segments(), s.counts[kRead]);
  EXPECT_EQ(s.finish(go), n);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  EXPECT_EQ(session_segments(), 0);
  velmora_detach();
}

// With tables sized for 16 sessions, 16 sessions are killed (their own
// segments, process-table entries and user records stay behind); then 70
// sessions start at once, more than fit beside what the killed ones left:
// what the dead left is reclaimed and all of them start.
TEST(Capacity, WhatKilledSessionsLeaveIsReclaimedForNewOnes) {
  Home h("MAXSESSIONS 16\n");
  ASSERT_EQ(velmora_attach(), 1);
  const velmora::os::IpcCapacity cap = velmora::os::ipc_capacity();
  EXPECT_EQ(cap.users, 16u + 64u);
  EXPECT_EQ(cap.segments, 16u + 1u + 64u);
  TempDir dir;
  const std::string path = make_file(dir);
  const std::string errors = dir.str() + "/errors";
  {
    Pipe ready, go;
    Sessions victims;
    victims.start(16, path, errors, ready, go);
    ASSERT_EQ(victims.counts[kRead], 16) << summary(victims, errors);
    for (pid_t v : victims.pids)
      kill(v, SIGKILL);
    for (pid_t v : victims.pids)
      EXPECT_EQ(wait_exit(v), 128 + SIGKILL);
  }
  EXPECT_EQ(session_segments(), 16) << "the killed sessions' segments stay until the room is needed";
  constexpr int kAfter = 70;
  Pipe ready, go;
  Sessions s;
  s.start(kAfter, path, errors, ready, go);
  EXPECT_EQ(s.counts[kRead], kAfter) << summary(s, errors);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), static_cast<uint32_t>(kAfter));
  EXPECT_EQ(s.finish(go), kAfter);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  velmora_detach();
}
