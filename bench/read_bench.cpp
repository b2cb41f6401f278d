// Random record reads from a dynamic file of 1,000,000 records of 100
// bytes (written by the tests' file builder: 2 KB groups, about 15 records
// a group), through DBread, beside a plain pread of the same 2 KB block
// from "DATA.30" for the ratio. Cold: the block's pages are dropped from
// the page cache before each read (outside the timing); warm: the file is
// resident. The record cache of the descriptor stays off (it serves a few
// hot records such as VOC verbs, not a million).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbread.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kRecordSize = 100;
constexpr int kSmall = 200;

std::string key_of(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "R%07d", i);
  return k;
}

struct ReadFile {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-bench"};
  velmora::test::HashedFileSpec spec;
  fdesc fd{};
  int data_handle = -1;
  std::vector<std::int64_t> group; // each record's group offset in DATA.30
  std::vector<int> order;          // the random order of the reads
  fdesc small{};                   // a file of kSmall records read through the record cache

  ReadFile() {
    spec.type = 30;
    spec.layout = 3;
    spec.separation = 4;
    spec.modulus = 65536;
    const std::string path = dir.str() + "/BENCH";
    velmora::test::RecordFileWriter w(path, spec);
    group.resize(kRecords);
    std::string data(kRecordSize, 'x');
    for (int i = 0; i < kRecords; ++i) {
      const std::string k = key_of(i);
      std::memcpy(data.data(), k.data(), k.size());
      w.add(k, data);
      group[static_cast<std::size_t>(i)] = w.group_of(k);
    }
    w.write();
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    if (!DBopen(&fd, p, &status, 0)) std::fprintf(stderr, "open failed: %d\n", status);
    data_handle = ::open((path + "/DATA.30").c_str(), O_RDONLY | O_CLOEXEC);
    velmora::test::HashedFileSpec vspec;
    vspec.modulus = 31;
    const std::string vpath = dir.str() + "/SMALL";
    velmora::test::RecordFileWriter vw(vpath, vspec);
    for (int i = 0; i < kSmall; ++i)
      vw.add(key_of(i), data);
    vw.write();
    char *vp = static_cast<char *>(KQmalloc(vpath.size() + 1));
    std::memcpy(vp, vpath.c_str(), vpath.size() + 1);
    if (!DBopen(&small, vp, &status, 0)) std::fprintf(stderr, "open failed: %d\n", status);
    small.fd_replflags |= FDR_RECCACHE;
    small.fd_cachelimit = 1u << 20;
    order.resize(kRecords);
    std::mt19937 gen(42);
    for (int &o : order)
      o = static_cast<int>(gen() % kRecords);
  }
  ~ReadFile() {
    velmora::storage::release_opened(&fd);
    velmora::storage::release_opened(&small);
    ::close(data_handle);
  }
  void drop(int i) {
    (void)posix_fadvise(data_handle, group[static_cast<std::size_t>(i)], spec.group_size(),
                        POSIX_FADV_DONTNEED);
  }
};

ReadFile &file() {
  static auto *f = new ReadFile;
  return *f;
}

// The next record of the shuffled order (n counts the records taken); when
// cold, its group is first dropped from the page cache, outside the timing.
int next_record(benchmark::State &state, ReadFile &f, std::size_t &n, bool cold) {
  const int i = f.order[n++ % f.order.size()];
  if (cold) {
    state.PauseTiming();
    f.drop(i);
    state.ResumeTiming();
  }
  return i;
}

void read_records(benchmark::State &state, bool cold) {
  ReadFile &f = file();
  std::size_t n = 0;
  std::vector<std::string> keys;
  for (auto _ : state) {
    const int i = next_record(state, f, n, cold);
    const std::string k = key_of(i);
    int status = 0;
    STR r = DBread(
        &f.fd,
        STR{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()))},
        &status);
    if (status != 0 || r.length != kRecordSize) state.SkipWithError("record not read");
    KQfree(r.data);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void pread_blocks(benchmark::State &state, bool cold) {
  ReadFile &f = file();
  std::size_t n = 0;
  std::vector<unsigned char> buf(static_cast<std::size_t>(f.spec.group_size()));
  for (auto _ : state) {
    const int i = next_record(state, f, n, cold);
    if (::pread(f.data_handle, buf.data(), buf.size(), f.group[static_cast<std::size_t>(i)]) <= 0)
      state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A few hundred records read again and again (as VOC verbs are): from the
// record cache, and with the cache off.
void small_reads(benchmark::State &state, bool cached) {
  ReadFile &f = file();
  const std::uint32_t flags = f.small.fd_replflags;
  if (!cached) f.small.fd_replflags &= ~FDR_RECCACHE;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string k = key_of(f.order[n++ % f.order.size()] % kSmall);
    int status = 0;
    STR r = DBread(
        &f.small,
        STR{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()))},
        &status);
    if (status != 0) state.SkipWithError("record not read");
    KQfree(r.data);
  }
  f.small.fd_replflags = flags;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DBread_warm(benchmark::State &s) {
  read_records(s, false);
}
void BM_pread_warm(benchmark::State &s) {
  pread_blocks(s, false);
}
void BM_DBread_cold(benchmark::State &s) {
  read_records(s, true);
}
void BM_pread_cold(benchmark::State &s) {
  pread_blocks(s, true);
}

} // namespace

void BM_DBread_small_cached(benchmark::State &s) {
  small_reads(s, true);
}
void BM_DBread_small_uncached(benchmark::State &s) {
  small_reads(s, false);
}

BENCHMARK(BM_DBread_warm);
BENCHMARK(BM_pread_warm);
BENCHMARK(BM_DBread_cold);
BENCHMARK(BM_pread_cold);
BENCHMARK(BM_DBread_small_cached);
BENCHMARK(BM_DBread_small_uncached);
BENCHMARK_MAIN();
