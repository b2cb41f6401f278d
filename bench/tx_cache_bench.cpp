// The transaction cache's hot paths: 20,000 writes of 100-byte records with
// random keys inside one transaction (each first write of a key reads the
// record's before-image from the file once; nothing is written), reads of
// those records served by the cache, and the same writes with a cache limit
// of 64 KB so that the file entry spills to the disk cache file and every
// later write goes there. Floors beside them: one pread of the record's
// group block (the before-image read is one), and one pread plus one
// pwrite (what a write outside a transaction costs at least). x_floor is
// the time over its floor; the cache's aim is that a write inside a
// transaction costs no more than a write outside one (x_floor at most 1 on
// the pread+pwrite floor) and that a cached read costs well below one
// block read.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "temp_dir.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/tx.h"

extern "C" int TXdiag_set_begin(int value);

namespace {

using namespace velmora::bench;

constexpr int kTxRecords = 20000;

using Env = HashedEnv;

Env &env() {
  static auto *e = new Env("velmora-txbench");
  return *e;
}

void BM_pread_floor(benchmark::State &state) {
  Env &e = env();
  GroupBlockIo io(e.dir.str() + "/PLAIN", e);
  if (!io.ok()) {
    state.SkipWithError("file not made");
    return;
  }
  LoopClock clock;
  for (auto _ : state)
    if (!io.next(false)) state.SkipWithError("block read failed");
  floor_ns("read") = clock.ns_per_op(state);
  report(state, floor_ns("read"), "");
  io.restart();
  LoopClock both;
  for (int n = 0; n < kTxRecords; ++n)
    if (!io.next(true)) state.SkipWithError("block I/O failed");
  const double ns = both.ns_per_op(state) * static_cast<double>(state.iterations()) / kTxRecords;
  floor_ns("write") = ns;
  state.counters["pread_pwrite_ns"] = ns;
}

// The same writes outside any transaction, for comparison.
void BM_DBwrite_outside(benchmark::State &state) {
  Env &e = env();
  const std::string path = e.dir.str() + "/OUT";
  fdesc fd{};
  if (!make_file_by_groups(path, e.spec) || !open_file(fd, path)) {
    state.SkipWithError("file not made or not opened");
    return;
  }
  std::string data(kRecordSize, 'x');
  std::size_t i = 0;
  LoopClock clock;
  for (auto _ : state) {
    int status = 0;
    if (DBwrite(&fd, str_of(e.keys.key[i++ % kTxRecords]), str_of(data), 0, &status) != 0)
      state.SkipWithError("write failed");
  }
  report(state, clock.ns_per_op(state), "write");
  velmora::storage::release_opened(&fd);
}

// Writes kTxRecords records in one transaction, then reads them back
// (reads: true) or rolls back.
void run(benchmark::State &state, const char *name, int cache_limit, bool reads) {
  Env &e = env();
  const std::string path = e.dir.str() + "/" + name;
  fdesc fd{};
  if (!make_file_by_groups(path, e.spec) || !open_file(fd, path)) {
    state.SkipWithError("file not made or not opened");
    return;
  }
  TXdiag_set_begin(cache_limit);
  TXbegin(TXM_USER, 1);
  std::string data(kRecordSize, 'x');
  std::size_t i = 0;
  if (reads) {
    for (int n = 0; n < kTxRecords; ++n) {
      int status = 0;
      DBwrite(&fd, str_of(e.keys.key[static_cast<std::size_t>(n)]), str_of(data), 0, &status);
    }
  }
  LoopClock clock;
  for (auto _ : state) {
    int status = 0;
    const STR key = str_of(e.keys.key[i++ % kTxRecords]);
    if (reads) {
      STR r = DBread(&fd, key, &status);
      if (status != 0) state.SkipWithError("cached record not found");
      KQfree(r.data);
    } else if (DBwrite(&fd, key, str_of(data), 0, &status) != 0) {
      state.SkipWithError("write failed");
    }
  }
  report(state, clock.ns_per_op(state), reads ? "read" : "write");
  state.counters["disk_cache"] = TX_active->disk ? 1 : 0;
  TXrollback(TX_active);
  velmora::storage::release_opened(&fd);
}

void BM_TXwrite_in_memory(benchmark::State &state) {
  run(state, "MEM", 1 << 30, false);
}
void BM_TXwrite_spilled(benchmark::State &state) {
  run(state, "SPILL", 64 * 1024, false);
}
void BM_TXread_cached(benchmark::State &state) {
  run(state, "READ", 1 << 30, true);
}
void BM_TXread_spilled(benchmark::State &state) {
  run(state, "READSPILL", 64 * 1024, true);
}

} // namespace

BENCHMARK(BM_pread_floor)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DBwrite_outside)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TXwrite_in_memory)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TXwrite_spilled)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TXread_cached)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TXread_spilled)->Iterations(kTxRecords)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
