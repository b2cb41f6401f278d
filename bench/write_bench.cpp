// Record writes: 1,000,000 writes of 100-byte records with random keys into
// a hashed file sized for them (2 KB groups, about 13 records a group at
// the end), beside a plain pwrite of one 2 KB block at a random group
// offset per record (the bytes the writer puts on disk for each write) for
// the ratio. Then writes into a dynamic file that starts at modulus 1:
// until the split exists the trigger only records that a split is due, so
// the file stays one group and every write walks a longer chain; that run
// is kept short. No fsync anywhere.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"

namespace {

constexpr int kRecordSize = 100;

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-wbench"};
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

bool open_new(fdesc &fd, const velmora::test::HashedFileSpec &spec, const std::string &name) {
  const std::string path = env().dir.str() + "/" + name;
  { velmora::test::RecordFileWriter(path, spec).write(); }
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  return DBopen(&fd, p, &status, 0) != 0;
}

void write_records(benchmark::State &state, int type) {
  env();
  velmora::test::HashedFileSpec spec;
  spec.type = type;
  spec.separation = 4;
  spec.modulus = type == 30 ? 1 : 80000;
  fdesc fd{};
  if (!open_new(fd, spec, type == 30 ? "DYN" : "HASHED")) {
    state.SkipWithError("open failed");
    return;
  }
  std::mt19937 gen(7);
  std::string data(kRecordSize, 'x');
  const long due = velmora::storage::splits_due();
  for (auto _ : state) {
    char k[24];
    std::snprintf(k, sizeof k, "K%u", static_cast<unsigned>(gen()));
    int status = 0;
    const int r =
        DBwrite(&fd, STR{static_cast<int32_t>(std::strlen(k)), reinterpret_cast<unsigned char *>(k)},
                STR{kRecordSize, reinterpret_cast<unsigned char *>(data.data())}, 0, &status);
    if (r != 0) state.SkipWithError("write failed");
  }
  state.counters["splits_due"] = static_cast<double>(velmora::storage::splits_due() - due);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (type == 30) DBt30_unshare(&fd);
  velmora::storage::release_opened(&fd);
}

void pwrite_blocks(benchmark::State &state) {
  const std::string path = env().dir.str() + "/PLAIN";
  const int h = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::int64_t G = 2048, groups = 80000;
  std::vector<unsigned char> block(static_cast<std::size_t>(G), 0x5A);
  std::mt19937 gen(7);
  for (auto _ : state) {
    const std::int64_t off = 2048 + static_cast<std::int64_t>(gen() % groups) * G;
    if (::pwrite(h, block.data(), block.size(), off) != G) state.SkipWithError("pwrite failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  ::close(h);
}

} // namespace

BENCHMARK_CAPTURE(write_records, hashed, 2)->Iterations(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(pwrite_blocks)->Iterations(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_records, dynamic_from_modulus_1, 30)
    ->Iterations(20000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
