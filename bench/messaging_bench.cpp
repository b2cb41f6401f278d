// 1 KB messages put and got, one after the other, through the message-queue
// client and the q7zqi helper (two pipe hops a call) beside the same calls
// made on the stand-in library loaded directly in this process, in the
// same run. The ratio line gives our rate over the direct rate (goal at
// least 0.5: the pipe hop's cost). On a loaded machine the wall clock
// mostly measures waiting for a processor, so a second line gives the same
// ratio in processor time: the direct calls' time over this process's and
// the helper's together. VELMORA_MESSAGING_BENCH_COUNT sets the number of
// messages (default 2000).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_cleanup.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/messaging.h"
#include "velmora/protolog.h"

namespace velmora {
void kqhome_forget();
}

namespace {

constexpr double kGoal = 0.5;
constexpr int kMessage = 1024;

double g_direct_rate = 0;
double g_direct_cpu = 0; // seconds of processor time a message pair takes

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The time a process has run on a processor, in nanoseconds, from its
// schedstat entry; -1 where the kernel gives none.
double run_seconds(const std::filesystem::path &proc) {
  std::ifstream in(proc / "schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return -1;
  return static_cast<double>(ns) * 1e-9;
}

// The /proc entry of this process's child named name (empty when there is
// none), found once before the timed loop: the scan of /proc is no part
// of what is measured.
std::filesystem::path child_entry(const char *name) {
  const std::string self = std::to_string(getpid());
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, close - open - 1, name) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) return entry.path();
  }
  return {};
}

// The processor time (user and system) of the process at entry: the run
// time in nanoseconds where the kernel keeps it, else the user and system
// clock ticks (10 ms each, too coarse for a short run).
double entry_cpu_seconds(const std::filesystem::path &entry) {
  if (entry.empty()) return 0;
  if (const double run = run_seconds(entry); run >= 0) return run;
  std::ifstream in(entry / "stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i)
    rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int count() {
  const char *v = std::getenv("VELMORA_MESSAGING_BENCH_COUNT");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 2000;
}

ObjDesc queue() {
  ObjDesc od{};
  std::memcpy(od.StrucId, "OD  ", 4);
  std::strncpy(od.ObjectName, "BENCH.QUEUE", sizeof od.ObjectName);
  return od;
}

using Conn = void(const char *, int32_t *, int32_t *, int32_t *);
using Open = void(int32_t, ObjDesc *, int32_t, int32_t *, int32_t *, int32_t *);
using Put = void(int32_t, int32_t, MsgDesc *, PutMsgOpts *, int32_t, const void *, int32_t *, int32_t *);
using Get = void(int32_t, int32_t, MsgDesc *, GetMsgOpts *, int32_t, void *, int32_t *, int32_t *, int32_t *);

void BM_LibraryDirect(benchmark::State &state) {
  velmora::test::TempDir queues;
  setenv("VELMORA_QUEUE_DIR", queues.str().c_str(), 1);
  void *lib = dlopen((std::string(VELMORA_BUILD_DIR) + "/standins/libzqic32.so").c_str(), RTLD_NOW);
  if (lib == nullptr) {
    state.SkipWithError("no stand-in library");
    return;
  }
  auto conn = reinterpret_cast<Conn *>(dlsym(lib, "ZQCONN"));
  auto open = reinterpret_cast<Open *>(dlsym(lib, "ZQOPEN"));
  auto put = reinterpret_cast<Put *>(dlsym(lib, "ZQPUT"));
  auto get = reinterpret_cast<Get *>(dlsym(lib, "ZQGET"));
  char name[48] = "BENCH";
  int32_t hconn = 0, hobj = 0, cc = 0, rc = 0, length = 0;
  conn(name, &hconn, &cc, &rc);
  ObjDesc od = queue();
  open(hconn, &od, 0, &hobj, &cc, &rc);
  std::vector<char> out(kMessage, 'm'), in(kMessage);
  const int n = count();
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      MsgDesc md{};
      PutMsgOpts pmo{};
      GetMsgOpts gmo{};
      put(hconn, hobj, &md, &pmo, kMessage, out.data(), &cc, &rc);
      MsgDesc any{};
      get(hconn, hobj, &any, &gmo, kMessage, in.data(), &length, &cc, &rc);
      if (cc != 0) state.SkipWithError("a get failed");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    g_direct_rate = n / seconds;
    g_direct_cpu = (process_cpu_seconds() - cpu0) / n;
  }
  state.counters["msgs_per_s"] = g_direct_rate;
  state.counters["cpu_us"] = g_direct_cpu * 1e6;
  unsetenv("VELMORA_QUEUE_DIR");
}

void BM_ThroughHelper(benchmark::State &state) {
  velmora::test::TestHome home;
  velmora::kqhome_forget();
  std::filesystem::create_directories(home.home() + "/bin");
  std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/helpers/q7zqi", home.home() + "/bin/q7zqi");
  setenv("VELMORA_QUEUE_DIR", (home.root() + "/queues").c_str(), 1);
  int32_t hconn = 0, hobj = 0, cc = 0, rc = 0, length = 0;
  if (Q7_ZQCONN("BENCH", 5, &hconn, &cc, &rc) != 0) {
    state.SkipWithError("no helper");
    return;
  }
  ObjDesc od = queue();
  Q7_ZQOPEN(hconn, &od, 0, &hobj, &cc, &rc);
  std::vector<char> out(kMessage, 'm');
  const int n = count();
  double rate = 0, cpu = 0;
  for (auto _ : state) {
    const std::filesystem::path helper = child_entry("q7zqi");
    const double helper0 = entry_cpu_seconds(helper);
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      MsgDesc md{};
      PutMsgOpts pmo{};
      GetMsgOpts gmo{};
      Q7_ZQPUT(hconn, hobj, &md, &pmo, kMessage, out.data(), &cc, &rc);
      MsgDesc any{};
      char *message = nullptr;
      int32_t got = 0;
      if (Q7_ZQGET(hconn, hobj, &any, &gmo, kMessage, &message, &got, &length, &cc, &rc) != 0)
        state.SkipWithError("a get failed");
      KQfree(message);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    rate = n / seconds;
    const double cpu1 = process_cpu_seconds();
    cpu = (cpu1 - cpu0 + entry_cpu_seconds(helper) - helper0) / n;
  }
  Q7_ZQDISC(&hconn, &cc, &rc);
  U_setLogHook(nullptr);
  unsetenv("VELMORA_QUEUE_DIR");
  state.counters["msgs_per_s"] = rate;
  state.counters["x_direct"] = g_direct_rate > 0 ? rate / g_direct_rate : 0;
  state.counters["cpu_us"] = cpu * 1e6;
  state.counters["x_direct_cpu"] = cpu > 0 ? g_direct_cpu / cpu : 0;
}

BENCHMARK(BM_LibraryDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughHelper)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    if (const double *x = velmora::bench::counter(r, "x_direct")) {
      const double *cpu = velmora::bench::counter(r, "x_direct_cpu");
      return "rate through the helper over the library's own " + std::to_string(*x) + " (goal at least " +
             std::to_string(kGoal) + ")\n  in processor time (both processes): " +
             std::to_string(cpu != nullptr ? *cpu : 0) + " (goal at least " + std::to_string(kGoal) + ")";
    }
    return "";
  });
}
