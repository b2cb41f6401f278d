// Hot paths of the run-time core:
//  - walking every field of a record through the field locator with the
//    cache armed (time per field must not grow with the record);
//  - the word-at-a-time field-mark scan against memchr over the same bytes;
//  - stfori on a short integer, which must not touch the heap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmora/dynarray.h"
#include "velmora/numbers.h"
#include "velmora/vdesc.h"

namespace {

std::vector<unsigned char> make_record(int fields, int field_len) {
  std::vector<unsigned char> r;
  r.reserve(static_cast<size_t>(fields) * (field_len + 1));
  for (int i = 0; i < fields; ++i) {
    if (i) r.push_back(0xFE);
    for (int k = 0; k < field_len; ++k)
      r.push_back(static_cast<unsigned char>('a' + (i + k) % 26));
  }
  return r;
}

void BM_WalkFieldsCached(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<unsigned char> rec = make_record(n, 8);
  STR s{static_cast<int32_t>(rec.size()), rec.data()};
  vdesc v{};
  for (auto _ : state) {
    v.cache_field = 0;
    v.cache_start = nullptr;
    int64_t total = 0;
    for (int f = 1; f <= n; ++f) {
      dyn_setcache(&v.cache_field, &v.cache_start);
      total += dyn_xtract(s, f, 0, 0).length;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkFieldsCached)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A record of long fields: the locator skips every field mark to reach the
// short last field.
constexpr int kLongFields = 1024;
constexpr int kLongFieldLen = 1024;

void BM_FieldScanLocator(benchmark::State &state) {
  std::vector<unsigned char> rec = make_record(kLongFields, kLongFieldLen);
  rec.push_back(0xFE);
  rec.push_back('z');
  STR s{static_cast<int32_t>(rec.size()), rec.data()};
  for (auto _ : state) {
    STR e = dyn_xtract(s, kLongFields + 1, 0, 0);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rec.size()));
}
BENCHMARK(BM_FieldScanLocator);

void BM_FieldScanMemchr(benchmark::State &state) {
  std::vector<unsigned char> rec = make_record(kLongFields, kLongFieldLen);
  rec.push_back(0xFE);
  rec.push_back('z');
  for (auto _ : state) {
    const unsigned char *p = rec.data(), *end = rec.data() + rec.size();
    int marks = 0;
    while ((p = static_cast<const unsigned char *>(std::memchr(p, 0xFE, end - p))) != nullptr) {
      ++marks;
      ++p;
    }
    benchmark::DoNotOptimize(marks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rec.size()));
}
BENCHMARK(BM_FieldScanMemchr);

void BM_StforiShortInteger(benchmark::State &state) {
  std::string text = "12345";
  STR s{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())};
  int32_t i = 0;
  double d = 0;
  unsigned char *stop = nullptr;
  struct mallinfo2 before = mallinfo2();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stfori(s, &i, &d, &stop));
    benchmark::DoNotOptimize(i);
  }
  struct mallinfo2 after = mallinfo2();
  state.counters["heap_bytes_delta"] =
      static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
}
BENCHMARK(BM_StforiShortInteger);

} // namespace

BENCHMARK_MAIN();
