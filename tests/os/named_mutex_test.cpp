// Named mutexes and segments at fixed addresses in the Linux layer.
#include "pipe.h"
#include "test_home.h"

#include "velmora/kqevent.h"
#include "velmora/kqos.h"
#include "velmora/kqsharedevent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::test;
namespace os = velmora::os;

using Pipe = velmora::test::PipeOf<char>;

TEST(NamedMutex, HolderKilledIsSeenAsAbandonedNotAHang) {
  TestHome home;
  Pipe ready;
  pid_t holder = start_child([&] {
    bool existed = true;
    auto m = os::NamedMutex::create("KQ_MUTEX_00001", false, &existed, {});
    if (!m || existed || m->wait(os::kInfinite) != os::WaitResult::Signalled) return 1;
    ready.send('y');
    pause();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 'y');
  int rc = run_in_child([&] {
    bool existed = false;
    auto m = os::NamedMutex::create("KQ_MUTEX_00001", true, &existed, {});
    if (!m || !existed) return 1; // an existing mutex is never owned at creation
    if (m->wait(100) != os::WaitResult::Timeout) return 2;
    if (m->release()) return 3; // not ours
    kill(holder, SIGKILL);
    if (m->wait(5000) != os::WaitResult::Abandoned) return 4;
    if (m->wait(0) != os::WaitResult::Signalled) return 5; // recursive, like the original
    if (!m->release() || !m->release() || m->release()) return 6;
    if (m->wait(0) != os::WaitResult::Signalled) return 7; // usable again
    m->release();
    os::ipc_leave();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
}

TEST(NamedMutex, NamesKeepTheirTextAndTooLongNamesAreRefused) {
  TestHome home;
  EXPECT_EQ(run_in_child([] {
              bool existed;
              auto a = os::NamedMutex::create("KQ_MUTEX_00001", false, &existed, {});
              auto b = os::NamedMutex::create("KQ_MUTEX_00002", true, &existed, {});
              if (!a || !b || a->name() != "KQ_MUTEX_00001") return 1;
              if (a->wait(0) != os::WaitResult::Signalled) return 2; // distinct mutexes
              if (os::ipc_describe_mutexes().find("KQ_MUTEX_00002\n") == std::string::npos) return 3;
              errno = 0;
              if (os::NamedMutex::create(std::string(64, 'x'), false, &existed, {}) || errno != EINVAL)
                return 4;
              a->release();
              b->release();
              os::ipc_leave();
              return 0;
            }),
            0);
  EXPECT_TRUE(home.shm_objects().empty());
}

TEST(Segments, MappedAtTheSameFixedAddressAndCollisionsAreErrors) {
  TestHome home;
  Pipe ready, done;
  const uint32_t addr = 0x0A000000;
  pid_t a = start_child([&] {
    bool created = false;
    int id = os::segment_get(0xABCD0001, 65536, os::SegmentMode::Create, &created, {});
    auto *p = static_cast<char *>(os::segment_attach(id, addr, true));
    if (!created || p != reinterpret_cast<char *>(addr)) return 1;
    std::strcpy(p, "shared text");
    ready.send('y');
    done.recv();
    os::segment_detach(p);
    os::ipc_leave();
    return 0;
  });
  ASSERT_EQ(ready.recv(), 'y');
  int rc = run_in_child([&] {
    bool created = true;
    int id = os::segment_get(0xABCD0001, 0, os::SegmentMode::Open, &created, {});
    if (id < 0 || created || os::segment_size(id) != 65536) return 1;
    if (!os::reserve_region(addr, os::kRegionSize)) return 2;
    errno = 0;
    if (os::segment_attach(id, addr, true) || errno != EEXIST) return 3; // never relocated
    os::release_region(addr, os::kRegionSize);
    auto *p = static_cast<char *>(os::segment_attach(id, addr, false));
    if (p != reinterpret_cast<char *>(addr) || std::strcmp(p, "shared text") != 0) return 4;
    if (os::segment_get(0xABCD0002, 0, os::SegmentMode::Open, &created, {}) != -1 || errno != ENOENT)
      return 5;
    if (os::segment_get(0xABCD0001, 1 << 20, os::SegmentMode::Open, &created, {}) != -1 || errno != EINVAL)
      return 6;
    os::segment_detach(p);
    os::ipc_leave();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(home.shm_objects().empty()) << "A still uses the namespace";
  done.send('y');
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_TRUE(home.shm_objects().empty()) << "the last process out removes everything";
}

// A table sized for 16 segments: the segments that processes which have
// ended left behind make room for new ones once the table is full, but only
// those marked as living with their users, whose creator has ended, and
// that no process holds any more.
TEST(Segments, AFullTableReclaimsWhatEndedProcessesLeftAndNothingElse) {
  TestHome home;
  os::ipc_set_capacity_source([] { return os::IpcCapacity{16, 16}; });
  ASSERT_TRUE(os::ipc_join({}));
  os::ipc_set_capacity_source(nullptr);
  EXPECT_EQ(os::ipc_capacity().users, 16u);
  EXPECT_EQ(os::ipc_capacity().segments, 16u);
  // Each child makes one segment and stays; transient: marked as living with its users.
  // A forked child holds the segment on after its creator is killed; its
  // id comes back through heirs.
  PipeOf<int, -1> heirs;
  auto maker = [&heirs](uint32_t key, bool transient, bool hand_down, const Pipe &ready) {
    return start_child([=, &heirs, &ready] {
      bool created = false;
      const int id = os::segment_get(key, 4096, os::SegmentMode::Create, &created, {});
      if (id < 0 || !created || (transient && !os::segment_set_transient(id))) return 1;
      if (!os::segment_attach(id, 0, true)) return 2;
      if (hand_down) {
        const pid_t heir = fork();
        if (heir == 0) {
          pause();
          _exit(0);
        }
        heirs.send(heir);
      }
      ready.send('y');
      pause();
      return 0;
    });
  };
  Pipe ready;
  const pid_t killed = maker(0xABCD1001, true, false, ready);
  const pid_t held = maker(0xABCD1002, true, true, ready);
  const pid_t lasting = maker(0xABCD1003, false, false, ready);
  const pid_t alive = maker(0xABCD1004, true, false, ready);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(ready.recv(), 'y');
  for (pid_t p : {killed, held, lasting})
    kill(p, SIGKILL);
  for (pid_t p : {killed, held, lasting})
    EXPECT_EQ(wait_exit(p), 128 + SIGKILL);

  int made = 0;
  bool created = false;
  for (uint32_t key = 0xABCD2000; made < 20; ++key, ++made)
    if (os::segment_get(key, 4096, os::SegmentMode::Create, &created, {}) < 0) break;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(made, 16 - 4 + 1) << "only the killed creator's unheld segment makes room";
  const std::string segments = os::ipc_describe_segments();
  EXPECT_EQ(segments.find("0xABCD1001"), std::string::npos);
  for (const char *kept : {"0xABCD1002", "0xABCD1003", "0xABCD1004"})
    EXPECT_NE(segments.find(kept), std::string::npos) << kept;
  std::vector<std::string> objects = home.shm_objects();
  EXPECT_EQ(std::count_if(objects.begin(), objects.end(),
                          [](const std::string &o) { return o.find(".kABCD1001") != std::string::npos; }),
            0);
  kill(heirs.recv(), SIGKILL);
  kill(alive, SIGKILL);
  EXPECT_EQ(wait_exit(alive), 128 + SIGKILL);
  os::ipc_leave();
}

TEST(Namespace, FollowsTheRegistryStoreUnlessNamed) {
  TestHome home;
  unsetenv("VELMORA_IPC_NAMESPACE");
  setenv("VELMORA_REGISTRY", "/a/registry", 1);
  std::string a = os::ipc_namespace();
  setenv("VELMORA_REGISTRY", "/b/registry", 1);
  std::string b = os::ipc_namespace();
  EXPECT_NE(a, b);
  setenv("VELMORA_REGISTRY", "/a/../a/registry", 1);
  EXPECT_EQ(os::ipc_namespace(), a);
  setenv("VELMORA_IPC_NAMESPACE", "run-1", 1);
  EXPECT_EQ(os::ipc_namespace(), "run-1");
  setenv("VELMORA_IPC_NAMESPACE", "../../etc", 1); // not a usable name: ignored
  EXPECT_EQ(os::ipc_namespace(), a);
}

// Two threads of one process creating the same name at the same moment:
// the control table's lock must exclude the other thread too, so that
// exactly one of them makes the mutex and the other finds it.
TEST(NamedMutex, TwoThreadsCreatingOneNameMakeItOnce) {
  TestHome home;
  int rc = run_in_child([] {
    ::alarm(60); // a race that wedges the table ends the child instead of the test
    constexpr int kRounds = 1500;
    std::atomic<int> arrived{0};
    static bool existed[2][kRounds];
    static bool made[2][kRounds];
    auto creator = [&](int me) {
      for (int i = 0; i < kRounds; ++i) {
        // Both threads start round i together.
        arrived.fetch_add(1);
        while (arrived.load() < 2 * (i + 1)) {
        }
        auto m = os::NamedMutex::create("RACE_" + std::to_string(i), false, &existed[me][i], {});
        made[me][i] = m != nullptr;
      }
    };
    std::thread a(creator, 0), b(creator, 1);
    a.join();
    b.join();
    int twice = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (!made[0][i] || !made[1][i]) return 1;
      if (existed[0][i] == existed[1][i]) ++twice;
    }
    os::ipc_leave();
    return twice == 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// Every shared object of an installation (the control table, segments,
// named mutexes' table, shared and named events) gets the installation's
// mode whatever the creator's umask, so that the other members of the
// engine's group can open it.
TEST(SharedObjects, TakeTheInstallationsModeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TestHome home;
    EXPECT_EQ(run_in_child([&] {
                umask(mask);
                const os::SecurityAttributes sa{0660, static_cast<gid_t>(-1)};
                bool created = false;
                const int id = os::segment_get(0xABCD0003, 65536, os::SegmentMode::Create, &created, sa);
                if (id < 0 || !created) return 1;
                auto shared = os::SharedEvent::open("LGFLUSH_REQ_EVENT", sa);
                auto named = os::NamedEvent::create("velMora.test.event", sa);
                if (!shared || !named) return 2;
                int wrong = 0;
                for (const std::string &object : home.shm_objects()) {
                  struct stat st {};
                  if (::stat(("/dev/shm/" + object).c_str(), &st) != 0) continue;
                  if ((st.st_mode & 07777) != 0660) {
                    std::fprintf(stderr, "%s has mode %o\n", object.c_str(), st.st_mode & 07777);
                    ++wrong;
                  }
                }
                shared.reset();
                named.reset();
                os::ipc_leave();
                return wrong == 0 ? 0 : 3;
              }),
              0);
  }
}

// The process id kept for the latch paths is the process's own in a child
// made by fork() and in that child's child, each asked only after the fork.
TEST(Processes, TheOwnIdIsLearntAgainInEachForkChild) {
  ASSERT_EQ(os::self_pid(), getpid());
  const pid_t parent = os::self_pid();
  const int rc = run_in_child([&] {
    if (os::self_pid() != getpid() || os::self_pid() == parent) return 1;
    const pid_t child = os::self_pid();
    return run_in_child([&] { return os::self_pid() == getpid() && os::self_pid() != child ? 0 : 2; });
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(os::self_pid(), parent);
}
