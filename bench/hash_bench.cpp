// Cost of hashing one 10-byte record key with each routine of the hash table
// and with the fold hash, and of choosing the group from the value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "velmora/dbhash.h"

namespace {

const unsigned char kKey[10] = {'C', 'U', 'S', 'T', '0', '0', '0', '1', '2', '3'};

void BM_Routine(benchmark::State &state) {
  // The benchmark argument indexes phash. The pointer is fetched before the loop, so the timing
  // covers the indirect call but not the table lookup.
  const DBhashfn fn = phash[state.range(0)];
  unsigned char key[10];
  std::copy(std::begin(kKey), std::end(kKey), key);
  for (auto _ : state) {
    // Passing the writable copy makes the compiler assume its bytes may have changed, so the hash
    // can't be computed once and reused for later passes.
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(fn(10, key));
  }
}
// DenseRange includes both ends, so indexes 1 to DB_NHASH - 1 each get a run and slot 0 is never
// called.
BENCHMARK(BM_Routine)->DenseRange(1, DB_NHASH - 1)->ArgName("routine");

void BM_Fold(benchmark::State &state) {
  unsigned char key[10];
  std::copy(std::begin(kKey), std::end(kKey), key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(DBmv_hash(key, 10, 97));
  }
}
BENCHMARK(BM_Fold);

void BM_LinearGroupOffset(benchmark::State &state) {
  const velmora::storage::LinearHashState s{DB_HASH_GENERAL, 1024, 700};
  std::uint64_t h = 0x12345;
  for (auto _ : state) {
    // Without this, h and the other fixed arguments could let an inlined calculation fold to a
    // constant, leaving nothing to time.
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(velmora::storage::linear_group_offset(h, s, false, 2048, 2048));
  }
}
BENCHMARK(BM_LinearGroupOffset);

void BM_HashedGroupOffset(benchmark::State &state) {
  std::uint64_t h = 0x12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(velmora::storage::hashed_group_offset(h, 1009, 2048, 2048));
  }
}
BENCHMARK(BM_HashedGroupOffset);

} // namespace

BENCHMARK_MAIN();
