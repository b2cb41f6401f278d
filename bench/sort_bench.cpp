// Keys sorted per second for 1,000,000 random keys (decimal numbers of up
// to 9 digits, left-justified) through the engine's sorter: wholly in
// memory (runs of 64,000 items, branching 32: 16 heaps merged into the
// output list) and through run files (runs of 2,000 items, branching 4),
// from the first qinsert to the last id read back; beside the floor,
// std::sort of the same keys as std::string. x_std_sort is the sorter's
// time over std::sort's, each the best of its three rounds (the shared
// machine's load only ever adds time); the sort in memory is asked to stay
// within 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "ratio_lines.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/select.h"

extern "C" unsigned char *DBshmseg;

namespace {

constexpr int kKeys = 1000000;
constexpr double kGoal = 2.0; // the in-memory sort's time over std::sort's

velmora::test::AttachedEngine &engine() {
  static auto *e = new velmora::test::AttachedEngine;
  return *e;
}

const std::vector<std::string> &keys() {
  static std::vector<std::string> k = [] {
    std::mt19937 gen(1);
    std::vector<std::string> v;
    v.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i)
      v.push_back(std::to_string(gen() % 1000000000));
    return v;
  }();
  return k;
}

// std::sort of the keys, in seconds (the floor).
double std_sort_seconds() {
  static double s = [] {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
      std::vector<std::string> v = keys();
      auto t0 = std::chrono::steady_clock::now();
      std::sort(v.begin(), v.end());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return s;
}

void set_word(kqconfig_word word, uint32_t v) {
  velmora::ms_set_config_word(DBshmseg, word, v);
}

void sorter(benchmark::State &state, uint32_t runsz, uint32_t brnch) {
  if (!engine().ok()) {
    state.SkipWithError("no engine");
    return;
  }
  set_word(KQC_QSRUNSZ, runsz);
  set_word(KQC_QSBRNCH, brnch);
  set_word(KQC_KQTSORT, 0);
  const auto &k = keys();
  std::vector<std::pair<int32_t, unsigned char *>> items(k.size());
  double best = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < k.size(); ++i) {
      std::string item = k[i] + "\xFE\xFF\xFF" + k[i] + "\n";
      auto *p = static_cast<unsigned char *>(KQmalloc(item.size()));
      std::memcpy(p, item.data(), item.size());
      items[i] = {static_cast<int32_t>(item.size()), p};
    }
    sellist out;
    SELinit(&out);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    sortinit();
    srtkey = 1;
    Qjust[0] = 1;
    Qdir[0] = 1;
    Outselptr = &out;
    for (auto &it : items)
      qinsert(it.first, it.second);
    qinsert(0, nullptr);
    unsigned char *buf = nullptr;
    int32_t cap = 0, status = 0, n = 0;
    for (;;) {
      readnext(&out, nullptr, nullptr, nullptr, &status, &buf, &cap);
      if (status != 0) break;
      ++n;
    }
    sortfin();
    KQfree(buf);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    SELclose(&out);
    state.ResumeTiming();
    if (n != kKeys) state.SkipWithError("wrong count");
  }
  state.counters["keys_per_s"] = kKeys / best;
  state.counters["std_sort_keys_per_s"] = kKeys / std_sort_seconds();
}

void BM_sort_in_memory(benchmark::State &state) {
  sorter(state, 64000, 32);
}
void BM_sort_run_files(benchmark::State &state) {
  sorter(state, 2000, 4);
}
void BM_std_sort(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> v = keys();
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["keys_per_s"] = benchmark::Counter(
      static_cast<double>(kKeys) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_std_sort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sort_in_memory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sort_run_files)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// The ratio to std::sort is printed after the table: each sorter's time per
// key over std::sort's.
int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *keys = velmora::bench::counter(r, "keys_per_s");
    const double *floor = velmora::bench::counter(r, "std_sort_keys_per_s");
    if (!keys || !floor || *keys <= 0) return std::string();
    char text[200];
    std::snprintf(text, sizeof text, "%s: x_std_sort %.2f (goal in memory %.0f; std::sort %.0f keys/s)",
                  r.benchmark_name().c_str(), *floor / *keys, kGoal, *floor);
    return std::string(text);
  });
}
