// Session start-up and shutdown between real processes on real shared
// memory: the process table's chained segments and counts, reclaiming the
// entry of a killed process, signals posted through another process's
// entry, the exits of fin in each start mode, a faulting session, the
// signature look-ups and attaching the account in the current folder.
#include "../../platform/process_table.h"
#include "engine_child.h"
#include "hashed_file_builder.h"
#include "pipe.h"
#include "test_home.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/kqsignal.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using velmora::test::start_child;
using velmora::test::TempDir;
using velmora::test::TestHome;
using velmora::test::wait_exit;

namespace {

// A one-way pipe carrying small integers between processes.
using Pipe = velmora::test::PipeOf<int, -1>;

// An engine home with the run-time messages the error system loads.
struct Home {
  TestHome home;
  Home() { velmora::test::install_messages(home); }
};

// Prepares a forked child for a session: no terminal input, and stderr
// into a file when one is given.
void child_setup(const std::string &err_path = "") {
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  if (!err_path.empty()) {
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    close(e);
  }
}

uint32_t count_word(mainseg_word word) {
  return velmora::ms_word(DBshmseg, word);
}

// The in-use pids of process-table segment n, read through its own mapping.
std::vector<int> segment_pids(int n) {
  int created = 0;
  int id = kqu_shm_get(0x12340000u + static_cast<uint32_t>(n), 0, 1, &created);
  if (id < 0) return {};
  auto *base = static_cast<unsigned char *>(kqu_shm_attach(id, 0, 1));
  std::vector<int> pids;
  for (int i = 0; base && i < 50; ++i) {
    uint32_t w[2];
    std::memcpy(w, base + i * 88, 8);
    if (w[0]) pids.push_back(static_cast<int>(w[1]));
  }
  if (base) kqu_shm_detach(base);
  return pids;
}

} // namespace

TEST(ProcessTable, TheFiftyFirstSessionTakesTheSecondSegmentAndCountsReturnToZero) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  constexpr int kSessions = 51;
  Pipe ready, go;
  std::vector<pid_t> kids;
  for (int i = 0; i < kSessions; ++i) {
    kids.push_back(start_child([&]() -> int {
      child_setup();
      init(0);
      ready.send(getpid());
      go.recv();
      fin(0);
    }));
    ASSERT_GT(ready.recv(), 0) << "session " << i << " did not start";
  }
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 51u);
  EXPECT_EQ(count_word(MSW_LEADER_COUNT), 51u); // each is a group of its own
  EXPECT_EQ(segment_pids(0).size(), 50u);
  ASSERT_EQ(segment_pids(1).size(), 1u);
  EXPECT_EQ(segment_pids(1)[0], kids.back());
  for (int i = 0; i < kSessions; ++i)
    go.send(1);
  for (pid_t k : kids)
    EXPECT_EQ(wait_exit(k), 0);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  EXPECT_EQ(count_word(MSW_LEADER_COUNT), 0u);
  velmora_detach();
}

TEST(ProcessTable, TheEntryOfAKilledSessionIsReclaimedByTheNextInit) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  Pipe ready, result;
  pid_t victim = start_child([&]() -> int {
    child_setup();
    init(0);
    ready.send(getpid());
    pause();
    return 0;
  });
  ASSERT_EQ(ready.recv(), victim);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 1u);
  kill(victim, SIGKILL);
  EXPECT_EQ(wait_exit(victim), 128 + SIGKILL);
  EXPECT_EQ(segment_pids(0), std::vector<int>{victim}); // left behind
  pid_t next = start_child([&]() -> int {
    child_setup();
    init(0);
    result.send(static_cast<int>(count_word(MSW_PROCESS_COUNT)));
    fin(0);
  });
  EXPECT_EQ(result.recv(), 1); // only itself: the dead entry was freed
  EXPECT_EQ(wait_exit(next), 0);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  EXPECT_TRUE(segment_pids(0).empty());
  velmora_detach();
}

namespace {
int g_message_fd = -1;
void on_message(int sig) {
  const int v = sig;
  (void)!write(g_message_fd, &v, sizeof v);
}
} // namespace

TEST(ProcessTable, ASignalPostedThroughTheTargetsEntryRunsItsHandlerAtItsNextWait) {
  Home h;
  Pipe b_ready, b_got, b_go, waiting;
  pid_t b = start_child([&]() -> int {
    child_setup();
    init(0);
    g_message_fd = b_got.fd[1];
    set_message_signal_handler(on_message);
    b_ready.send(getpid());
    // The handler runs inside this wait, on the session thread.
    if (kq_wait_for_fd(b_go.fd[0]) != 0) return 2;
    fin(0);
  });
  const int b_pid = b_ready.recv();
  ASSERT_EQ(b_pid, b);
  pid_t a = start_child([&]() -> int {
    child_setup();
    init(0);
    const int rc = kq_kill(b_pid, KQSIG_MESSAGE);
    waiting.send(rc);
    fin(0);
  });
  EXPECT_EQ(waiting.recv(), 0);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(b_got.recv(), KQSIG_MESSAGE);
  b_go.send(1);
  EXPECT_EQ(wait_exit(b), 0);
}

TEST(Shutdown, FinEndsTheProcessTheThreadOrTheHostCallAsTheStartModeSays) {
  Home h;
  // Mode 0: the exit status is -code for a negative code, else 0.
  for (auto [code, status] : {std::pair{-3, 3}, {5, 0}, {0, 0}, {-1, 1}}) {
    EXPECT_EQ(wait_exit(start_child([&, code = code]() -> int {
                child_setup();
                init(0);
                fin(code);
              })),
              status)
        << "fin(" << code << ")";
  }
  // Mode 1: only the thread ends; the exit code is left for the host.
  EXPECT_EQ(wait_exit(start_child([]() -> int {
              child_setup();
              std::thread t([] {
                init(1);
                fin(-7);
              });
              t.join();
              return tl_kq_ret_code == 7 ? 0 : 10 + tl_kq_ret_code;
            })),
            0);
  // Mode 2: the host receives the embedded-mode exit and goes on.
  EXPECT_EQ(wait_exit(start_child([]() -> int {
              child_setup();
              try {
                init(2);
                fin(-4);
              } catch (const velmora::EmbeddedExit &e) {
                return e.code() == KQ_EMBEDDED_EXIT && e.status() == 4 ? 0 : 2;
              }
              return 3;
            })),
            0);
}

TEST(Shutdown, FinInAForkedCopyOfTheSessionExitsAtOnceAndFreesNothing) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  Pipe result;
  pid_t s = start_child([&]() -> int {
    child_setup();
    init(0);
    pid_t copy = fork();
    if (copy == 0) fin(0);
    int status = 0;
    waitpid(copy, &status, 0);
    result.send(WEXITSTATUS(status));
    result.send(static_cast<int>(count_word(MSW_PROCESS_COUNT)));
    fin(0);
  });
  EXPECT_EQ(result.recv(), 255);
  EXPECT_EQ(result.recv(), 1); // the session's entry is still there
  EXPECT_EQ(wait_exit(s), 0);
  velmora_detach();
}

namespace {
volatile int g_zero = 0;

// The hardware division fault the test needs: the undefined-behaviour
// checker of a sanitizer build would stop it before the processor traps.
__attribute__((noinline, no_sanitize_undefined)) void divide_by_zero() {
  g_zero = 7 / g_zero;
}
// A real segmentation fault: the first page is never mapped. The address is
// not null so that the undefined-behaviour checker of a sanitizer build lets
// the store reach the hardware.
volatile int *volatile g_nowhere = reinterpret_cast<volatile int *>(std::uintptr_t{64});
} // namespace

// Real processor faults in forked sessions, inside and outside a critical
// section: the report (on standard error, fatal text 0 or the floating-point
// text on standard output), the process-table entry freed by the session's
// own clean-up (the process count back to 0, the group's signature slot
// freed), and the end by the fault's own signal.
TEST(FaultSignals, ARealFaultReportsCleansUpAndEndsTheSession) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  struct Case {
    const char *what;
    bool critical;
    bool divide;
    int kernel;
    const char *type;
    const char *out;
  };
  const Case cases[] = {
      {"segmentation fault", false, false, SIGSEGV, "Fault type is 11.  Layer type is Verb.", ""},
      {"segmentation fault in a critical section", true, false, SIGSEGV, "Fault type is 11.",
       "CRITICAL ERROR! Notify the system administrator."},
      {"integer division by zero", false, true, SIGFPE, "Fault type is 8.", "Floating point exception"},
  };
  for (const Case &c : cases) {
    const std::string err = dir.str() + "/stderr", out = dir.str() + "/stdout";
    pid_t s = start_child([&]() -> int {
      child_setup(err);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      close(o);
      init(0);
      velmora::catch_fatal(LAYER_VERB, [&] {
        velmora::CriticalSection cs(c.critical);
        if (c.divide)
          divide_by_zero(); // a real division by zero, past the engine's checks
        else
          *g_nowhere = 1; // a real segmentation fault
      });
      return 0;
    });
    EXPECT_EQ(wait_exit(s), 128 + c.kernel) << c.what;
    const std::string text = TempDir::read(err);
    EXPECT_NE(text.find("Abnormal termination of velMora."), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(c.type), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(TempDir::read(out).find(c.out), std::string::npos) << c.what;
    EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u) << c.what;
    EXPECT_TRUE(segment_pids(0).empty()) << c.what;
    EXPECT_EQ(kq_sig_count(), 0) << c.what;
  }
  velmora_detach();
}

// The engine's own integer division checks its divisor: a zero divisor is
// the engine's floating-point exception, fatal error 908 at the innermost
// layer, and the session goes on.
TEST(FaultSignals, ADivisionByZeroIsFatalError908AtTheLayer) {
  Home h;
  TempDir dir;
  const std::string out = dir.str() + "/stdout";
  Pipe result;
  pid_t s = start_child([&]() -> int {
    child_setup();
    init(0);
    int inner = -1, outer = -1;
    {
      velmora::test::CaptureStdout capture(out);
      outer = velmora::catch_fatal(LAYER_COMMAND, [&] {
        inner = velmora::catch_fatal(
            LAYER_VERB, [&] { g_zero = static_cast<int>(velmora::checked_quotient(7, g_zero)); });
      });
    }
    result.send(inner);
    result.send(outer);
    result.send(static_cast<int>(velmora::checked_quotient(INT64_MIN, -1) == INT64_MIN));
    result.send(static_cast<int>(velmora::checked_remainder(-7, 2)));
    fin(0);
  });
  EXPECT_EQ(result.recv(), 908);
  EXPECT_EQ(result.recv(), 0);
  EXPECT_EQ(result.recv(), 1);
  EXPECT_EQ(result.recv(), -1);
  EXPECT_EQ(wait_exit(s), 0);
  EXPECT_NE(TempDir::read(out).find("Floating point exception"), std::string::npos);
}

// A fault while the session holds what its clean-up needs (here the process
// table's lock): the clean-up cannot finish, the process still ends after a
// bounded time, and the next process that meets the dead entry frees it.
TEST(FaultSignals, AFaultWhoseCleanUpCannotFinishStillEndsTheSession) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  const std::string err = dir.str() + "/stderr";
  const auto start = std::chrono::steady_clock::now();
  pid_t s = start_child([&]() -> int {
    child_setup(err);
    init(0);
    lock_process_table();
    *g_nowhere = 1;
    return 0;
  });
  EXPECT_EQ(wait_exit(s), 128 + SIGSEGV);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(TempDir::read(err).find("Fault type is 11."), std::string::npos);
  EXPECT_EQ(segment_pids(0), std::vector<int>{s}); // left behind
  pid_t next = start_child([&]() -> int {
    child_setup();
    init(0);
    fin(0);
  });
  EXPECT_EQ(wait_exit(next), 0);
  EXPECT_TRUE(segment_pids(0).empty());
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  velmora_detach();
}

TEST(FaultSignals, AFaultPostedInsideACriticalSectionWaitsForItsEnd) {
  Home h;
  TempDir dir;
  const std::string err = dir.str() + "/stderr";
  Pipe mark;
  pid_t s = start_child([&]() -> int {
    child_setup(err);
    init(0);
    {
      velmora::CriticalSection cs;
      kq_kill(getpid(), 11);
      mark.send(1); // still running: the fault is pending
    }
    mark.send(2); // never reached
    return 0;
  });
  EXPECT_EQ(mark.recv(), 1);
  EXPECT_EQ(wait_exit(s), 128 + SIGSEGV);
  EXPECT_NE(TempDir::read(err).find("Fault type is 11."), std::string::npos);
}

TEST(FaultSignals, AnAlarmWithTheDefaultHandlersIsRecordedAndTheSessionGoesOn) {
  Home h;
  Pipe result;
  pid_t s = start_child([&]() -> int {
    child_setup();
    init(0);
    int p[2];
    if (pipe(p) != 0) return 2;
    kq_alarm(1);
    // The alarm interrupts the wait; its handler records it and returns.
    result.send(kq_wait_for_fd_alarmed(p[0]));
    result.send(velmora::fault_count());
    fin(0);
  });
  EXPECT_EQ(result.recv(), 128);
  EXPECT_EQ(result.recv(), 1);
  EXPECT_EQ(wait_exit(s), 0);
}

namespace {
std::atomic<int> g_counted{0};
std::atomic<int> g_off_session{0};
pthread_t g_session_thread;
void count_signal(int) {
  ++g_counted;
  if (!pthread_equal(pthread_self(), g_session_thread)) ++g_off_session;
}
STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
} // namespace

// A session reading and writing a file while another session posts 1,000
// signals (alarms among them) at random moments, and its own alarm fires:
// every operation completes with the right data, handlers run on the
// session thread only, nothing hangs and the session ends normally.
TEST(FaultSignals, AThousandSignalsDuringFileReadsAndWritesChangeNothing) {
  Home h;
  ASSERT_EQ(velmora_attach(), 1);
  TempDir dir;
  const std::string path = dir.str() + "/STRESS";
  {
    velmora::test::HashedFileSpec spec;
    spec.type = 2;
    spec.modulus = 3;
    velmora::test::RecordFileWriter(path, spec).write();
  }
  constexpr int kPosts = 1000;
  constexpr int kCounted = 20; // a signal with no fixed use: counted by the session
  Pipe ready, done, result;
  pid_t session = start_child([&]() -> int {
    child_setup();
    ::alarm(240); // a hang ends the child by the kernel's alarm instead of stalling the test
    init(0);
    g_session_thread = pthread_self();
    kq_signal(kCounted, count_signal);
    fdesc fd{};
    int status = 0;
    std::string p = path;
    char *kp = static_cast<char *>(KQmalloc(p.size() + 1));
    std::memcpy(kp, p.c_str(), p.size() + 1);
    if (!DBopen(&fd, kp, &status, 0)) return 2;
    kq_alarm(1); // a real alarm from the alarm thread, in the middle of the work
    ready.send(getpid());
    std::map<std::string, std::string> model;
    std::mt19937 gen(19);
    int ops = 0, wrong = 0;
    bool posting = true;
    for (;;) {
      const std::string k = "R" + std::to_string(gen() % 150);
      if (gen() % 3 == 0) {
        status = -1;
        STR r = DBread(&fd, str_of(k), &status);
        const std::string got(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length));
        KQfree(r.data);
        const auto it = model.find(k);
        if (it == model.end() ? status != 1 : (status != 0 || got != it->second)) ++wrong;
      } else {
        const std::string v(1 + gen() % 600, static_cast<char>('a' + gen() % 26));
        if (DBwrite(&fd, str_of(k), str_of(v), 0, &status) != 0) ++wrong;
        model[k] = v;
      }
      ++ops;
      pollfd pf{done.fd[0], POLLIN, 0};
      if (posting && ::poll(&pf, 1, 0) == 1) {
        done.recv();
        posting = false;
      }
      if (!posting && ops >= 3000) break;
    }
    // Whatever is still pending is delivered at this wait.
    kq_raise(kCounted);
    kq_pause();
    for (const auto &[k, v] : model) {
      STR r = DBread(&fd, str_of(k), &status);
      if (status != 0 ||
          std::string(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length)) != v)
        ++wrong;
      KQfree(r.data);
    }
    result.send(wrong);
    result.send(ops);
    result.send(g_counted.load());
    result.send(g_off_session.load());
    result.send(Icritical);
    fin(0);
  });
  const int target = ready.recv();
  ASSERT_EQ(target, session);
  pid_t poster = start_child([&]() -> int {
    child_setup();
    init(0);
    std::mt19937 gen(1000);
    const int signals[] = {KQSIG_ALARM, 16, KQSIG_CHILD, kCounted, KQSIG_MESSAGE};
    int failed = 0;
    for (int i = 0; i < kPosts; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gen() % 1500));
      if (kq_kill(target, signals[gen() % 5]) != 0) ++failed;
    }
    done.send(1);
    fin(failed == 0 ? 0 : -2);
  });
  EXPECT_EQ(wait_exit(poster), 0);
  EXPECT_EQ(result.recv(), 0);    // every read found what was written
  EXPECT_GE(result.recv(), 3000); // operations completed
  EXPECT_GE(result.recv(), 1);    // the counted handler ran
  EXPECT_EQ(result.recv(), 0);    // never off the session thread
  EXPECT_EQ(result.recv(), 0);    // no critical section left open
  EXPECT_EQ(wait_exit(session), 0);
  EXPECT_EQ(count_word(MSW_PROCESS_COUNT), 0u);
  velmora_detach();
}

TEST(Signatures, LookUpsOfUnknownProcessesAndLargeNumbers) {
  Home h;
  EXPECT_EQ(velmora::test::run_in_child([]() -> int {
              child_setup();
              init(0);
              if (signature != static_cast<int>(getpid())) return 2; // its own group's slot
              if (get_kq_signature(signature) != static_cast<int>(getpid())) return 3;
              if (get_kq_signature(40000) != 40000) return 4;
              if (pid_to_signature(987654) != 987654) return 5;
              if (pid_to_signature(getpid()) != signature) return 6;
              if (kq_sig_count() != 1) return 7;
              fin(0);
            }),
            0);
  // With an increment the table holds group id plus increment: the look-up
  // by the group's id still finds the group's slot.
  EXPECT_EQ(velmora::test::run_in_child([]() -> int {
              child_setup();
              setenv("KQUNO_INCREMENT", "40000", 1);
              init(0);
              const int g = static_cast<int>(getpid()); // its own group, as above
              if (signature != ((g + 40000) & 0x7FFF ? (g + 40000) & 0x7FFF : 1)) return 2;
              if (pid_to_signature(g) != signature) return 3;
              if (get_kq_signature(signature) != g + 40000) return 4;
              fin(0);
            }),
            0);
  // The group leader's end frees its slot.
  EXPECT_EQ(velmora::test::run_in_child([]() -> int {
              if (!velmora_attach()) return 1;
              return kq_sig_count() == 0 ? 0 : 2;
            }),
            0);
}

TEST(SessionExports, AttachingTheAccountSetsTheFlavourAndTheAtVariables) {
  Home h;
  TempDir account;
  const std::string voc = account.str() + "/VOC";
  struct Case {
    const char *rellevel; // null: no record
    int flavour;
  } cases[] = {{nullptr, FLAVOR_IDEAL},
               {"X\xFE"
                "1\xFE\xFE"
                "PICK",
                FLAVOR_PICK},
               {"X\xFE\xFE\xFE", FLAVOR_IDEAL},
               {"F\xFE\xFE\xFE"
                "PICK",
                FLAVOR_IDEAL}};
  for (const Case &c : cases) {
    {
      velmora::test::RecordFileWriter w(voc, velmora::test::HashedFileSpec{});
      if (c.rellevel) w.add("RELLEVEL", c.rellevel);
      w.write();
    }
    EXPECT_EQ(velmora::test::run_in_child([&]() -> int {
                child_setup();
                if (chdir(account.str().c_str()) != 0) return 1;
                init(0);
                kq_init_global_function_pointers();
                kq_init_runtime_environment();
                if (clattach(0) != 0) return 2;
                if (Flavor != c.flavour) return 10 + Flavor;
                const vdesc &who = ATvar[AT_WHO];
                const std::string w(reinterpret_cast<const char *>(who.w1.data), who.w0.len);
                if (w != std::filesystem::path(account.str()).filename().string()) return 3;
                if (ATvar[AT_USERNO].w0.dval != signature) return 4;
                kq_init_SQL_environment();
                if (kq_init_local_connect() != 0) return 5;
                const char *env = std::getenv("KQ_USERNO");
                if (!env || std::atoi(env) != signature) return 6;
                kq_cleanup_runtime_environment();
                fin(0);
              }),
              0)
        << (c.rellevel ? c.rellevel : "(no RELLEVEL)");
  }
  // A folder without a VOC is no account.
  EXPECT_EQ(velmora::test::run_in_child([&]() -> int {
              child_setup();
              std::filesystem::remove_all(voc);
              if (chdir(account.str().c_str()) != 0) return 1;
              init(0);
              kq_init_runtime_environment();
              const int rc = clattach(0);
              fin(rc == 1 ? 0 : -2);
            }),
            0);
}
