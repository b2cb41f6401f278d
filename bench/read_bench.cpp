// Random record reads from the hashed file of the write benchmark (200,000
// records of 100 bytes with random keys, modulus 14950, 2 KB groups, made
// group by group and filled through DBwrite: see hashed_bench_file.h),
// beside the floor, a pread of each record's group block from the same
// file, run alternated with the reads, a thousand of each in turn, half the
// run ahead of them (floor_alt_ns); x_floor is the read's time over that floor's (the goal
// is 1.5 or below; x_floor_150ns projects it to a machine whose system calls cost
// 150 ns, see hashed_bench_file.h). System calls per read: strace -c -f
// bench/bench_read_bench --benchmark_filter=hashed.
//
// Then random record reads from a dynamic file of 1,000,000 records of 100
// bytes (written by the tests' file builder: 2 KB groups, about 15 records
// a group), through DBread, beside a plain pread of the same 2 KB block
// from "DATA.30" for the ratio. Cold: the block's pages are dropped from
// the page cache before each read (outside the timing); warm: the file is
// resident. The record cache of the descriptor stays off (it serves a few
// hot records such as VOC verbs, not a million).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kRecordSize = 100;
constexpr int kSmall = 200;
// The floor's system calls a record: a pread of the group.
constexpr int kReadFloorCalls = 1;

velmora::test::AttachedEngine &engine() {
  static auto *e = new velmora::test::AttachedEngine;
  return *e;
}

// The hashed file filled with the write benchmark's records, the keys in
// the order of the reads (a shuffle) and a plain handle on the file.
struct HashedFile {
  velmora::test::TempDir dir{"velmora-rbench"};
  velmora::test::HashedFileSpec spec = velmora::bench::hashed_spec();
  velmora::bench::Keys keys{spec};
  std::vector<std::string> read_key; // the keys in the order of the reads
  std::vector<std::int64_t> read_group;
  fdesc fd{};
  int handle = -1;
  bool ok = false;

  HashedFile() {
    engine();
    const std::string path = dir.str() + "/HASHED";
    if (!velmora::bench::make_file_by_groups(path, spec) || !velmora::bench::open_file(fd, path)) return;
    std::string data(velmora::bench::kRecordSize, 'x');
    for (const std::string &k : keys.key) {
      int status = 0;
      if (DBwrite(&fd, velmora::bench::str_of(k), velmora::bench::str_of(data), 0, &status) != 0) return;
    }
    // The keys and their groups are laid out in the order of the reads, so
    // that neither loop pays for fetching them from scattered memory.
    std::vector<std::size_t> order(keys.key.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    for (std::size_t i : order) {
      read_key.push_back(keys.key[i]);
      read_group.push_back(keys.group[i]);
    }
    handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = handle >= 0;
  }
};

HashedFile &hashed() {
  static auto *f = new HashedFile;
  return *f;
}

void BM_pread_hashed_floor(benchmark::State &state) {
  HashedFile &f = hashed();
  if (!f.ok) {
    state.SkipWithError("file not made");
    return;
  }
  std::vector<unsigned char> buf(static_cast<std::size_t>(f.spec.group_size()));
  std::size_t n = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    const std::int64_t at = f.read_group[n++ % f.read_group.size()];
    if (::pread(f.handle, buf.data(), buf.size(), at) != static_cast<ssize_t>(buf.size()))
      state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  velmora::bench::floor_ns("read") = clock.ns_per_op(state);
  velmora::bench::report(state, velmora::bench::floor_ns("read"), "");
}

void BM_DBread_hashed(benchmark::State &state) {
  HashedFile &f = hashed();
  if (!f.ok) {
    state.SkipWithError("file not made");
    return;
  }
  std::vector<unsigned char> buf(static_cast<std::size_t>(f.spec.group_size()));
  std::size_t n = 0;
  // The floor reads the groups of the keys half the run ahead of the
  // engine's, so that every block either side reads was last read half a
  // run before. Right behind the engine it read each block the engine had
  // read a moment before, its page-cache entries and bytes still in the
  // processor's caches, while the engine's blocks had waited a whole run.
  std::size_t m = f.read_group.size() / 2;
  const auto floor_read = [&] {
    const std::int64_t at = f.read_group[m++ % f.read_group.size()];
    const bool ok = ::pread(f.handle, buf.data(), buf.size(), at) == static_cast<ssize_t>(buf.size());
    benchmark::DoNotOptimize(buf.data());
    return ok;
  };
  velmora::bench::AlternatedFloor alt(kReadFloorCalls);
  for (auto _ : state) {
    const std::string &k = f.read_key[n++ % f.read_key.size()];
    int status = 0;
    STR r = DBread(&f.fd, velmora::bench::str_of(k), &status);
    if (status != 0 || r.length != velmora::bench::kRecordSize) state.SkipWithError("record not read");
    KQfree(r.data);
    if (!alt.after_engine_op(state, floor_read)) state.SkipWithError("pread failed");
  }
  velmora::bench::report_alternated(state, alt, "read");
}

std::string key_of(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "R%07d", i);
  return k;
}

struct ReadFile {
  velmora::test::TempDir dir{"velmora-bench"};
  velmora::test::HashedFileSpec spec;
  fdesc fd{};
  int data_handle = -1;
  std::vector<std::int64_t> group; // each record's group offset in DATA.30
  std::vector<int> order;          // the random order of the reads
  fdesc small{};                   // a file of kSmall records read through the record cache

  ReadFile() {
    engine();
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

BENCHMARK(BM_pread_hashed_floor)->Iterations(velmora::bench::kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DBread_hashed)->Iterations(velmora::bench::kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DBread_warm);
BENCHMARK(BM_pread_warm);
BENCHMARK(BM_DBread_cold);
BENCHMARK(BM_pread_cold);
BENCHMARK(BM_DBread_small_cached);
BENCHMARK(BM_DBread_small_uncached);
BENCHMARK_MAIN();
