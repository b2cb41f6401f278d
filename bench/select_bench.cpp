// SSELECT of a hashed file of 1,000,000 ids and READNEXT through all of
// them, from an assembled program
//
//   OPEN "F" TO F : SSELECT F TO 0
//   LOOP : READNEXT ID FROM 0 ELSE EXIT : LAST = ID : REPEAT
//
// (two programs, so that the selection's share is reported too)
// beside SQLite's SELECT k FROM t ORDER BY k over the same ids in a column
// without an index (every row stepped, the text read), and beside the
// floor: std::sort of the ids in memory plus a pread of every block of the
// hashed file. All three in one run; ratio_to_floor and ratio_to_sqlite
// are the statements' time over theirs (the goal is a ratio to SQLite
// below 1). VELMORA_SELECT_BENCH_IDS sets another count,
// VELMORA_SELECT_BENCH_CONFIG configuration lines (the sort's QSRUNSZ and
// QSBRNCH, for instance).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "object_assembler.h"
#include "temp_dir.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/select.h"

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;

namespace {

constexpr int kRecordData = 10;
constexpr uint32_t kPrime = 1000003;

int id_count() {
  const char *v = std::getenv("VELMORA_SELECT_BENCH_IDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 && static_cast<uint32_t>(n) < kPrime ? n : 1'000'000;
}

// Distinct ids in no particular order: i * 7919 mod a prime, in decimal.
std::vector<std::string> make_ids(int n) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(n));
  for (uint64_t i = 1; i <= static_cast<uint64_t>(n); ++i)
    ids.push_back(std::to_string(i * 7919 % kPrime));
  return ids;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

velmora::test::HashedFileSpec spec_for(int n) {
  velmora::test::HashedFileSpec spec;
  spec.type = 18;
  spec.layout = 3;
  spec.separation = 4;
  spec.modulus = n / 50 + 1;
  return spec;
}

// The floor: the ids sorted in memory, and every block of the file read.
double floor_seconds(const std::vector<std::string> &ids, const std::string &path,
                     const velmora::test::HashedFileSpec &spec) {
  const int h = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h < 0) return 0;
  std::vector<unsigned char> block(static_cast<size_t>(spec.group_size()));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> copy = ids;
  std::sort(copy.begin(), copy.end());
  benchmark::DoNotOptimize(copy.data());
  for (int64_t at = spec.data_start();
       ::pread(h, block.data(), block.size(), at) == static_cast<ssize_t>(block.size()); at += spec.group_size())
    benchmark::DoNotOptimize(block.data());
  const double s = seconds_since(t0);
  ::close(h);
  return s;
}

// SQLite: the ids in an unindexed column, read back ordered.
double sqlite_seconds(const std::vector<std::string> &ids, const std::string &path, std::string *last) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, v BLOB); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  const std::string data(kRecordData, 'r');
  for (const std::string &k : ids) {
    sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(db, "SELECT k FROM t ORDER BY k", -1, &q, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  int64_t rows = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    const auto *k = sqlite3_column_text(q, 0);
    if (++rows == static_cast<int64_t>(ids.size())) last->assign(reinterpret_cast<const char *>(k));
  }
  const double s = seconds_since(t0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows == static_cast<int64_t>(ids.size()) ? s : 0;
}

// SEL: OPEN and SSELECT; READ: the READNEXT loop over list 0.
std::vector<unsigned char> select_program() {
  A a;
  const auto file = a.temp();
  a.op(OP_OPEN, {A::in(a.const_string("")), A::in(a.const_string("F")), A::in(file)});
  a.op(OP_SSELECT, {A::in(file), A::in(a.const_int(0))});
  a.op(OP_RETURN);
  return a.build();
}

std::vector<unsigned char> read_program() {
  A a;
  const auto last = a.arg(), id = a.temp();
  const uint32_t top = a.label(), done = a.label();
  a.place(top);
  a.op(OP_RNEXT, {A::in(a.const_int(0)), A::in(id)});
  a.op(OP_JUMPF, {A::target(done)});
  a.op(OP_MOVE, {A::in(id), A::in(last)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(done);
  a.op(OP_RETURN);
  return a.build();
}

// The programs' runs: the selection's seconds and the reading's; the last
// id read in *last.
std::pair<double, double> statement_seconds(const std::string &folder, std::string *last) {
  velmora::test::write_file(folder + "/SEL", select_program());
  velmora::test::write_file(folder + "/READ", read_program());
  double select = 0, read = 0;
  const int rc = velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *s = nullptr, *r = nullptr;
    int kind = 0;
    if (loadsub(3, "SEL", folder.c_str(), &s, &kind) != 0 || loadsub(4, "READ", folder.c_str(), &r, &kind) != 0)
      return;
    vdesc lastv{};
    vdesc *args[] = {&lastv};
    auto t0 = std::chrono::steady_clock::now();
    velmora::execute(s, 0, nullptr, nullptr, 0);
    select = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    velmora::execute(r, 0, nullptr, args, 0);
    read = seconds_since(t0);
    if (lastv.type == VD_STRING) last->assign(reinterpret_cast<const char *>(lastv.w1.data), lastv.w0.len);
    rel_var(&lastv);
  });
  return rc == 0 ? std::pair{select, read} : std::pair{0.0, 0.0};
}

void BM_SselectAndReadnextBesideSqliteAndTheFloor(benchmark::State &state) {
  const char *config = std::getenv("VELMORA_SELECT_BENCH_CONFIG");
  velmora::test::AttachedEngine engine(config != nullptr ? config : "");
  if (!engine.ok()) {
    state.SkipWithError("the engine did not attach");
    return;
  }
  Warnmode = 1;
  velmora::test::TempDir dir("velmora-bench-select");
  const int n = id_count();
  const std::vector<std::string> ids = make_ids(n);
  std::string expect_last = *std::max_element(ids.begin(), ids.end());
  const auto spec = spec_for(n);
  {
    velmora::test::RecordFileWriter voc(dir.str() + "/VOC", velmora::test::HashedFileSpec{});
    voc.add("F", "F\xFE"
                 "F\xFE"
                 "D_F");
    voc.write();
    velmora::test::RecordFileWriter f(dir.str() + "/F", spec);
    const std::string data(kRecordData, 'r');
    for (const std::string &k : ids)
      f.add(k, data);
    f.write();
  }
  if (chdir(dir.str().c_str()) != 0 || DBopenvoc(&VOC) != 1) {
    state.SkipWithError("the account was not made");
    return;
  }
  double basic = 0, sqlite = 0, floor = 0, selecting = 0;
  int run = 0;
  for (auto _ : state) {
    ++run;
    std::string basic_last, sqlite_last;
    floor += floor_seconds(ids, dir.str() + "/F", spec);
    const auto [sel, rd] = statement_seconds(dir.str(), &basic_last);
    const double b = sel + rd;
    selecting += sel;
    const double q = sqlite_seconds(ids, dir.str() + "/sq" + std::to_string(run) + ".db", &sqlite_last);
    if (b <= 0 || q <= 0 || basic_last != expect_last || sqlite_last != expect_last ||
        static_cast<int>(ATvar[AT_SELECTED].type == VD_INTEGER ? ATvar[AT_SELECTED].w0.ival
                                                                : ATvar[AT_SELECTED].w0.dval) != n) {
      state.SkipWithError("a run did not read every id in order");
      DBclose(&VOC);
      return;
    }
    basic += b;
    sqlite += q;
  }
  DBclose(&VOC);
  state.counters["ratio_to_floor"] = basic / floor;
  state.counters["ratio_to_sqlite"] = basic / sqlite;
  state.counters["select_share"] = selecting / basic;
  std::printf("SSELECT and READNEXT of %d ids: %.3f s (SSELECT %.3f s, READNEXT %.3f s); SQLite ORDER BY %.3f s; "
              "floor (sort + pread) %.3f s; ratio to the floor %.2f, to SQLite %.2f\n",
              n, basic / run, selecting / run, (basic - selecting) / run, sqlite / run, floor / run, basic / floor,
              basic / sqlite);
}

} // namespace

BENCHMARK(BM_SselectAndReadnextBesideSqliteAndTheFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
