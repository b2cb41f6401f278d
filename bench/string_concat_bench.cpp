// Concatenation into one variable from an assembled BASIC loop, 10,000 and
// 1,000,000 times, beside std::string appends of the same pieces:
//
//   FOR I = 1 TO N / 10
//     S = S : "abcdefgh"    ten concat instructions a pass, each appending
//     ...                   eight bytes to S's own buffer
//   NEXT I
//
// Per concatenation (loop instructions included), the long run must stay
// within 1.5 times the short one: the buffer grows by half again when it
// fills, so the text is copied a bounded number of times, not once per
// concatenation. Each run's time per concatenation is also printed beside
// a C++ loop appending the same pieces to a std::string (the floor), whose
// ratio is asked to stay within 5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "object_assembler.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/basic.h"
#include "velmora/errlayer.h"

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;

namespace {

constexpr int kPerPass = 10;
constexpr double kGrowthGoal = 1.5, kFloorGoal = 5.0;
const std::string kPiece = "abcdefgh";
double g_short_ns = 0; // the short run's time per concatenation

std::vector<unsigned char> loop_program() {
  A a;
  auto n = a.arg(), s = a.arg();
  auto i = a.temp();
  auto piece = a.const_string(kPiece);
  const uint32_t top = a.label(), end = a.label();
  a.op(77, {A::in(a.const_int(1))}); // forinit
  a.place(top);
  a.op(79, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(end)}); // fornext
  for (int k = 0; k < kPerPass; ++k)
    a.op(29, {A::in(s), A::in(piece), A::in(s)}); // concat
  a.op(97, {A::target(top)});                   // jump
  a.place(end);
  a.op(174); // return
  return a.build();
}

double floor_ns(int64_t concatenations) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    std::string s;
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < concatenations; ++i) {
      s.append(kPiece);
      benchmark::DoNotOptimize(s.data());
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(concatenations));
  }
  return best;
}

void BM_Concatenate(benchmark::State &state) {
  const int64_t concatenations = state.range(0);
  velmora::test::TempDir dir("velmora-bench-concat");
  velmora::test::write_file(dir.str() + "/CAT", loop_program());
  const double floor = floor_ns(concatenations);
  double best = 1e300;
  size_t length = 0;
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(3, "CAT", dir.str().c_str(), &p, &kind) != 0) {
      state.SkipWithError("the loop program does not load");
      return;
    }
    for (auto _ : state) {
      vdesc n{}, s{};
      n.type = VD_INTEGER;
      n.w0.ival = static_cast<int32_t>(concatenations / kPerPass);
      str_store(STR{0, nullptr}, &s, 0);
      vdesc *args[] = {&n, &s};
      auto t0 = std::chrono::steady_clock::now();
      velmora::execute(p, 0, nullptr, args, 0);
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, ns / static_cast<double>(concatenations));
      length = static_cast<size_t>(s.w0.len);
      rel_var(&n);
      rel_var(&s);
    }
    unloadprog(p);
  });
  if (length != static_cast<size_t>(concatenations) * kPiece.size()) {
    state.SkipWithError("the text has the wrong length");
    return;
  }
  if (g_short_ns == 0) g_short_ns = best;
  state.counters["ns_per_concat"] = best;
  state.counters["floor_ns"] = floor;
  state.counters["x_std_string"] = best / floor;
  state.counters["x_short_run"] = best / g_short_ns;
}

} // namespace

BENCHMARK(BM_Concatenate)->Arg(10'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "x_std_string");
    const double *g = velmora::bench::counter(r, "x_short_run");
    if (x == nullptr || g == nullptr) return "";
    char line[200];
    std::snprintf(line, sizeof line,
                  "x%.2f of std::string append (%.2f of the figure %.0f); x%.2f of the 10,000 run per "
                  "concatenation (%.2f of the figure %.1f)",
                  *x, *x / kFloorGoal, kFloorGoal, *g, *g / kGrowthGoal, kGrowthGoal);
    return line;
  });
}
