// The expression arena on the pattern its users follow: mark, many small
// blocks, release. Allocation must be a pointer bump inside a chunk, so the
// loop is set beside the same blocks taken from and given back to malloc
// (the floor an arena has to beat). A second loop crosses a chunk boundary
// on every pass after a chunk more than half full: the spare chunk kept by
// the release keeps it from freeing and re-making 512 KB each time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "velmora/expbuf.h"

namespace {

constexpr int kBlocks = 200;

int32_t block_size(int i) {
  return 16 + (i * 7) % 48;
}

// Nanoseconds per pass of kBlocks malloc calls and their frees.
double malloc_floor_ns() {
  constexpr int kRounds = 20000;
  std::vector<void *> blocks(kBlocks);
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kBlocks; ++i)
      blocks[i] = std::malloc(static_cast<size_t>(block_size(i)));
    benchmark::DoNotOptimize(blocks.data());
    for (void *b : blocks)
      std::free(b);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void report(benchmark::State &state, std::chrono::steady_clock::time_point start, int64_t n) {
  const double per_pass =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(n);
  const double floor = malloc_floor_ns();
  state.counters["malloc_free_ns"] = floor;
  state.counters["ratio_to_malloc"] = per_pass / floor;
  state.SetItemsProcessed(n * kBlocks);
}

void BM_MarkAllocRelease(benchmark::State &state) {
  U_init_expbuf();
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int level = U_mark_expbuf();
    for (int i = 0; i < kBlocks; ++i)
      benchmark::DoNotOptimize(U_alloc_expbuf(block_size(i)));
    U_release_expbuf(level);
    ++n;
  }
  report(state, start, n);
  U_reset_expbuf();
}
BENCHMARK(BM_MarkAllocRelease);

void BM_MarkAllocReleaseAcrossChunks(benchmark::State &state) {
  U_init_expbuf();
  U_alloc_expbuf(EXPBUF_CHUNK_SIZE / 2 + 4096); // the first chunk more than half full
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int level = U_mark_expbuf();
    benchmark::DoNotOptimize(U_alloc_expbuf(EXPBUF_CHUNK_SIZE / 2)); // into the next chunk
    for (int i = 0; i < kBlocks; ++i)
      benchmark::DoNotOptimize(U_alloc_expbuf(block_size(i)));
    U_release_expbuf(level);
    ++n;
  }
  report(state, start, n);
  if (velmora::expbuf_stats().chunk_sizes.size() != 2) state.SkipWithError("the spare chunk was not kept");
  U_reset_expbuf();
}
BENCHMARK(BM_MarkAllocReleaseAcrossChunks);

} // namespace

BENCHMARK_MAIN();
