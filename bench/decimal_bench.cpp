// Exact decimal arithmetic and the multivalue sum:
//  - STRdecarith must never touch the heap (heap_bytes_delta stays 0); its
//    time is set beside a floor: the bare digit loop of a multiplication
//    for products, of an addition of two numbers as long as the first
//    operand for the other operations (ratio_to_floor). DIV and MOD are
//    asked to stay within 4 times their floor (the line after the table
//    gives each ratio beside that figure); they run on four pairs: 30
//    digits by 30 (a quotient of 0, pair 0; of 8, pair 1), 30 digits by 5 (a
//    quotient of 26 digits, pair 2) and 50 digits by 20 (operands beyond
//    the 38 digits of 128-bit division, pair 3).
//  - mv_reduce's sum over small integers stays with 32-bit integers; its
//    floor is parsing the same elements with stfori alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ratio_lines.h"
#include "velmora/numbers.h"

namespace {

const std::string kA = "123456789012345678901234567890";
const std::string kB = "987654321098765432109876543210";
const std::string kLong = "12345678901234567890123456789012345678901234567890";

// The operand pairs (first, second) the operations run on.
struct Pair {
  const std::string &a;
  std::string b;
};
const Pair kPairs[] = {{kA, kB}, {kB, kA}, {kA, "98765"}, {kLong, "98765432109876543210"}};
constexpr double kDivGoal = 4.0;

STR S(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The bare work of an addition or a multiplication of two digit strings.
int floor_add(const std::string &a, const std::string &b, char *out) {
  int carry = 0;
  for (size_t i = a.size(); i-- > 0;) {
    int s = (a[i] - '0') + (b[i] - '0') + carry;
    carry = s / 10;
    out[i] = static_cast<char>('0' + s % 10);
  }
  return carry;
}
int floor_mul(const std::string &a, const std::string &b, int *w) {
  const size_t n = a.size() + b.size();
  for (size_t k = 0; k < n; ++k)
    w[k] = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j)
      w[i + j + 1] += (a[i] - '0') * (b[j] - '0');
  int carry = 0;
  for (size_t k = n; k-- > 0;) {
    w[k] += carry;
    carry = w[k] / 10;
    w[k] %= 10;
  }
  return w[0];
}

template <typename F> double seconds_of(F &&f, int rounds) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DecArith(benchmark::State &state) {
  const int op = static_cast<int>(state.range(0));
  const Pair &pair = kPairs[state.range(1)];
  STR a = S(pair.a), b = S(pair.b);
  STRdecarith(a, b, op); // builds the areas once
  struct mallinfo2 before = mallinfo2();
  for (auto _ : state)
    benchmark::DoNotOptimize(STRdecarith(a, b, op));
  struct mallinfo2 after = mallinfo2();
  state.counters["heap_bytes_delta"] =
      static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
  constexpr int kRounds = 20000;
  char out[64];
  int w[128];
  // The addition floor adds two numbers of the first operand's length.
  const std::string &twin = pair.a.size() == kB.size() ? kB : pair.a;
  const double ours = seconds_of([&] { benchmark::DoNotOptimize(STRdecarith(a, b, op)); }, kRounds);
  const double bare =
      op == DEC_MUL ? seconds_of([&] { benchmark::DoNotOptimize(floor_mul(pair.a, pair.b, w)); }, kRounds)
                    : seconds_of([&] { benchmark::DoNotOptimize(floor_add(pair.a, twin, out)); }, kRounds);
  state.counters["ratio_to_floor"] = bare > 0 ? ours / bare : 0;
  if (op == DEC_DIV || op == DEC_MOD) state.counters["goal"] = kDivGoal;
}
BENCHMARK(BM_DecArith)
    ->Args({DEC_ADD, 0})
    ->Args({DEC_SUB, 0})
    ->Args({DEC_MUL, 0})
    ->Args({DEC_DIV, 0})
    ->Args({DEC_MOD, 0})
    ->Args({DEC_DIV, 1})
    ->Args({DEC_MOD, 1})
    ->Args({DEC_DIV, 2})
    ->Args({DEC_MOD, 2})
    ->Args({DEC_DIV, 3})
    ->Args({DEC_MOD, 3});

void BM_MultivalueSum(benchmark::State &state) {
  std::string arr;
  for (int i = 0; i < 1000; ++i)
    arr += (i ? "\xFD" : "") + std::to_string(i * 7 % 1000);
  STR s = S(arr);
  int empty = 0;
  int32_t count = 0;
  STR exact{};
  for (auto _ : state)
    benchmark::DoNotOptimize(mv_reduce(s, &empty, MV_SUM, &exact, &count, 0, 0));
  auto parse_only = [&] {
    const unsigned char *p = s.data, *end = s.data + s.length;
    int64_t total = 0;
    while (p < end) {
      const unsigned char *e = p;
      while (e < end && *e < 0xF7)
        ++e;
      int32_t i = 0;
      double d = 0;
      unsigned char *stop = nullptr;
      stfori(STR{static_cast<int32_t>(e - p), const_cast<unsigned char *>(p)}, &i, &d, &stop);
      total += i;
      p = e + 1;
    }
    benchmark::DoNotOptimize(total);
  };
  constexpr int kRounds = 2000;
  const double ours = seconds_of(
      [&] { benchmark::DoNotOptimize(mv_reduce(s, &empty, MV_SUM, &exact, &count, 0, 0)); }, kRounds);
  const double bare = seconds_of(parse_only, kRounds);
  state.counters["ratio_to_floor"] = bare > 0 ? ours / bare : 0;
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MultivalueSum);

} // namespace

// After the table, each DIV and MOD run's ratio to its floor beside the
// figure asked for.
int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *ratio = velmora::bench::counter(r, "ratio_to_floor");
    const double *goal = velmora::bench::counter(r, "goal");
    if (!ratio || !goal) return std::string();
    char text[160];
    std::snprintf(text, sizeof text, "%s: ratio_to_floor %.2f (goal %.0f)", r.benchmark_name().c_str(),
                  *ratio, *goal);
    return std::string(text);
  });
}
