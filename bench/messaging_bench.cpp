// 1 KB messages put and got, one after the other, through the message-queue
// client and the q7zqi helper (two pipe hops a call) beside the same calls
// made on the stand-in library loaded directly in this process, in the
// same run. The ratio line gives our rate over the direct rate (goal at
// least 0.5: the pipe hop's cost). VELMORA_MESSAGING_BENCH_COUNT sets the
// number of messages (default 2000).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  }
  state.counters["msgs_per_s"] = g_direct_rate;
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
  double rate = 0;
  for (auto _ : state) {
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
  }
  Q7_ZQDISC(&hconn, &cc, &rc);
  U_setLogHook(nullptr);
  unsetenv("VELMORA_QUEUE_DIR");
  state.counters["msgs_per_s"] = rate;
  state.counters["x_direct"] = g_direct_rate > 0 ? rate / g_direct_rate : 0;
}

BENCHMARK(BM_LibraryDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughHelper)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    if (const double *x = velmora::bench::counter(r, "x_direct"))
      return "rate through the helper over the library's own " + std::to_string(*x) + " (goal at least " +
             std::to_string(kGoal) + ")";
    return "";
  });
}
