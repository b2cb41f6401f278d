// Record updates across processes: N processes (1, 2, 4, 8) each make
// 10,000 updates, an update being a read under an update lock
// (`DBReadLock`, not waiting) and a write that gives the lock back
// (`DBwrite`), on records picked at random among 1 or 100 records of one
// file: a hashed file of modulus 101 and a dynamic file grown from one
// group by the records' first writes. A refused read is asked again at once
// and counted. Each run prints its updates per second and its ratio to the
// one-process rate of the same file and records (over 100 records the goal
// is that it does not fall as processes are added; on one record the
// processes take turns on one lock).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "forked_workers.h"
#include "hashed_bench_file.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/kqlock.h"
#include "velmora/session.h"

namespace {

using namespace velmora::bench;

constexpr int kUpdatesPerProcess = 10000;
constexpr int kRecordsMax = 100;

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-ubench"};
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

STR id_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string record_id(int k) {
  return "R" + std::to_string(k);
}

// The file of the given kind (0 hashed, 1 dynamic) with its 100 records.
std::string file_of(int kind) {
  static std::map<int, std::string> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  velmora::test::HashedFileSpec spec;
  spec.type = kind == 0 ? 2 : 30;
  spec.modulus = kind == 0 ? 101 : 1;
  spec.separation = 4;
  const std::string path = env().dir.str() + (kind == 0 ? "/HASHED" : "/DYNAMIC");
  velmora::test::write_hashed_file(path, spec);
  fdesc fd{};
  if (!open_file(fd, path)) return "";
  const std::string data(kRecordSize, 'x');
  for (int k = 0; k < kRecordsMax; ++k) {
    int status = 0;
    const std::string id = record_id(k);
    if (DBwrite(&fd, id_str(id), id_str(data), 0, &status) != 0) return "";
  }
  velmora::storage::release_opened(&fd);
  return made[kind] = path;
}

// One process's share; the refusals it met, or -1 when an update failed.
int run_process(const std::string &path, int records, unsigned seed) {
  DBlatchcnt = 0;
  if (shminit(1) != 0) return -1;
  fdesc fd{};
  if (!open_file(fd, path)) return -1;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, records - 1);
  std::string data(kRecordSize, 'y');
  int refusals = 0;
  for (int n = 0; n < kUpdatesPerProcess; ++n) {
    const std::string id = record_id(pick(rng));
    int status = 0;
    for (;;) {
      STR rec = DBReadLock(&fd, id_str(id), &status, LK_READU | LK_READ, 0);
      KQfree(rec.data);
      if (status != 3) break;
      ++refusals;
    }
    if (status != 0) return -1;
    data[0] = static_cast<char>('a' + n % 26);
    if (DBwrite(&fd, id_str(id), id_str(data), 0, &status) != 0) return -1;
  }
  return refusals;
}

void BM_Updates(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const int records = static_cast<int>(state.range(1));
  const int procs = static_cast<int>(state.range(2));
  const std::string path = file_of(kind);
  if (path.empty()) {
    state.SkipWithError("file not made");
    return;
  }
  long refusals = 0;
  bool failed = false;
  for (auto _ : state) {
    const long r = run_workers(
        procs, [&](int p) { return run_process(path, records, 99u + static_cast<unsigned>(p)); });
    if (r < 0)
      failed = true;
    else
      refusals += r;
  }
  if (failed) state.SkipWithError("a process failed an update");
  state.counters["updates_per_second"] = benchmark::Counter(
      double(procs) * kUpdatesPerProcess * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refusals"] = double(refusals);
}
BENCHMARK(BM_Updates)
    ->ArgsProduct({{0, 1}, {100, 1}, {1, 2, 4, 8}})
    ->ArgNames({"dynamic", "records", "procs"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints, after the table, each run's updates per second beside the
// one-process rate of the same file and records.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      auto it = r.counters.find("updates_per_second");
      if (it == r.counters.end()) continue;
      const double rate = it->second.value;
      const std::string name = r.benchmark_name();
      const auto at = name.find("/procs:");
      if (at == std::string::npos) continue;
      const int procs = std::atoi(name.c_str() + at + 7);
      const std::string shape = name.substr(0, at);
      if (procs == 1) one_[shape] = rate;
      const double one = one_[shape];
      char line[200];
      std::snprintf(line, sizeof line, "  %s, %d processes: %.0f updates/s, %.3g of one process's rate\n",
                    shape.c_str(), procs, rate, one > 0 ? rate / one : 0.0);
      lines_ += line;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("Updates (locked read, write) across processes (goal over 100 records: not below 1):\n%s",
                lines_.c_str());
  }

private:
  std::map<std::string, double> one_;
  std::string lines_;
};

} // namespace

int main(int argc, char **argv) {
  if (!env().engine.ok()) return 1;
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
