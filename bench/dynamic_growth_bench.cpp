// A dynamic file growing by real splits against a hashed file sized in
// advance: N writes of 100-byte records with random keys, then a read of
// every record in another random order, into a dynamic file that starts at
// modulus 1 (split load 80%) and into a type 2 hashed file whose modulus
// holds the records at about 13 a group, both made group by group (see
// hashed_bench_file.h). Each figure is the time per record; x_hashed is the
// dynamic file's time over the hashed file's, measured just before it in
// the same run (the goal is 1.5 or below). N is 1,000,000, or the number
// given in VELMORA_GROWTH_RECORDS. No fsync anywhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "temp_dir.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/kqstr.h"

namespace {

using namespace velmora::bench;

constexpr int kDefaultRecords = 1000000;
constexpr int kRecordsPerGroup = 13;

int record_count() {
  const char *n = std::getenv("VELMORA_GROWTH_RECORDS");
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : kDefaultRecords;
}

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-gbench"};
  std::vector<std::string> keys;
  std::vector<std::size_t> read_order;
  Env() {
    const int n = record_count();
    std::mt19937 gen(11);
    keys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      char k[24];
      std::snprintf(k, sizeof k, "K%u", static_cast<unsigned>(gen()));
      keys.emplace_back(k);
    }
    read_order.resize(keys.size());
    for (std::size_t i = 0; i < read_order.size(); ++i)
      read_order[i] = i;
    std::shuffle(read_order.begin(), read_order.end(), gen);
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

struct Times {
  double write_ns = 0, read_ns = 0;
};
Times &hashed_times() {
  static Times t;
  return t;
}

// Writes every record, then reads every record back; false on any error.
bool write_then_read(fdesc &fd, Times &t) {
  Env &e = env();
  const std::string data(kRecordSize, 'x');
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string &k : e.keys) {
    int status = 0;
    if (DBwrite(&fd, str_of(k), str_of(data), 0, &status) != 0) return false;
  }
  auto t1 = std::chrono::steady_clock::now();
  for (const std::size_t i : e.read_order) {
    int status = 0;
    STR r = DBread(&fd, str_of(e.keys[i]), &status);
    const bool ok = status == 0 && r.length == kRecordSize;
    KQfree(r.data);
    if (!ok) return false;
  }
  auto t2 = std::chrono::steady_clock::now();
  const double n = static_cast<double>(e.keys.size());
  t.write_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  t.read_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / n;
  return true;
}

void BM_hashed_sized_for_the_records(benchmark::State &state) {
  Env &e = env();
  velmora::test::HashedFileSpec spec = hashed_spec();
  spec.modulus = static_cast<std::int64_t>(e.keys.size()) / kRecordsPerGroup + 1;
  const std::string path = e.dir.str() + "/HASHED";
  fdesc fd{};
  if (!make_file_by_groups(path, spec) || !open_file(fd, path)) {
    state.SkipWithError("file not made or not opened");
    return;
  }
  for (auto _ : state)
    if (!write_then_read(fd, hashed_times())) state.SkipWithError("write or read failed");
  state.counters["write_ns"] = hashed_times().write_ns;
  state.counters["read_ns"] = hashed_times().read_ns;
  state.counters["records"] = static_cast<double>(e.keys.size());
  velmora::storage::release_opened(&fd);
}

void BM_dynamic_from_modulus_1(benchmark::State &state) {
  Env &e = env();
  velmora::test::HashedFileSpec spec;
  spec.type = 30;
  spec.separation = 4;
  spec.modulus = 1;
  const std::string path = e.dir.str() + "/DYNAMIC";
  velmora::test::write_hashed_file(path, spec);
  fdesc fd{};
  if (!open_file(fd, path)) {
    state.SkipWithError("open failed");
    return;
  }
  Times t;
  for (auto _ : state)
    if (!write_then_read(fd, t)) state.SkipWithError("write or read failed");
  const Times &h = hashed_times();
  state.counters["write_ns"] = t.write_ns;
  state.counters["read_ns"] = t.read_ns;
  state.counters["modulus"] = static_cast<double>(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr));
  if (h.write_ns > 0 && h.read_ns > 0) {
    state.counters["x_hashed_write"] = t.write_ns / h.write_ns;
    state.counters["x_hashed_read"] = t.read_ns / h.read_ns;
    state.counters["x_hashed"] = (t.write_ns + t.read_ns) / (h.write_ns + h.read_ns);
    std::printf("dynamic over hashed (%zu records): writes x%.2f, reads x%.2f, together x%.2f (goal 1.5)\n",
                e.keys.size(), t.write_ns / h.write_ns, t.read_ns / h.read_ns,
                (t.write_ns + t.read_ns) / (h.write_ns + h.read_ns));
  }
  DBt30_unshare(&fd);
  velmora::storage::release_opened(&fd);
}

} // namespace

BENCHMARK(BM_hashed_sized_for_the_records)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dynamic_from_modulus_1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
