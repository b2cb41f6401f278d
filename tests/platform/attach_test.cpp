// Attaching processes to the main segment: creation by the first, the same
// address and configuration in the others, one creator among many, the
// start-up mutex, and the failures a person can meet.
#include "pipe.h"
#include "test_home.h"

#include "velmora/kqconfig.h"
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

using namespace velmora::test;
using velmora::ms_word;

namespace {

using Pipe = velmora::test::PipeOf<uint64_t, ~0ull>;

// This process's view of the main segment: its creator and size.
kqu_shm_info_rec main_info() {
  int created = 0;
  // Starts zeroed, so a failed lookup yields creator 0 and size 0. No child's pid is 0, so the
  // creator checks in the callers then fail instead of matching by chance.
  kqu_shm_info_rec info{};
  int id = kqu_shm_get(MAINSEG_KEY, 0, 1, &created);
  if (id >= 0) kqu_shm_info(id, &info);
  return info;
}

} // namespace

// Process A attaches first and reports its address; B attaches while A is still there and
// compares. B returns a different number for each check, so the value printed for b tells which
// one failed.
TEST(Attach, SecondProcessAttachesAtTheSameAddressAndSeesTheConfiguration) {
  TestHome home("MAXKEYSIZE 256\nFSEMNUM 4\nGSEMNUM 6\nPSEMNUM 2\nRLTABSZ 11\nQDRMODE 1\n");
  Pipe to_parent, to_a;
  pid_t a = start_child([&] {
    if (!velmora_attach()) return 1;
    to_parent.send(reinterpret_cast<uintptr_t>(DBshmseg));
    to_a.recv(); // stay attached until B has looked
    velmora_detach();
    return 0;
  });
  uint64_t a_base = to_parent.recv();
  ASSERT_NE(a_base, ~0ull);
  // The segment must lie below 4 GiB, so that its address fits in 32 bits.
  EXPECT_LT(a_base, 0x100000000ull);

  int b = run_in_child([&] {
    if (!velmora_attach()) return 1;
    if (reinterpret_cast<uintptr_t>(DBshmseg) != a_base) return 2;
    kqu_shm_info_rec info = main_info();
    if (info.w[1] != static_cast<uint32_t>(a)) return 3; // A created it
    kqconfig_rec mine{};
    if (read_config(&mine, (home.home() + "/.kqconfig").c_str()) != 0) return 4;
    // Compares the whole structure byte for byte: the configuration stored by A against the one B
    // has just read from the same home folder.
    if (std::memcmp(velmora::ms_config(DBshmseg), &mine, sizeof mine) != 0) return 5;
    if (info.w[0] != DBshm_calcsize(mine)) return 6;
    if (ms_word(DBshmseg, MS_RLOCK_ENTRY_SIZE) != 312) return 7;
    if (ms_word(DBshmseg, MSW_SEMSTATES) != 268584) return 8;
    // Each of these words must hold an offset beyond 268584, where the semaphore states begin. The
    // four words from MSW_RESERVED_FIRST on are exempt.
    for (int w = MSW_PSECTIONS; w <= MSW_DYNFILES; ++w)
      if ((w < MSW_RESERVED_FIRST || w > MSW_RESERVED_FIRST + 3) &&
          ms_word(DBshmseg, static_cast<mainseg_word>(w)) <= 268584)
        return 9;
    if (std::string(velmora::ms_home(DBshmseg)) != home.home() + "/") return 10;
    if (ms_word(DBshmseg, MS_PERPROC_REGION) != kqu_region(3)) return 11;
    // The three semaphore counts set in the configuration above plus nine that it does not set: 4
    // + 6 + 2 + 9 = 21.
    if (semcount() != 4 + 6 + 2 + 9) return 12;
    velmora_detach();
    return 0;
  });
  EXPECT_EQ(b, 0);
  // A is let go after B has ended, which makes A the last to detach; the check for leftover
  // objects depends on this order.
  to_a.send(1);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_TRUE(home.shm_objects().empty()) << "the last process removes the segment";
}

TEST(Attach, EightProcessesAttachingAtOnceCreateOneSegment) {
  TestHome home("");
  Pipe go, results, done;
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i)
    kids.push_back(start_child([&] {
      // Holds each child back until all eight have been forked, so that their attaches overlap and
      // compete to create the segment.
      go.recv();
      if (!velmora_attach()) {
        results.send(~0ull);
        return 1;
      }
      bool creator = main_info().w[1] == static_cast<uint32_t>(getpid());
      // Address and creator flag travel as one number, so reports of different children cannot be
      // mixed up. The creator at 0x10000000 sends 0x20000001: the low bit gives 1, and shifting
      // right gives the address back.
      results.send((reinterpret_cast<uintptr_t>(DBshmseg) << 1) | (creator ? 1 : 0));
      // Everyone stays attached until all eight reports are in. If an early child left sooner, it
      // could be the last one attached and remove the segment; a later child would then create a
      // second one and count as a second creator.
      done.recv();
      velmora_detach();
      return 0;
    }));
  for (int i = 0; i < 8; ++i)
    go.send(1);
  int creators = 0;
  std::set<uint64_t> bases;
  for (int i = 0; i < 8; ++i) {
    uint64_t r = results.recv();
    ASSERT_NE(r, ~0ull);
    creators += static_cast<int>(r & 1);
    bases.insert(r >> 1);
  }
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(bases.size(), 1u);
  for (int i = 0; i < 8; ++i)
    done.send(1);
  for (pid_t k : kids)
    EXPECT_EQ(wait_exit(k), 0);
  EXPECT_TRUE(home.shm_objects().empty());
}

// Each case spoils one thing in a fresh home, so an event logged by one case cannot satisfy the
// check of another. The attach must fail, log the expected text and leave no shared object.
TEST(Attach, FailuresAreClearAndLeaveNothingBehind) {
  struct Case {
    const char *name;
    std::function<void(TestHome &)> setup;
    const char *event;
  } cases[] = {
      {"no KqHome", [](TestHome &h) { h.set_registry({}, true); }, "KqHome is not set in the registry store"},
      {"missing home folder", [](TestHome &h) { h.set_registry({"KqHome=" + h.root() + "/nowhere"}, true); },
       "/nowhere (KqHome in the registry store"},
      {"bad configuration", [](TestHome &h) { h.write_home_file(".kqconfig", "MFILES 50\nBOGUS 1\n"); },
       "Unable to read the configuration"},
      {"missing engine group", [](TestHome &h) { h.set_registry({"KqGroup=no-such-group-xyz"}); },
       "access rights for named objects"},
  };
  for (auto &c : cases) {
    TestHome home("");
    c.setup(home);
    // Capturing starts before the fork, so the child inherits the redirected standard error and
    // its message can be read here.
    testing::internal::CaptureStderr();
    int rc = run_in_child([] { return velmora_attach() == 0 ? 0 : 1; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_NE(home.events().find(c.event), std::string::npos) << c.name << ": " << home.events();
    EXPECT_TRUE(home.shm_objects().empty()) << c.name;
    if (std::string(c.name) == "bad configuration") {
      EXPECT_NE(err.find("line 2: unknown tunable BOGUS"), std::string::npos) << err;
    }
  }
}

TEST(Attach, AbandonedStartupMutexIsTakenOver) {
  TestHome home("");
  Pipe ready;
  pid_t holder = start_child([&] {
    bool existed = false;
    auto m = velmora::os::NamedMutex::create("KQ_SEMAPHORE", true, &existed, {});
    ready.send(m && !existed ? 1 : 0);
    // Keeps m in scope, so the mutex is still held when SIGKILL ends the process without running
    // destructors.
    pause();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 1u);
  kill(holder, SIGKILL);
  EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_in_child([] {
              int ok = velmora_attach();
              velmora_detach();
              return ok ? 0 : 1;
            }),
            0);
  // Well below the 14 seconds an attach waits for a live holder in the next test, so a pass means
  // the mutex was taken over and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(home.shm_objects().empty());
}

TEST(Attach, StartupMutexHeldTooLongFailsTheAttach) {
  TestHome home("");
  // The path is relative to the home folder and ends up in the temp folder. 4242 is made up, not
  // the pid of the real holder: the message checked below takes its holder from this text.
  home.write_home_file("../tmp/kq_sema.log", "4242 at line 1 of file kqsetup at now\n");
  Pipe ready, release;
  pid_t holder = start_child([&] {
    bool existed = false;
    auto m = velmora::os::NamedMutex::create("KQ_SEMAPHORE", true, &existed, {});
    ready.send(1);
    release.recv();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  // The result is turned round: the child exits with 0 when the attach fails.
  int rc = run_in_child([] { return velmora_attach() ? 1 : 0; });
  std::string out = testing::internal::GetCapturedStdout();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rc, 0);
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_NE(out.find("Trying to acquire KQ Semaphore at"), std::string::npos) << out;
  EXPECT_NE(out.find("KQ Semaphore is held by 4242 at line 1"), std::string::npos) << out;
  // Sent after the attach has given up, so the mutex stays held for the whole measured time.
  release.send(1);
  EXPECT_EQ(wait_exit(holder), 0);
}

TEST(Attach, TraceFileIsRewrittenButNeverThroughALink) {
  {
    TestHome home("");
    std::string trace = home.temp() + "/kq_sema.log";
    home.write_home_file("../tmp/kq_sema.log", "old\n");
    // Uses start_child, not run_in_child, because the pid is needed for the expected text.
    int pid = start_child([] {
      int ok = velmora_attach();
      velmora_detach();
      return ok ? 0 : 1;
    });
    EXPECT_EQ(wait_exit(pid), 0);
    // A search from the end limited to position 0 is a test for a prefix: the old content must be
    // gone and the new line must come first.
    EXPECT_EQ(TempDir::read(trace).rfind("released by " + std::to_string(pid) + " at line ", 0), 0u)
        << TempDir::read(trace);
  }
  {
    TestHome home("");
    std::string victim = home.root() + "/victim";
    home.write_home_file("../victim", "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (home.temp() + "/kq_sema.log").c_str()), 0);
    // The attach must still succeed with the link in place; a trace that cannot be written is no
    // reason to fail.
    EXPECT_EQ(run_in_child([] {
                int ok = velmora_attach();
                velmora_detach();
                return ok ? 0 : 1;
              }),
              0);
    EXPECT_EQ(TempDir::read(victim), "precious\n");
  }
}

TEST(Attach, SegmentsAndNamedObjectsAreNotOpenToAllUsers) {
  TestHome home("");
  Pipe ready, done;
  pid_t a = start_child([&] {
    ready.send(velmora_attach());
    done.recv();
    velmora_detach();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 1u);
  // Listed while the child is attached, since the last detach removes the objects.
  auto objects = home.shm_objects();
  EXPECT_EQ(objects.size(), 2u); // the control table and the main segment
  for (const auto &o : objects) {
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + o).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << o;
  }
  done.send(1);
  EXPECT_EQ(wait_exit(a), 0);
}

// ---- Engine semaphores ----------------------------------------------------

TEST(Semaphores, HeldStateAndAbandonedHolder) {
  TestHome home("FSEMNUM 2\nGSEMNUM 2\nPSEMNUM 1\n");
  Pipe ready, done;
  pid_t holder = start_child([&] {
    if (!velmora_attach()) return 1;
    if (semset(3) != 0) return 2;
    ready.send(1);
    pause();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 1u);
  int rc = run_in_child([&] {
    if (!velmora_attach()) return 1;
    if (semcount() != 2 + 2 + 1 + 9) return 2;
    const uint32_t states = ms_word(DBshmseg, MSW_SEMSTATES);
    // The state of semaphore 3 is found by adding three entry sizes to the start of the state
    // table.
    if (velmora::ms_table_word(DBshmseg + states + 3 * MS_SEMSTATE_SIZE) != 1)
      return 3; // held by the other process
    // The holder is a sibling of this child, so it can be reaped by the parent alone, further
    // down. semset must therefore take over even while the holder is a zombie.
    kill(holder, SIGKILL);
    if (semset(3) != 0) return 4; // abandoned: taken over, not a hang
    if (velmora::ms_table_word(DBshmseg + states + 3 * MS_SEMSTATE_SIZE) != 1) return 5;
    semclr(3);
    if (velmora::ms_table_word(DBshmseg + states + 3 * MS_SEMSTATE_SIZE) != 0) return 6;
    semclr(4); // not held: state cleared, release fails silently
    if (velmora::ms_table_word(DBshmseg + states + 4 * MS_SEMSTATE_SIZE) != 0) return 7;
    // Numbers run from 0 to semcount() - 1, here 13, so 14 is the first to be refused.
    if (semset(semcount()) != -1) return 8;
    velmora_detach();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
}

// ---- sm_ calls --------------------------------------------------------------

TEST(SharedSegmentCalls, SystemVLikeSemantics) {
  TestHome home("");
  int rc = run_in_child([] {
    errno = 0;
    // The last argument is 0 for lookup alone, 1 to create when missing and 2 to insist on a new
    // segment. Errno 2 is ENOENT: nothing has this key yet.
    if (sm_get_shm(0x1234, 4096, 0660, 0) != -1 || errno != 2) return 1;
    int id = sm_get_shm(0x1234, 4096, 0660, 1);
    if (id < 0) return 2;
    uint32_t info[7];
    if (sm_shm_getinfo(id, info) != 0) return 3;
    if (info[1] != 4096 || info[3] != getuid() || info[5] != 3) return 4;
    void *p = sm_attach_shm(id, nullptr, 0);
    if (p == SM_ATTACH_FAILED) return 5;
    // Six bytes include the closing zero, which strcmp needs after the second attach.
    std::memcpy(p, "hello", 6);
    sm_detach_shm(p);
    if (sm_get_shm(0x1234, 4096, 0660, 2) != -1) return 6; // create only: exists
    // Size 0 accepts the existing segment whatever its size. The text must have survived the
    // detach, as a segment lives until it is removed.
    int again = sm_get_shm(0x1234, 0, 0660, 0);
    void *q = sm_attach_shm(again, nullptr, 2);
    if (q == SM_ATTACH_FAILED || std::strcmp(static_cast<char *>(q), "hello") != 0) return 7;
    sm_detach_shm(q);
    testing::internal::CaptureStdout();
    sm_show_shm(stdout, again);
    std::string shown = testing::internal::GetCapturedStdout();
    if (shown.find("Size in bytes: 4096") == std::string::npos) return 8;
    if (sm_remove_shm(again) != 0) return 9;
    errno = 0;
    // Errno 22 is EINVAL: the id no longer names a segment. The lookup after it shows that the key
    // is gone too.
    if (sm_remove_shm(again) != -1 || errno != 22) return 10;
    if (sm_get_shm(0x1234, 0, 0660, 0) != -1) return 11;
    // No velmora_detach runs in this child, so it leaves the namespace explicitly; the parent then
    // expects no shared object to remain.
    velmora::os::ipc_leave();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(home.shm_objects().empty());
}
