// Field walks over a dynamic array of 1,000 and of 100,000 fields, by the
// run machine, beside one memchr pass over the same bytes:
//
//   FOR I = 1 TO N                       FOR I = 1 TO N
//     X = EXTRACT(ARR, I, 0, 0)            REMOVE X FROM ARR SETTING C
//   NEXT I                               NEXT I
//
// EXTRACT finds field I from the field hint the variable keeps (the field
// before it), REMOVE from the remove pointer, so both walks are linear: per
// field the large record must stay within 1.5 times the small one (a scan
// from the start on each field would make the large walk a hundred times
// slower per field). The small record is walked a hundred times so that both
// walks cover the same number of fields. The floor counts the field marks
// of the same bytes with memchr; to_memchr is a walk's time over the floor's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "object_assembler.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/basic.h"
#include "velmora/errlayer.h"

using A = velmora::test::ObjectAssembler;

namespace {

constexpr int32_t kSmall = 1'000, kLarge = 100'000;
constexpr int kSmallWalks = kLarge / kSmall;
constexpr double kLinearGoal = 1.5;
constexpr unsigned char kFieldMark = 0xFE;

enum class Walk { Extract, Remove };

// Arguments: the array, the number of fields, the element, the delimiter
// code.
std::vector<unsigned char> walk_program(Walk how) {
  A a;
  auto arr = a.arg(), n = a.arg(), x = a.arg(), code = a.arg();
  auto i = a.temp();
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_FORINIT, {A::in(a.const_int(1))});
  a.place(top);
  a.op(OP_FORNEXT, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(end)});
  if (how == Walk::Extract)
    a.op(OP_DYN_EXTRACT, {A::in(arr), A::in(i), A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(x)});
  else
    a.op(OP_REMOVE, {A::in(arr), A::in(code), A::in(x)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  return a.build();
}

std::string record(int32_t fields) {
  std::string r;
  char buf[16];
  for (int32_t f = 1; f <= fields; ++f) {
    if (f > 1) r.push_back(static_cast<char>(kFieldMark));
    std::snprintf(buf, sizeof buf, "field%06d", f);
    r += buf;
  }
  return r;
}

// Seconds for `walks` walks over every field of rec.
double walk_seconds(progdesc *p, const std::string &rec, int32_t fields, int walks) {
  double secs = 0;
  for (int w = 0; w < walks; ++w) {
    vdesc arr{}, n{}, x{}, code{};
    str_store(STR{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))},
              &arr, 0);
    n.type = VD_INTEGER;
    n.w0.ival = fields;
    vdesc *args[] = {&arr, &n, &x, &code};
    const auto t0 = std::chrono::steady_clock::now();
    velmora::execute(p, 0, nullptr, args, 0);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (vdesc *v : args)
      rel_var(v);
  }
  return secs;
}

double memchr_seconds(const std::string &rec, int walks) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < walks; ++w) {
    const char *at = rec.data(), *end = rec.data() + rec.size();
    int64_t marks = 0;
    while (const void *m = std::memchr(at, kFieldMark, static_cast<std::size_t>(end - at))) {
      ++marks;
      at = static_cast<const char *>(m) + 1;
    }
    benchmark::DoNotOptimize(marks);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FieldWalk(benchmark::State &state, Walk how) {
  velmora::test::TempDir dir("velmora-bench-walk");
  velmora::test::write_file(dir.str() + "/WALK", walk_program(how));
  const std::string small = record(kSmall), large = record(kLarge);
  double s_walk = 0, l_walk = 0, s_floor = 0, l_floor = 0;
  int64_t runs = 0;
  progdesc *p = nullptr;
  int kind = 0;
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    if (loadsub(4, "WALK", dir.str().c_str(), &p, &kind) != 0) {
      state.SkipWithError("the walk program does not load");
      return;
    }
    for (auto _ : state) {
      // Walks and floors alternate within one run, so that all meet the
      // same load on a shared machine.
      s_walk += walk_seconds(p, small, kSmall, kSmallWalks);
      s_floor += memchr_seconds(small, kSmallWalks);
      l_walk += walk_seconds(p, large, kLarge, 1);
      l_floor += memchr_seconds(large, 1);
      ++runs;
    }
    unloadprog(p);
  });
  if (runs == 0) return;
  const double fields = static_cast<double>(kLarge) * static_cast<double>(runs);
  state.counters["small_ns_per_field"] = s_walk / fields * 1e9;
  state.counters["large_ns_per_field"] = l_walk / fields * 1e9;
  state.counters["large_to_small"] = l_walk / s_walk;
  state.counters["small_to_memchr"] = s_walk / s_floor;
  state.counters["large_to_memchr"] = l_walk / l_floor;
  state.SetItemsProcessed(static_cast<int64_t>(fields) * 2);
}

} // namespace

BENCHMARK_CAPTURE(BM_FieldWalk, extract, Walk::Extract)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FieldWalk, remove, Walk::Remove)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *ls = velmora::bench::counter(r, "large_to_small");
    const double *sm = velmora::bench::counter(r, "small_to_memchr");
    const double *lm = velmora::bench::counter(r, "large_to_memchr");
    if (ls == nullptr || sm == nullptr || lm == nullptr) return {};
    char line[200];
    std::snprintf(line, sizeof line,
                  "per field, 100,000 fields over 1,000: %.2f (at most %.1f); to memchr: %.1f (1,000) and %.1f "
                  "(100,000)",
                  *ls, kLinearGoal, *sm, *lm);
    return line;
  });
}
