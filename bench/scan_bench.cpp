// Whole-file scans through the group scan: the hashed file of the write
// and read benchmarks (200,000 records of 100 bytes, modulus 14950, 2 KB
// groups, filled through DBwrite: see hashed_bench_file.h) and a dynamic
// file of 200,000 records of 100 bytes (written by the tests' file builder,
// 2 KB groups), each scanned from start to end with DBgrpscan.
//
// The floor is the block I/O a scan cannot do without: a pread of every
// block of the file, in file order, into one buffer ("DATA.30" and
// "OVER.30" for the dynamic file). x_floor is the scan's time over the
// floor's (the scan reads each block once, with no latch per record).
// System calls per scan: strace -c -f bench/bench_scan_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"

namespace {

velmora::test::AttachedEngine &engine() {
  static auto *e = new velmora::test::AttachedEngine;
  return *e;
}

std::int64_t size_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// A scanned file: its descriptor, the paths of its block files and the
// offset of its first group in the first of them.
struct ScanFile {
  velmora::test::TempDir dir{"velmora-sbench"};
  fdesc fd{};
  std::vector<std::string> block_files;
  std::int64_t first_block = 0;
  int group_size = 0;
  bool ok = false;

  // Every block the floor reads: blocks of all block files, in file order.
  std::int64_t blocks() const {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < block_files.size(); ++i)
      n += (size_of(block_files[i]) - (i == 0 ? first_block : 0)) / group_size;
    return n;
  }
};

ScanFile &hashed() {
  static auto *f = [] {
    auto *s = new ScanFile;
    engine();
    velmora::test::HashedFileSpec spec = velmora::bench::hashed_spec();
    velmora::bench::Keys keys{spec};
    const std::string path = s->dir.str() + "/HASHED";
    if (!velmora::bench::make_file_by_groups(path, spec) || !velmora::bench::open_file(s->fd, path)) return s;
    std::string data(velmora::bench::kRecordSize, 'x');
    for (const std::string &k : keys.key) {
      int status = 0;
      if (DBwrite(&s->fd, velmora::bench::str_of(k), velmora::bench::str_of(data), 0, &status) != 0) return s;
    }
    s->block_files = {path};
    s->first_block = spec.data_start();
    s->group_size = spec.group_size();
    s->ok = true;
    return s;
  }();
  return *f;
}

ScanFile &dynamic() {
  static auto *f = [] {
    auto *s = new ScanFile;
    engine();
    velmora::test::HashedFileSpec spec;
    spec.type = 30;
    spec.layout = 3;
    spec.separation = 4;
    spec.modulus = 16384;
    const std::string path = s->dir.str() + "/DYNAMIC";
    velmora::test::RecordFileWriter w(path, spec);
    std::string data(velmora::bench::kRecordSize, 'x');
    for (int i = 0; i < velmora::bench::kRecords; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "R%07d", i);
      w.add(k, data);
    }
    w.write();
    if (!velmora::bench::open_file(s->fd, path)) return s;
    s->block_files = {path + "/DATA.30", path + "/OVER.30"};
    s->first_block = spec.data_start();
    s->group_size = spec.group_size();
    s->ok = true;
    return s;
  }();
  return *f;
}

void floor_scan(benchmark::State &state, ScanFile &f, const char *name) {
  if (!f.ok) {
    state.SkipWithError("file not made");
    return;
  }
  std::vector<unsigned char> buf(static_cast<std::size_t>(f.group_size));
  std::vector<int> handles;
  for (const std::string &p : f.block_files)
    handles.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    for (std::size_t i = 0; i < handles.size(); ++i) {
      for (std::int64_t at = i == 0 ? f.first_block : 0;
           ::pread(handles[i], buf.data(), buf.size(), at) == static_cast<ssize_t>(buf.size());
           at += f.group_size)
        benchmark::DoNotOptimize(buf.data());
    }
  }
  for (int h : handles)
    ::close(h);
  velmora::bench::floor_ns(name) = clock.ns_per_op(state);
  velmora::bench::report(state, velmora::bench::floor_ns(name), "");
}

void engine_scan(benchmark::State &state, ScanFile &f, const char *name) {
  if (!f.ok) {
    state.SkipWithError("file not made");
    return;
  }
  DBscanhandle h{};
  std::int64_t records = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    STR id, rec;
    int r = DBgrpscan(&f.fd, &id, &rec, 0, 0, nullptr, &h);
    while (r == 0) {
      ++records;
      benchmark::DoNotOptimize(rec.data);
      r = DBgrpscan(DBGS_OP(DBGS_NEXT), &id, &rec, 0, 0, nullptr, &h);
    }
    if (r != DBGS_EOF) state.SkipWithError("scan failed");
  }
  velmora::bench::report(state, clock.ns_per_op(state), name);
  state.counters["blocks"] = static_cast<double>(f.blocks());
  state.counters["records_per_scan"] =
      static_cast<double>(records) / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}

void BM_pread_every_block_hashed_floor(benchmark::State &state) {
  floor_scan(state, hashed(), "hashed");
}
void BM_DBgrpscan_hashed(benchmark::State &state) {
  engine_scan(state, hashed(), "hashed");
}
void BM_pread_every_block_dynamic_floor(benchmark::State &state) {
  floor_scan(state, dynamic(), "dynamic");
}
void BM_DBgrpscan_dynamic(benchmark::State &state) {
  engine_scan(state, dynamic(), "dynamic");
}

} // namespace

BENCHMARK(BM_pread_every_block_hashed_floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DBgrpscan_hashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pread_every_block_dynamic_floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DBgrpscan_dynamic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
