// Date conversion rates: OCONV D4/ of day numbers and ICONV D of the texts
// it writes, through the exported entry points.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velmora/conv.h"

namespace {

// Times two conversions in opposite directions, each over 1000 prepared inputs that are cycled
// through a million times per iteration; the inputs are made before the timed loop.
STR str_of(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

void BM_OconvD4Slash(benchmark::State &state) {
  calendar_init();
  std::string code = "D4/";
  std::vector<std::string> days;
  // Day numbers from -15000 to 21963 in steps of 37, so dates on both sides of day 0 are
  // converted.
  for (int d = 0; d < 1000; ++d)
    days.push_back(std::to_string(d * 37 - 15000));
  int32_t status = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      STR r = oconv(str_of(days[i % 1000]), str_of(code), &status);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_IconvD(benchmark::State &state) {
  calendar_init();
  std::string out_code = "D4/", code = "D";
  std::vector<std::string> texts;
  int32_t status = 0;
  for (int d = 0; d < 1000; ++d) {
    std::string day = std::to_string(d * 37 - 15000);
    STR r = oconv(str_of(day), str_of(out_code), &status);
    // The output text is copied into a string of its own, so the timed loop does not depend on the
    // buffer oconv returned.
    texts.emplace_back(reinterpret_cast<char *>(r.data), r.length);
  }
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      STR r = kq_iconv(str_of(texts[i % 1000]), str_of(code), &status);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}

} // namespace

BENCHMARK(BM_OconvD4Slash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IconvD)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
