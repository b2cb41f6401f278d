// Pattern matching on a 10 KB value with patterns that make a backtracking
// matcher take exponential time ("0X" ten times before a literal that is not
// there, "..." runs between literals). The matcher works on position sets,
// so each element costs one pass over the value. Each benchmark reports its
// time per byte and its ratio to a memchr scan over the same bytes (the
// floor of any matcher that has to look at every byte), beside the goal:
// at most 40 times the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ratio_lines.h"
#include "velmora/strtext.h"

namespace {

constexpr size_t kValueBytes = 10 * 1024;
constexpr double kGoal = 40;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Nanoseconds per memchr pass over the value (searching a byte that is not
// there, so every byte is looked at).
double memchr_floor_ns(const std::string &value) {
  constexpr int kRounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  size_t found = 0;
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(value.data());
    found += std::memchr(value.data(), 'b', value.size()) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kRounds;
}

void run(benchmark::State &state, const std::string &value, std::string pattern, int expect) {
  for (char &c : pattern)
    if (c == ']') c = '\xFD';
  const double floor = memchr_floor_ns(value);
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int r = STRmatches(view(value), view(pattern));
    if (r != expect) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
    ++n;
  }
  const double per_call =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(n);
  state.SetBytesProcessed(n * static_cast<int64_t>(value.size()));
  state.counters["memchr_ns"] = floor;
  state.counters["ratio_to_memchr"] = per_call / floor;
}

void BM_MatchTenAnyRunsNoMatch(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a'), "0X0X0X0X0X0X0X0X0X0X'b'", 0);
}
BENCHMARK(BM_MatchTenAnyRunsNoMatch);

void BM_MatchTenAnyRunsMatch(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a') + "b", "0X0X0X0X0X0X0X0X0X0X'b'", 1);
}
BENCHMARK(BM_MatchTenAnyRunsMatch);

void BM_MatchDotsBetweenLiterals(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a'), "...a...a...a...a...b", 0);
}
BENCHMARK(BM_MatchDotsBetweenLiterals);

void BM_MatchLetterRunsThenDigit(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a'), "0A0A0A0A0A0A0A0A1N]...b", 0);
}
BENCHMARK(BM_MatchLetterRunsThenDigit);

void BM_MatchSimpleWhole(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a') + "b", "...'b'", 1);
}
BENCHMARK(BM_MatchSimpleWhole);

void BM_MatchLettersAndDigits(benchmark::State &state) {
  run(state, std::string(kValueBytes, 'a') + "12", "0A0A0A0N", 1);
}
BENCHMARK(BM_MatchLettersAndDigits);

// The floor itself, for the record.
void BM_MemchrFloor(benchmark::State &state) {
  const std::string value(kValueBytes, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.data());
    benchmark::DoNotOptimize(std::memchr(value.data(), 'b', value.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_MemchrFloor);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "ratio_to_memchr");
    if (x == nullptr) return "";
    char line[120];
    std::snprintf(line, sizeof line, "x%.1f of memchr (%.2f of the goal %.0f)", *x, *x / kGoal, kGoal);
    return line;
  });
}
