// Record-lock load: N processes (1, 2, 4, 8) each take and release 50,000
// update locks on record IDs of one file, each process its own records, as
// the file layer takes them (READ latch with the lock, latch let go; READ
// latch again, latch and lock given back). A refused request is asked again
// at once, so no process sleeps in a lock wait; the refusals are counted.
// Each worker attaches, opens its file, makes its record IDs and takes one
// lock before it waits at the start gate; all loops then start at once and
// each times only its own loop. The rate of a run is its pairs over the
// longest loop; beside it the mean loop, the mean processor time of a loop
// and the wall-clock time from the gate's opening to the last report. Each
// run prints its ratio to linear scaling (N times the one-process rate; the
// goal is 1). The floor beside it is one engine semaphore taken and given
// back, which every lock request does at least twice. The program makes a
// temporary engine home of its own. VELMORA_LOCK_BENCH_PAIRS sets another
// count of pairs per process (a small count for an instruction profile).
// A second form of the run gives each process record sections of its own
// (their groups picked so that no two processes share a section, its
// semaphore or its state word's line): the same lock code with no line of
// the shared tables moving between processors, the most any layout of
// those tables could give on this machine.
#include "bench_cleanup.h"
#include "forked_workers.h"
#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultPairs = 50000;
constexpr int kIdSpace = 1000000;
constexpr uint32_t kBenchInode = 4242;
constexpr int64_t kGroupStep = 2048;

int pairs_per_process() {
  const char *v = std::getenv("VELMORA_LOCK_BENCH_PAIRS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : kDefaultPairs;
}

STR id_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

struct LockStep {
  std::string key;
  int64_t group;
};

// One lock/release pair as the file layer makes it; false on a failed request.
bool lock_pair(fdesc &f, const LockStep &s, int &refusals) {
  int rc;
  while ((rc = DBrsemp(&f, s.group, id_of(s.key), LK_READ | LK_READU, 0)) > 0)
    ++refusals;
  if (rc != 0) return false;
  DBrsemv(&f, s.group, id_of(""), LK_READ);
  if (DBrsemp(&f, s.group, id_of(s.key), LK_READ, LK_WAIT) != 0) return false;
  return DBrsemv(&f, s.group, id_of(s.key), LK_READ | LK_KIND_MASK) == 0;
}

// Which of `procs` processes owns the record section of a group in the
// form with sections of their own: by the cache line of the section
// semaphore's state word, which four neighbouring sections share.
int section_owner(int64_t group, int procs) {
  const uint32_t section = (kBenchInode + static_cast<uint32_t>(group)) % static_cast<uint32_t>(_USEMNUM);
  const uint64_t state_at = MS_SEMSTATES + uint64_t{MS_SEMSTATE_SIZE} * (uint64_t(_FSEMNUM) + section);
  return static_cast<int>(state_at / 64 % static_cast<uint64_t>(procs));
}

// One process's share: its refusals and loop times (value -1 on failure).
// With own_of (the number of processes) above 0 its groups lie in the
// record sections it owns.
velmora::bench::LoopReport run_process(unsigned seed, int process, int pairs, int own_of,
                                       velmora::bench::StartGate &gate) {
  if (shminit(1) != 0) return {};
  fdesc f{};
  f.fd_ino = kBenchInode;
  f.fd_dev = 3;
  f.fd_type = 18;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, kIdSpace - 1);
  std::vector<LockStep> steps(static_cast<size_t>(pairs));
  for (LockStep &s : steps) {
    const int k = pick(rng);
    s.key = "ORD" + std::to_string(process) + "." + std::to_string(k);
    s.group = kGroupStep * (k % 1009 + 1);
    while (own_of > 0 && section_owner(s.group, own_of) != process)
      s.group += kGroupStep;
  }
  int refusals = 0;
  // The first request makes the process's holder record.
  if (!lock_pair(f, LockStep{"ORD" + std::to_string(process) + ".first", steps.front().group}, refusals))
    return {};
  refusals = 0;
  gate.wait();
  const velmora::bench::WorkerClock clock;
  for (const LockStep &s : steps)
    if (!lock_pair(f, s, refusals)) return {};
  return clock.stop(refusals);
}

// Runs `procs` gated workers of `pairs` steps each (work(p, gate)) once
// per iteration and sets the state's counters from their loops: pairs per
// second over the longest loop, the mean loop, its processor time per pair.
template <class Work> void run_loops(benchmark::State &state, int procs, int pairs, Work work) {
  long refusals = 0;
  bool failed = false;
  double longest = 0, loop_sum = 0, cpu_sum = 0, gated_sum = 0;
  long loops = 0;
  for (auto _ : state) {
    std::vector<velmora::bench::LoopReport> reports;
    double gated = 0;
    if (!velmora::bench::run_gated_workers(procs, work, reports, gated)) {
      failed = true;
      state.SetIterationTime(1);
      continue;
    }
    double run_longest = 0;
    for (const auto &r : reports) {
      refusals += r.value;
      run_longest = std::max(run_longest, r.loop_seconds);
      loop_sum += r.loop_seconds;
      cpu_sum += r.cpu_seconds;
      ++loops;
    }
    longest += run_longest;
    gated_sum += gated;
    state.SetIterationTime(run_longest);
  }
  if (failed) {
    state.SkipWithError("a process failed its loop");
    return;
  }
  const double runs = double(state.iterations());
  state.counters["pairs_per_second"] = double(procs) * pairs * runs / longest;
  state.counters["loop_ms_mean"] = loops ? 1e3 * loop_sum / double(loops) : 0;
  state.counters["loop_cpu_ms_mean"] = loops ? 1e3 * cpu_sum / double(loops) : 0;
  state.counters["ns_cpu_per_pair"] = loops ? 1e9 * cpu_sum / double(loops) / pairs : 0;
  state.counters["gated_wall_ms"] = 1e3 * gated_sum / runs;
  state.counters["refusals"] = double(refusals);
}

void BM_RecordLocks(benchmark::State &state) {
  const int procs = static_cast<int>(state.range(0));
  const int pairs = pairs_per_process();
  run_loops(state, procs, pairs, [pairs](int p, velmora::bench::StartGate &gate) {
    return run_process(1234u + static_cast<unsigned>(p), p, pairs, 0, gate);
  });
}

void BM_RecordLocksOwnSections(benchmark::State &state) {
  const int procs = static_cast<int>(state.range(0));
  const int pairs = pairs_per_process();
  run_loops(state, procs, pairs, [pairs, procs](int p, velmora::bench::StartGate &gate) {
    return run_process(1234u + static_cast<unsigned>(p), p, pairs, procs, gate);
  });
}

// The machine's own ceiling for the lock loops: the same gated workers, each
// running a loop of about a lock/release pair's work per step (eight locked
// compare-exchanges and 128 writes spread over a private 16 KB table, as a
// pair's semaphore cycles and table edits make). In the private form the
// compare-exchanges go to a word in the process's own memory; in the shared
// form to a 128-byte line of the process's own in a mapping all of them
// share. Neither moves a line between processors, so their ratio to linear
// is what this machine gives such work. The section form writes, as the
// lock tables do, four lines of one of 97 sections picked at random each
// step in a mapping all share: its ratio is what four lines moved per pair
// leave.
constexpr int kCeilingPrivate = 0;
constexpr int kCeilingOwnSharedLine = 1;
constexpr int kCeilingSectionLines = 2;
constexpr size_t kCeilingLine = 128;
constexpr size_t kCeilingSections = 97;
constexpr size_t kCeilingLinesPerSection = 4;
constexpr size_t kCeilingTableWords = 2048;
constexpr int kCeilingTableWrites = 128;

struct CeilingLines {
  void *base = MAP_FAILED;
  size_t size = 0;
  explicit CeilingLines(size_t lines) : size(kCeilingLine * lines) {
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  }
  ~CeilingLines() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  CeilingLines(const CeilingLines &) = delete;
  CeilingLines &operator=(const CeilingLines &) = delete;
  std::atomic<uint64_t> &word(size_t line) const {
    return *reinterpret_cast<std::atomic<uint64_t> *>(static_cast<unsigned char *>(base) +
                                                      kCeilingLine * line);
  }
};

inline void bump(std::atomic<uint64_t> &w) {
  uint64_t expected = w.load(std::memory_order_relaxed);
  w.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel);
}

// One worker's ceiling loop; sections null for the private and own-line
// forms, whose word is `own`.
velmora::bench::LoopReport run_ceiling(std::atomic<uint64_t> &own, const CeilingLines *sections, int pairs,
                                       velmora::bench::StartGate &gate) {
  std::vector<uint64_t> table(kCeilingTableWords, 0);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(&own) ^ static_cast<uint64_t>(getpid());
  gate.wait();
  const velmora::bench::WorkerClock clock;
  for (int i = 0; i < pairs; ++i) {
    if (sections) {
      const size_t first = (x >> 17) % kCeilingSections * kCeilingLinesPerSection;
      for (size_t k = 0; k < 8; ++k)
        bump(sections->word(first + k % kCeilingLinesPerSection));
    } else {
      for (int k = 0; k < 8; ++k)
        bump(own);
    }
    for (int k = 0; k < kCeilingTableWrites; ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      table[x % kCeilingTableWords] += x;
    }
  }
  benchmark::DoNotOptimize(table.data());
  return clock.stop(0);
}

void BM_Ceiling(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const int procs = static_cast<int>(state.range(1));
  const int pairs = pairs_per_process();
  CeilingLines lines(kind == kCeilingSectionLines ? kCeilingSections * kCeilingLinesPerSection
                                                  : static_cast<size_t>(procs));
  if (lines.base == MAP_FAILED) {
    state.SkipWithError("no shared mapping");
    return;
  }
  run_loops(state, procs, pairs, [&](int p, velmora::bench::StartGate &gate) {
    if (kind == kCeilingPrivate) {
      std::atomic<uint64_t> own{0};
      return run_ceiling(own, nullptr, pairs, gate);
    }
    if (kind == kCeilingSectionLines) return run_ceiling(lines.word(0), &lines, pairs, gate);
    return run_ceiling(lines.word(static_cast<size_t>(p)), nullptr, pairs, gate);
  });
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
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordLocksOwnSections)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ceiling)
    ->ArgsProduct({{kCeilingPrivate, kCeilingOwnSharedLine, kCeilingSectionLines}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Prints, after the table, each run's pairs per second with its ratio to
// linear scaling and to the semaphore floor, beside the ratio the machine's
// ceiling loops reached with as many processes.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      auto it = r.counters.find("pairs_per_second");
      if (it == r.counters.end()) continue;
      const double rate = it->second.value; // already per second
      const std::string name = r.benchmark_name();
      if (name.rfind("BM_SemaphorePair", 0) == 0) {
        floor_ = rate;
        continue;
      }
      const auto slash = name.find('/');
      const char *args = slash == std::string::npos ? "1" : name.c_str() + slash + 1;
      if (name.rfind("BM_RecordLocksOwnSections", 0) == 0) {
        own_sections_[std::atoi(args)] = rate;
      } else if (name.rfind("BM_Ceiling", 0) == 0) {
        const int kind = std::atoi(args);
        const char *second = std::strchr(args, '/');
        ceiling_[kind][second ? std::atoi(second + 1) : 1] = rate;
      } else {
        locks_[std::atoi(args)] = rate;
        auto cpu = r.counters.find("ns_cpu_per_pair");
        if (cpu != r.counters.end()) lock_cpu_[std::atoi(args)] = cpu->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::string lines;
    const double one = locks_.count(1) ? locks_[1] : 0;
    for (const auto &[procs, rate] : locks_) {
      lines += "  " + std::to_string(procs) + " processes: " + std::to_string(static_cast<long>(rate)) +
               " pairs/s, ratio to linear " + fmt(ratio(rate, one, procs)) + ", to the semaphore floor " +
               fmt(floor_ > 0 ? rate / floor_ : 0) + ", processor time a pair " + fmt(lock_cpu_[procs]) +
               " ns";
      if (!ceiling_.empty())
        lines += "; machine's ceiling: private loop " + fmt(ceiling_ratio(kCeilingPrivate, procs)) +
                 ", own shared line " + fmt(ceiling_ratio(kCeilingOwnSharedLine, procs)) +
                 ", four section lines moved a pair " + fmt(ceiling_ratio(kCeilingSectionLines, procs));
      if (own_sections_.count(procs))
        lines += "; the same in sections of their own " + fmt(ratio(own_sections_[procs], one, procs));
      lines += "\n";
    }
    std::printf("Lock/release pairs on different records of one file (goal: ratio to linear 1):\n%s",
                lines.c_str());
  }

private:
  static double ratio(double rate, double one, int procs) { return one > 0 ? rate / (procs * one) : 0; }
  double ceiling_ratio(int kind, int procs) {
    auto &runs = ceiling_[kind];
    return runs.count(procs) && runs.count(1) ? ratio(runs[procs], runs[1], procs) : 0;
  }
  static std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", v);
    return b;
  }
  double floor_ = 0;
  std::map<int, double> locks_, lock_cpu_, own_sections_;
  std::map<int, std::map<int, double>> ceiling_;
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
