// Record-lock load: N processes (1, 2, 4, 8) each take and release 50,000
// update locks on record IDs of one file, each process its own records, as
// the file layer takes them (READ latch with the lock, latch let go; READ
// latch again, latch and lock given back). A refused request is asked again
// at once, so no process sleeps in a lock wait; the refusals are counted.
// Each run prints its lock/release pairs per second and its ratio to linear
// scaling (N times the one-process rate; the goal is 1). The floor beside it
// is one engine semaphore taken and given back, which every lock request
// does at least twice. The program makes a temporary engine home of its own.
#include "bench_cleanup.h"
#include "forked_workers.h"
#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kLocksPerProcess = 50000;
constexpr int kIdSpace = 1000000;

STR id_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// One process's share; returns the number of refusals it met.
int run_process(unsigned seed, int process) {
  if (shminit(1) != 0) return -1;
  fdesc f{};
  f.fd_ino = 4242;
  f.fd_dev = 3;
  f.fd_type = 18;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, kIdSpace - 1);
  int refusals = 0;
  for (int n = 0; n < kLocksPerProcess; ++n) {
    const int k = pick(rng);
    const std::string key = "ORD" + std::to_string(process) + "." + std::to_string(k);
    const int64_t group = int64_t{2048} * (k % 1009 + 1);
    int rc;
    while ((rc = DBrsemp(&f, group, id_of(key), LK_READ | LK_READU, 0)) > 0)
      ++refusals;
    if (rc != 0) return -1;
    DBrsemv(&f, group, id_of(""), LK_READ);
    if (DBrsemp(&f, group, id_of(key), LK_READ, LK_WAIT) != 0) return -1;
    if (DBrsemv(&f, group, id_of(key), LK_READ | LK_KIND_MASK) != 0) return -1;
  }
  return refusals;
}

void BM_RecordLocks(benchmark::State &state) {
  const int procs = static_cast<int>(state.range(0));
  long refusals = 0;
  bool failed = false;
  for (auto _ : state) {
    const long r = velmora::bench::run_workers(
        procs, [](int p) { return run_process(1234u + static_cast<unsigned>(p), p); });
    if (r < 0)
      failed = true;
    else
      refusals += r;
  }
  if (failed) state.SkipWithError("a process failed a lock request");
  state.counters["pairs_per_second"] = benchmark::Counter(
      double(procs) * kLocksPerProcess * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refusals"] = double(refusals);
}

// The floor: one engine semaphore taken and given back.
void BM_SemaphorePair(benchmark::State &state) {
  for (auto _ : state) {
    semset(_FSEMNUM);
    semclr(_FSEMNUM);
  }
  state.counters["pairs_per_second"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SemaphorePair);
BENCHMARK(BM_RecordLocks)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints, after the table, each run's pairs per second with its ratio to
// linear scaling and to the semaphore floor.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      auto it = r.counters.find("pairs_per_second");
      if (it == r.counters.end()) continue;
      const double rate = it->second.value; // already per second
      if (r.benchmark_name().rfind("BM_SemaphorePair", 0) == 0) {
        floor_ = rate;
        continue;
      }
      const auto slash = r.benchmark_name().find('/');
      const int procs = slash == std::string::npos ? 1 : std::atoi(r.benchmark_name().c_str() + slash + 1);
      if (procs == 1) one_ = rate;
      lines_ += "  " + std::to_string(procs) + " processes: " + std::to_string(static_cast<long>(rate)) +
                " pairs/s, ratio to linear " + fmt(one_ > 0 ? rate / (procs * one_) : 0) +
                ", to the semaphore floor " + fmt(floor_ > 0 ? rate / floor_ : 0) + "\n";
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("Lock/release pairs on different records of one file (goal: ratio to linear 1):\n%s",
                lines_.c_str());
  }

private:
  static std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", v);
    return b;
  }
  double floor_ = 0, one_ = 0;
  std::string lines_;
};

// A temporary home, registry store and IPC namespace for the run.
struct BenchHome {
  std::filesystem::path root;
  std::string ns;
  BenchHome() {
    std::string tmpl = velmora::bench::folder() + "/lockbench-XXXXXX";
    root = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "home");
    std::ofstream(root / "home/.kqconfig") << "RLTABSZ 200\n";
    std::ofstream(root / "registry") << "[SOFTWARE\\Orvik\\Velmora\\CurrentVersion]\nKqHome="
                                     << (root / "home").string()
                                     << "\nEventLog=" << (root / "events.log").string() << "\n";
    ns = velmora::bench::namespace_prefix(getpid()) + "lock";
    setenv("VELMORA_REGISTRY", (root / "registry").c_str(), 1);
    setenv("VELMORA_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("TEMP", root.c_str(), 1);
  }
  ~BenchHome() {
    velmora_detach();
    velmora::os::ipc_purge(ns);
    std::filesystem::remove_all(root);
  }
};

} // namespace

int main(int argc, char **argv) {
  BenchHome home;
  if (!velmora_attach() || shminit(1) != 0) {
    std::fprintf(stderr, "lock_bench: unable to attach the engine\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
