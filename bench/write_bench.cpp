// Record writes: 200,000 writes of 100-byte records with random keys into
// a hashed file sized for them and made group by group (see
// hashed_bench_file.h), beside the floor: one pread and one pwrite of each
// record's group block, in a file made the same way. x_floor is the
// write's time over the floor's (the goal is 1.5 or below), the floor run
// alternated with the writes, a thousand of each in turn (floor_alt_ns;
// the floor's own benchmark runs it alone). Then writes
// into a dynamic file that starts at modulus 1 and grows by splits (the
// full comparison with a hashed file is bench/dynamic_growth_bench.cpp). No
// fsync anywhere. x_floor_150ns projects x_floor to a machine whose system
// calls cost 150 ns (hashed_bench_file.h).
//
// System calls per write: strace -c -f bench/bench_write_bench
// --benchmark_filter=hashed (the file's making adds one write per group).
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "temp_dir.h"
#include "velmora/dbwrite.h"

namespace {

using namespace velmora::bench;

using Env = HashedEnv;

// The floor's system calls a record: a pread and a pwrite of the group.
constexpr int kWriteFloorCalls = 2;

Env &env() {
  static auto *e = new Env("velmora-wbench");
  return *e;
}

void BM_pread_pwrite_floor(benchmark::State &state) {
  Env &e = env();
  GroupBlockIo io(e.dir.str() + "/PLAIN", e);
  if (!io.ok()) {
    state.SkipWithError("file not made");
    return;
  }
  LoopClock clock;
  for (auto _ : state)
    if (!io.next(true)) state.SkipWithError("block I/O failed");
  floor_ns("write") = clock.ns_per_op(state);
  report(state, floor_ns("write"), "");
}

void BM_DBwrite_hashed(benchmark::State &state) {
  Env &e = env();
  const std::string path = e.dir.str() + "/HASHED";
  fdesc fd{};
  if (!make_file_by_groups(path, e.spec) || !open_file(fd, path)) {
    state.SkipWithError("file not made or not opened");
    return;
  }
  GroupBlockIo io(e.dir.str() + "/PLAIN.ALT", e);
  if (!io.ok()) {
    state.SkipWithError("floor's file not made");
    velmora::storage::release_opened(&fd);
    return;
  }
  std::string data(kRecordSize, 'x');
  std::size_t i = 0;
  AlternatedFloor alt(kWriteFloorCalls);
  for (auto _ : state) {
    int status = 0;
    if (DBwrite(&fd, str_of(e.keys.key[i++ % e.keys.key.size()]), str_of(data), 0, &status) != 0)
      state.SkipWithError("write failed");
    if (!alt.after_engine_op(state, [&io] { return io.next(true); })) state.SkipWithError("block I/O failed");
  }
  report_alternated(state, alt, "write");
  velmora::storage::release_opened(&fd);
}

void BM_DBwrite_dynamic_from_modulus_1(benchmark::State &state) {
  Env &e = env();
  velmora::test::HashedFileSpec spec;
  spec.type = 30;
  spec.separation = 4;
  spec.modulus = 1;
  const std::string path = e.dir.str() + "/DYN";
  velmora::test::write_hashed_file(path, spec);
  fdesc fd{};
  if (!open_file(fd, path)) {
    state.SkipWithError("open failed");
    return;
  }
  std::string data(kRecordSize, 'x');
  const long due = velmora::storage::splits_due();
  std::size_t i = 0;
  for (auto _ : state) {
    int status = 0;
    if (DBwrite(&fd, str_of(e.keys.key[i++ % e.keys.key.size()]), str_of(data), 0, &status) != 0)
      state.SkipWithError("write failed");
  }
  state.counters["splits"] = static_cast<double>(velmora::storage::splits_due() - due);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  DBt30_unshare(&fd);
  velmora::storage::release_opened(&fd);
}

} // namespace

BENCHMARK(BM_pread_pwrite_floor)->Iterations(kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DBwrite_hashed)->Iterations(kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DBwrite_dynamic_from_modulus_1)->Iterations(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
