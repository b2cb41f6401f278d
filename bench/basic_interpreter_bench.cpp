// Instructions per second of the run machine's dispatch loop on a tight FOR
// loop, beside a C++ loop doing the same work on the same values:
//
//   FOR I = 1 TO N          forinit, fornext (one test per pass), jump
//     S = "ab" : "c^d"      concat of two string constants (a new string
//                           the variable owns)
//     X = S<2>              dyn_extract of field 2 (through S's field hint)
//     SWAP S, T             swap
//     F = ASSIGNED(T)       assigned
//   NEXT I
//
// Six instructions per pass. The floor is the same work through the same
// routines (rel_var, the joined bytes stored by str_store, dyn_xtract armed
// with the variable's hint, a descriptor exchange, the type test) in a C++
// loop; ratio_to_floor is the interpreter's time over the floor's. The
// dispatch loop is asked for one test of the pending-signal word, one table
// index and one call per instruction; no figure beyond that is set.
//
// A second loop does the arithmetic and comparisons of integers and doubles:
//
//   FOR I = 1 TO N          forinit, fornext, jump
//     X = I + K             add of two integers
//     Y = K * 3             mul of two small integers
//     D = D + 0.5           add of two doubles
//     E = D * 1.5           mul of two doubles
//     C = X < N             lt of two integers
//     C = D >= E            ge of two doubles
//   NEXT I
//
// Eight instructions per pass. Its floor calls the same value routines the
// handlers call (add_values, mul_values, compare_values) on the same values
// from a C++ loop; ratio_to_floor must stay within 2.5 (ratio_to_goal is
// ratio_to_floor / 2.5, so at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "../basic/number_values.h"
#include "object_assembler.h"
#include "temp_dir.h"
#include "velmora/basic.h"
#include "velmora/dynarray.h"
#include "velmora/errlayer.h"

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;

namespace {

constexpr int32_t kPasses = 10'000'000;
constexpr int kInstructionsPerPass = 6;
constexpr char kLeft[] = "ab", kRight[] = "c\xFE" "d";

std::vector<unsigned char> loop_program() {
  A a;
  auto n = a.arg(), s = a.arg(), t = a.arg(), f = a.arg(), x = a.arg();
  auto i = a.temp();
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_FORINIT, {A::in(a.const_int(1))});
  a.place(top);
  a.op(OP_FORNEXT, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(end)});
  a.op(OP_CONCAT, {A::in(a.const_string(kLeft)), A::in(a.const_string(kRight)), A::in(s)});
  a.op(OP_DYN_EXTRACT, {A::in(s), A::in(a.const_int(2)), A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(x)});
  a.op(OP_SWAP, {A::in(s), A::in(t)});
  a.op(OP_ASSIGNED, {A::in(t), A::in(f)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  return a.build();
}

double floor_seconds(int32_t passes) {
  const std::string left = kLeft, right = kRight;
  vdesc s{}, t{}, f{}, x{};
  auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 1; i <= passes; ++i) {
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left);
    joined.append(right);
    rel_var(&s);
    str_store(STR{static_cast<int32_t>(joined.size()), reinterpret_cast<unsigned char *>(joined.data())}, &s, 0);
    s.cache_field = 0;
    s.cache_start = nullptr;
    dyn_setcache(&s.cache_field, &s.cache_start);
    const STR e = dyn_xtract(STR{s.w0.len, s.w1.data}, 2, 0, 0);
    rel_var(&x);
    str_store(e, &x, 0);
    vdesc y = s;
    s = t;
    t = y;
    f.type = VD_INTEGER;
    f.w0.ival = t.type != VD_UNASSIGNED;
    benchmark::DoNotOptimize(f);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (vdesc *v : {&s, &t, &f, &x})
    rel_var(v);
  return secs;
}

constexpr int kArithmeticPerPass = 8;
constexpr double kArithmeticGoal = 2.5;

std::vector<unsigned char> arithmetic_program() {
  A a;
  auto n = a.arg(), k = a.arg(), d = a.arg(), e = a.arg(), x = a.arg(), y = a.arg(), c = a.arg();
  auto i = a.temp();
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_FORINIT, {A::in(a.const_int(1))});
  a.place(top);
  a.op(OP_FORNEXT, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(end)});
  a.op(OP_ADD, {A::in(i), A::in(k), A::in(x)});
  a.op(OP_MUL, {A::in(k), A::in(a.const_int(3)), A::in(y)});
  a.op(OP_ADD, {A::in(d), A::in(a.const_double(0.5)), A::in(d)});
  a.op(OP_MUL, {A::in(d), A::in(a.const_double(1.5)), A::in(e)});
  a.op(OP_LT, {A::in(x), A::in(n), A::in(c)});
  a.op(OP_GE, {A::in(d), A::in(e), A::in(c)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  return a.build();
}

vdesc integer(int32_t v) {
  vdesc d{};
  d.type = VD_INTEGER;
  d.w0.ival = v;
  return d;
}
vdesc real(double v) {
  vdesc d{};
  d.type = VD_DOUBLE;
  d.w0.dval = v;
  return d;
}

// The same operations through the same value routines, the loop counter a
// descriptor as FOR keeps it.
double arithmetic_floor_seconds(int32_t passes) {
  namespace vb = velmora::basic;
  vdesc n = integer(passes), k = integer(7), three = integer(3), half = real(0.5), one_half = real(1.5);
  vdesc i = integer(0), d = real(0), e{}, x{}, y{}, c{};
  auto t0 = std::chrono::steady_clock::now();
  for (i.w0.ival = 1; i.w0.ival <= n.w0.ival; ++i.w0.ival) {
    vb::add_values(&i, &k, &x);
    vb::mul_values(&k, &three, &y);
    vb::add_values(&d, &half, &d);
    vb::mul_values(&d, &one_half, &e);
    vb::compare_values(&x, &n, 4, &c);
    vb::compare_values(&d, &e, 5, &c);
    benchmark::DoNotOptimize(c);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ArithmeticLoop(benchmark::State &state) {
  velmora::test::TempDir dir("velmora-bench-basic");
  velmora::test::write_file(dir.str() + "/ARITH", arithmetic_program());
  double floor = 0, interp = 0;
  int64_t runs = 0;
  progdesc *p = nullptr;
  int kind = 0;
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    if (loadsub(5, "ARITH", dir.str().c_str(), &p, &kind) != 0) {
      state.SkipWithError("the arithmetic program does not load");
      return;
    }
    for (auto _ : state) {
      // The floor and the program alternate within one run, so that both
      // meet the same load on a shared machine.
      floor += arithmetic_floor_seconds(kPasses);
      vdesc n = integer(kPasses), k = integer(7), d = real(0), e{}, x{}, y{}, c{};
      vdesc *args[] = {&n, &k, &d, &e, &x, &y, &c};
      auto t0 = std::chrono::steady_clock::now();
      velmora::execute(p, 0, nullptr, args, 0);
      interp += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++runs;
      for (vdesc *v : args)
        rel_var(v);
    }
    unloadprog(p);
  });
  if (runs == 0) return;
  const double instructions = static_cast<double>(kPasses) * kArithmeticPerPass;
  const double ratio = interp / floor;
  state.counters["instr_per_sec"] = instructions * static_cast<double>(runs) / interp;
  state.counters["ratio_to_floor"] = ratio;
  state.counters["ratio_to_goal"] = ratio / kArithmeticGoal;
  state.SetItemsProcessed(static_cast<int64_t>(instructions) * runs);
}

void BM_ForLoop(benchmark::State &state) {
  velmora::test::TempDir dir("velmora-bench-basic");
  const std::string path = dir.str() + "/LOOP";
  velmora::test::write_file(path, loop_program());
  const double floor = floor_seconds(kPasses);
  progdesc *p = nullptr;
  int kind = 0;
  double interp = 0;
  int64_t runs = 0;
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    if (loadsub(4, "LOOP", dir.str().c_str(), &p, &kind) != 0) {
      state.SkipWithError("the loop program does not load");
      return;
    }
    for (auto _ : state) {
      vdesc n{}, s{}, t{}, f{}, x{};
      n.type = VD_INTEGER;
      n.w0.ival = kPasses;
      vdesc *args[] = {&n, &s, &t, &f, &x};
      auto t0 = std::chrono::steady_clock::now();
      velmora::execute(p, 0, nullptr, args, 0);
      interp += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++runs;
      if (x.type != VD_STRING || x.w0.len != 1 || x.w1.data[0] != 'd') state.SkipWithError("field 2 was not extracted");
      for (vdesc *v : {&n, &s, &t, &f, &x})
        rel_var(v);
    }
    unloadprog(p);
  });
  if (runs == 0) return;
  const double per_run = interp / static_cast<double>(runs);
  const double instructions = static_cast<double>(kPasses) * kInstructionsPerPass;
  state.counters["instr_per_sec"] = instructions / per_run;
  state.counters["floor_passes_per_sec"] = kPasses / floor;
  state.counters["ratio_to_floor"] = per_run / floor;
  state.SetItemsProcessed(static_cast<int64_t>(instructions) * runs);
}

} // namespace

BENCHMARK(BM_ForLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArithmeticLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
