// COUNT and SELECT without criteria over a hashed file, through the
// statement's short cuts (CountRecords, SelectToList into an output list),
// and SELECT through the row loop (qengine with RecordDispatch), each beside
// a bare DBscan of the same file's keys in the same run (x_scan: the
// statement's time over the scan's; the short cuts' goal is 1.2).
//
// 100,000 records of 100 bytes by default, the short setting CI runs;
// VELMORA_ROWLOOP_BENCH_RECORDS sets another count (1000000 for the figure
// the goal is stated for).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/query_block.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"

namespace {

constexpr int kDefaultRecords = 100000;

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-cbench"};
  fdesc fd{};
  int records = velmora::bench::records_from_env("VELMORA_ROWLOOP_BENCH_RECORDS", kDefaultRecords);
  bool ok = false;
  Env() {
    const velmora::test::HashedFileSpec spec = velmora::bench::query_file_spec(records, 3);
    const std::string path = dir.str() + "/ROWS";
    velmora::test::RecordFileWriter w(path, spec);
    const std::string data(velmora::bench::kRecordSize, 'x');
    for (int i = 0; i < records; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "R%07d", i);
      w.add(k, data);
    }
    w.write();
    ok = velmora::bench::open_file(fd, path);
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

// A statement of one table over the file, as the driver leaves it.
struct Statement : velmora::bench::TableStatement {
  explicit Statement(int kind) : TableStatement(&env().fd, kind) {
    SELmake(&out, 0);
    StmtRecordCount = 0;
  }
  ~Statement() { velmora::query::release_row_state(q); }
};

double g_scan_ns = 0;

void report(benchmark::State &state, const velmora::bench::LoopClock &clock, int counted) {
  const double ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
  if (g_scan_ns > 0) state.counters["x_scan"] = ns / g_scan_ns;
}

void BM_DBscan_keys(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  int counted = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    DBscanhandle h{};
    STR id{}, rec{};
    counted = 0;
    for (int r = DBscan(&env().fd, 1, &id, &rec, 0, 1, nullptr, &h); r == 0;
         r = DBscan(&env().fd, 0, &id, &rec, 0, 1, nullptr, &h))
      ++counted;
    DBscan(&env().fd, -1, &id, &rec, 0, 1, nullptr, &h);
  }
  g_scan_ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
}

// The statement of the given kind through the driver's short cut.
void short_cut(benchmark::State &state, int kind) {
  if (!env().ok) return state.SkipWithError("file not made");
  int counted = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    Statement s(kind);
    if (!velmora::query::run_short_cut(s.q)) return state.SkipWithError("no short cut");
    counted = StmtRecordCount;
  }
  report(state, clock, counted);
}

void BM_COUNT_short_cut(benchmark::State &state) {
  short_cut(state, STMT_COUNT);
}

void BM_SELECT_short_cut(benchmark::State &state) {
  short_cut(state, STMT_SELECT);
}

void BM_SELECT_row_loop(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  int counted = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    Statement s(STMT_SELECT);
    if (qengine(s.q) != 0) return state.SkipWithError("row loop failed");
    counted = StmtRecordCount;
  }
  report(state, clock, counted);
}

} // namespace

BENCHMARK(BM_DBscan_keys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COUNT_short_cut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DBscan_keys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SELECT_short_cut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DBscan_keys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SELECT_row_loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
