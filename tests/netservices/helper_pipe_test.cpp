// The helper-pipe transport against the stand-in helper: start-up status,
// exact reads of replies in pieces, a helper that ends mid-reply or hangs,
// an unknown home, and the log hand-over with the next call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "fake_helper.h"
#include "test_home.h"
#include "velmora/messaging.h"
#include "velmora/pipe_wait.h"
#include "velmora/protolog.h"

namespace velmora {
void kqhome_forget();
}

namespace {

using velmora::test::FakeHelper;
using velmora::test::TestHome;

struct HelperPipeTest : ::testing::Test {
  TestHome home;
  FakeHelper zqi{home.home(), "q7zqi"};
  FakeHelper ymx{home.home(), "q7ymxproxy"};
  HelperPipeTest() { velmora::kqhome_forget(); }
  ~HelperPipeTest() override {
    zqi_close();
    ymx_close();
    U_setupLogging(nullptr, 0, 0);
    U_setLogHook(nullptr);
    unsetenv(HELPER_READ_TIMEOUT_ENV);
  }
};

TEST_F(HelperPipeTest, StartsReadsRepliesInPiecesAndReportsStartupErrors) {
  zqi.script("status 0\nsplit 12 4=77\n");
  ASSERT_EQ(zqi_start(), 0);
  int32_t block[3] = {1, 2, 3};
  ASSERT_EQ(zqi_send(block, sizeof block), 0);
  int32_t answer[3] = {};
  ASSERT_EQ(zqi_recv(answer, sizeof answer), 0);
  EXPECT_EQ(answer[0], 1);
  EXPECT_EQ(answer[1], 77);
  EXPECT_EQ(answer[2], 3);
  zqi_close();
  EXPECT_FALSE(zqi.alive());

  zqi.script("status 2059 queue manager not available\n");
  EXPECT_EQ(zqi_start(), 2059);
  EXPECT_STREQ(zqi_last_error(), "queue manager not available");
  zqi_close();
  EXPECT_FALSE(zqi.alive());
}

TEST_F(HelperPipeTest, HelperEndingMidReplyGives106AndLaterWritesGive105) {
  zqi.script("status 0\ncut 8 3\n");
  ASSERT_EQ(zqi_start(), 0);
  int32_t block[2] = {5, 6};
  ASSERT_EQ(zqi_send(block, sizeof block), 0);
  EXPECT_EQ(zqi_recv(block, sizeof block), HELPER_RECV_FAILED);
  EXPECT_STREQ(zqi_last_error(), "Error reading message from ZQI process");
  // The helper has gone: a write fails instead of ending this process.
  int32_t more[64] = {};
  int rc = 0;
  for (int i = 0; i < 2000 && rc == 0; ++i)
    rc = zqi_send(more, sizeof more);
  EXPECT_EQ(rc, HELPER_SEND_FAILED);
  EXPECT_STREQ(zqi_last_error(), "Error occurred communicating with ZQI process");
}

// A put to a helper that has ended fails with 105 whether this process
// leaves SIGPIPE alone, holds it blocked or ignores it (blocked or not); no
// signal ends the session or is left pending for it, and the next connect
// starts a new helper.
TEST_F(HelperPipeTest, PutToAnEndedHelperFailsAndTheSessionGoesOn) {
  struct Case {
    const char *name;
    bool blocked;
    bool ignored;
  };
  for (const Case c : {Case{"SIGPIPE default", false, false}, Case{"SIGPIPE blocked", true, false},
                       Case{"SIGPIPE ignored", false, true}, Case{"SIGPIPE ignored and blocked", true, true}}) {
    SCOPED_TRACE(c.name);
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_set, &old_set);
    struct sigaction disposition {}, old_disposition {};
    disposition.sa_handler = c.ignored ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &disposition, &old_disposition);
    zqi.script("status 0\nread 36\nreply 60 48=7\nexit\n");
    int32_t hconn = 0;
    ASSERT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zqi.pid()), &ended, WEXITED | WNOWAIT), 0);
    const char data[1024] = {};
    MsgDesc md{};
    PutMsgOpts pmo{};
    int32_t comp = 9, reason = 9;
    EXPECT_EQ(Q7_ZQPUT(hconn, 1, &md, &pmo, sizeof data, data, &comp, &reason), HELPER_SEND_FAILED);
    EXPECT_EQ(comp, 0);
    EXPECT_EQ(reason, 0);
    EXPECT_STREQ(zqi_last_error(), "Error occurred communicating with ZQI process");
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    zqi_close();
    zqi.script("status 0\nread 36\nreply 60 48=8\n");
    EXPECT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
    EXPECT_EQ(hconn, 8);
    zqi_close();
    sigaction(SIGPIPE, &old_disposition, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
}

// The spin before a blocking read: what the pipe holds is taken at once, an
// empty pipe sends the caller to block, and after each spin that found
// nothing the next waits (one, then two, four... up to the most) block at
// once without reading, until a spin finds something again.
TEST(HelperPipeWait, SpinsThenBacksOffAfterMisses) {
  namespace pw = velmora::pipe_wait;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pw::SpinState state;
  char got[8] = {};
  const std::chrono::nanoseconds bound{0};
  ASSERT_EQ(write(ends[1], "ab", 2), 2);
  EXPECT_EQ(pw::spin_read(ends[0], got, sizeof got, state, bound), 2);
  EXPECT_EQ(std::string(got, 2), "ab");

  // Each miss doubles the waits that skip the spin, up to kMaxBackoff.
  unsigned expected = 1;
  for (int miss = 0; miss < 9; ++miss) {
    EXPECT_EQ(pw::spin_read(ends[0], got, sizeof got, state, bound), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(state.skip, expected);
    ASSERT_EQ(write(ends[1], "c", 1), 1);
    for (unsigned i = 0; i < expected; ++i) // skipped: the byte stays for the caller's own read
      EXPECT_EQ(pw::spin_read(ends[0], got, sizeof got, state, bound), -1);
    ASSERT_EQ(read(ends[0], got, sizeof got), 1);
    expected = std::min(expected * 2, pw::kMaxBackoff);
  }
  EXPECT_EQ(state.backoff, pw::kMaxBackoff);

  // A spin that finds something starts the count again; end of file is 0.
  ASSERT_EQ(write(ends[1], "d", 1), 1);
  EXPECT_EQ(pw::spin_read(ends[0], got, sizeof got, state, bound), 1);
  EXPECT_EQ(state.backoff, 0u);
  close(ends[1]);
  EXPECT_EQ(pw::spin_read(ends[0], got, sizeof got, state, bound), 0);
  close(ends[0]);
}

TEST_F(HelperPipeTest, UnknownHomeGives102AndLeavesStandardHandlesAlone) {
  home.set_registry({}, true);
  velmora::kqhome_forget();
  struct stat in_before{}, out_before{}, in_after{}, out_after{};
  fstat(0, &in_before);
  fstat(1, &out_before);
  zqi.script("status 0\n");
  int32_t hconn = 0, comp = 9, reason = 9;
  EXPECT_EQ(Q7_ZQCONN("QM1", 3, &hconn, &comp, &reason), HELPER_NO_HOME);
  EXPECT_EQ(hconn, -1);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(zqi.pid(), 0);
  fstat(0, &in_after);
  fstat(1, &out_after);
  EXPECT_EQ(in_before.st_ino, in_after.st_ino);
  EXPECT_EQ(out_before.st_ino, out_after.st_ino);
  EXPECT_EQ(in_before.st_dev, in_after.st_dev);
  EXPECT_EQ(out_before.st_dev, out_after.st_dev);
}

TEST_F(HelperPipeTest, HungHelperIsEndedAfterTheReadLimit) {
  setenv(HELPER_READ_TIMEOUT_ENV, "1", 1);
  zqi.script("status 0\nread 4\nhang\n");
  ASSERT_EQ(zqi_start(), 0);
  int32_t word = 1;
  ASSERT_EQ(zqi_send(&word, 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zqi_recv(&word, 4), HELPER_RECV_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(zqi.alive());
}

TEST_F(HelperPipeTest, LogChangeTravelsWithTheNextCallAndFailedHandOverRepeats) {
  // Connect, then the log is switched on with a 300-character name: the
  // next call sends a log header, the name cut to 255 and its NUL, then
  // its request header carrying the log settings.
  zqi.script("status 0\nread 36\nreply 60\n"
             "read 36\nread 256\nstatus 0\nread 36\nreply 20\n"
             "read 36\nread 9\nstatus 0\nread 36\nreply 20\n");
  int32_t hconn = 0;
  ASSERT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
  std::string name = home.root() + "/";
  name += std::string(300 - name.size(), 'L');
  zqi_setlog(name.c_str(), 1, 3);
  int32_t hobj = 4;
  EXPECT_EQ(Q7_ZQCLOSE(hconn, &hobj, 0, nullptr, nullptr), 0);
  const size_t log = 36 + 60;
  EXPECT_EQ(zqi.word(log + 16), 1);
  EXPECT_EQ(zqi.word(log + 20), 3);
  EXPECT_EQ(zqi.word(log + 24), 1);
  EXPECT_EQ(zqi.word(log + 28), ZQI_CLOSE);
  EXPECT_EQ(zqi.word(log + 32), 256);
  EXPECT_EQ(zqi.received().substr(log + 36, 256), name.substr(0, 255) + std::string(1, '\0'));
  const size_t request = log + 36 + 256;
  EXPECT_EQ(zqi.word(request + 16), 1);
  EXPECT_EQ(zqi.word(request + 20), 3);
  EXPECT_EQ(zqi.word(request + 24), 0);
  EXPECT_EQ(zqi.word(request + 32), 0);
  // An empty name reaches the helper as "http.log"; switching off sends 0.
  zqi_setlog("", 0, 0);
  EXPECT_EQ(Q7_ZQCLOSE(hconn, &hobj, 0, nullptr, nullptr), 0);
  const size_t second = request + 36 + 20;
  EXPECT_EQ(zqi.word(second + 16), 0);
  EXPECT_EQ(zqi.received().substr(second + 36, 9), std::string("http.log\0", 9));
}

TEST_F(HelperPipeTest, FailedHandOverStaysPending) {
  zqi.script("status 0\nread 36\nreply 60\nread 36\nexit\n");
  int32_t hconn = 0;
  ASSERT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
  const std::string log = home.root() + "/a.log";
  ASSERT_EQ(U_setupLogging(log.c_str(), 1, 2), 0);
  int32_t hobj = 1;
  int rc = Q7_ZQCLOSE(hconn, &hobj, 0, nullptr, nullptr);
  EXPECT_TRUE(rc == HELPER_SEND_FAILED || rc == HELPER_RECV_FAILED) << rc;
  zqi_close();
  // A new helper: the settings are handed over with the first call.
  zqi.script("status 0\nread 36\nread " + std::to_string(log.size() + 1) + "\nstatus 0\nread 36\nreply 60\n");
  ASSERT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
  EXPECT_EQ(zqi.word(16), 1);
  EXPECT_EQ(zqi.word(20), 2);
  EXPECT_EQ(zqi.word(24), 1);
  EXPECT_EQ(zqi.word(28), ZQI_CONN);
  EXPECT_EQ(zqi.received().substr(36, log.size() + 1), log + std::string(1, '\0'));
}

TEST_F(HelperPipeTest, LogChangesReachOnlyTheHelperStartedLast) {
  zqi.script("status 0\nread 36\nreply 60\nread 36\nreply 20\n");
  ymx.script("status 0\n");
  int32_t hconn = 0;
  ASSERT_EQ(Q7_ZQCONN("QM", 2, &hconn, nullptr, nullptr), 0);
  ASSERT_EQ(ymx_start(), 0);
  ASSERT_EQ(U_setupLogging((home.root() + "/p.log").c_str(), 1, 1), 0);
  int32_t hobj = 1;
  EXPECT_EQ(Q7_ZQCLOSE(hconn, &hobj, 0, nullptr, nullptr), 0);
  EXPECT_EQ(zqi.received().size(), 36u + 60u + 36u + 20u);
  EXPECT_EQ(zqi.word(96 + 24), 0);
}

} // namespace
