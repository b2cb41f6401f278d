// An indexed equality selecting 1% of a file's records: SELECT F WITH
// STATE = "S042" answered from the secondary index (ApplyIndexPredicates
// fills the output list from the one index record, reading no record of
// the file), beside its floor (the bare read of that index record) and
// SQLite's covering-index query on the same rows (SELECT k FROM t WHERE
// state = ?, an index on (state, k)). The goal: faster than SQLite
// (x_sqlite below 1). A second pair lists two fields of the selected
// records (the index select, then each record read and its two fields
// taken) beside SQLite's index-then-table query (SELECT name, city ... on
// an index of state alone); goal: within 2 times SQLite.
//
// 100,000 records by default, the short setting CI runs;
// VELMORA_BENCH_FULL=1 for the 1,000,000 records the goals are stated for.
// The engine's runs take two list sizes: the configuration's (SELBUF, 4 KB
// unless set, where the ids spill to a temporary file) and 1 MB (the ids
// held in memory, as SQLite holds its result). One run at 1,000,000
// records under a load of 7 to 13: SELECT x0.48 of SQLite with the ids
// spilled and x0.33 in memory (x9.7 and x6.6 of the floor); the listing
// x0.91 and x0.81 of SQLite's index-then-table query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../query/optimizer/index_paths.h"
#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

namespace {

constexpr int kShortRecords = 100000, kFullRecords = 1000000;
constexpr int kStates = 100; // each value selects 1% of the records
constexpr int kLayout = 3;
constexpr int kIndexDirField = 85;
const char *const kWanted = "S042";
constexpr int32_t kLargeListBytes = 1 << 20;

int record_count() {
  const char *full = std::getenv("VELMORA_BENCH_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0 ? kFullRecords : kShortRecords;
}

std::string state_of(int i) {
  char s[8];
  std::snprintf(s, sizeof s, "S%03d", i % kStates);
  return s;
}

void patch_index_dir(const std::string &path, const std::string &dir) {
  const auto f = velmora::storage::header_field(kLayout, kIndexDirField);
  std::string b(static_cast<std::size_t>(f->size), '\0');
  b.replace(0, dir.size(), dir);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(b.data(), static_cast<std::streamsize>(b.size()));
}

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-ixbench"};
  fdesc fd{};
  sqlite3 *db = nullptr;
  int records = record_count();
  bool ok = false;
  Env() {
    const velmora::test::HashedFileSpec spec = velmora::bench::query_file_spec(records, kLayout);
    const std::string path = dir.str() + "/F";
    velmora::test::RecordFileWriter w(path, spec);
    if (sqlite3_open((dir.str() + "/t.db").c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, name TEXT, city TEXT, state TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &ins, nullptr);
    // The index's records: each state's ids in id order.
    std::map<std::string, std::string> index;
    for (int i = 0; i < records; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "C%07d", i);
      const std::string name = "Customer " + std::to_string(i), city = "City" + std::to_string(i % 37);
      const std::string state = state_of(i);
      w.add(k, name + "\xFE" + city + "\xFE" + state);
      std::string &ids = index[state];
      if (!ids.empty()) ids += '\xFE';
      ids += k;
      sqlite3_bind_text(ins, 1, k, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, city.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, state.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT; CREATE INDEX t_state_k ON t(state, k); CREATE INDEX t_state ON t(state); ANALYZE",
                 nullptr, nullptr, nullptr);
    w.write();
    // The index file, written whole, and the file's index map naming it.
    const std::string ixdir = dir.str() + "/I_F";
    std::filesystem::create_directories(ixdir);
    const std::string ixpath = ixdir + "/STATE";
    if (do_mkdb(ixpath.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kLayout) != 0) return;
    fdesc ix{};
    if (!velmora::bench::open_file(ix, ixpath)) return;
    for (auto &[state, ids] : index) {
      int status = 0;
      if (DBwrite(&ix, velmora::bench::str_of(state), velmora::bench::str_of(ids), 0, &status) != 0) return;
    }
    DBclose(&ix);
    std::string e(10, '\0');
    e.replace(0, 5, "STATE");
    e += static_cast<char>(6);
    e += std::string("STATE") + '\0';
    e += 'D';
    e += "SYYN";
    e += static_cast<char>(2);
    e += '\0';
    e += std::string("3") + '\0';
    std::ofstream(ixdir + "/INDEX.MAP", std::ios::binary) << e;
    patch_index_dir(path, "./I_F");
    ok = velmora::bench::open_file(fd, path) && fd.fd_indexes != nullptr;
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

// SELECT F WITH STATE = "S042", as the compiler leaves it: the output list
// ready, select list 0 (inactive) the table's list.
struct Statement : velmora::bench::TableStatement {
  coldesc *state = nullptr;
  Statement() : TableStatement(&env().fd, STMT_SELECT) {
    state = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
    state->tref = &table;
    state->kind = COL_FIELD;
    state->loc = 3;
    state->just = 'L';
    state->mv = 'S';
    table.columns = state;
    auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
    p->compare = CMP_EQ;
    p->column = state;
    p->value_count = 'S';
    p->single_pair = 1;
    const std::size_t n = std::strlen(kWanted);
    p->value = STR{static_cast<int32_t>(n), static_cast<unsigned char *>(KQmalloc(n))};
    std::memcpy(p->value.data, kWanted, n);
    q->where = p;
    table.list = &Select[0];
  }
  ~Statement() {
    ReleaseIndexPredicates(q);
    FreePredTree(q->where);
    q->where = nullptr;
    FreeColumnList(static_cast<coldesc *>(table.columns));
    table.columns = nullptr;
  }
};

double g_floor_ns = 0, g_sqlite_ns = 0, g_sqlite_list_ns = 0;

void BM_floor_index_record_read(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  idxdesc *ix = env().fd.fd_indexes;
  int64_t bytes = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    int status = 0;
    STR r = DBread(&ix->ix_fd, velmora::bench::str_of(kWanted), &status);
    bytes = r.length;
    KQfree(r.data);
  }
  g_floor_ns = clock.ns_per_op(state);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SQLite_covering_index(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(env().db, "SELECT k FROM t INDEXED BY t_state_k WHERE state = ?", -1, &q, nullptr);
  int selected = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    sqlite3_bind_text(q, 1, kWanted, -1, SQLITE_STATIC);
    selected = 0;
    while (sqlite3_step(q) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_text(q, 0)), ++selected;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  g_sqlite_ns = clock.ns_per_op(state);
  state.counters["selected"] = selected;
}

// Argument 0: select lists of the configuration's size (SELBUF, 4 KB by
// default, so the ids spill to a file); 1: lists of 1 MB, held in memory.
void BM_SELECT_indexed_equality(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  SELBUF_MAX = state.range(0) != 0 ? kLargeListBytes : 0;
  int selected = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    Statement s;
    if (ApplyIndexPredicates(s.q, &s.table, 0) != INDEX_PRED_ANSWERED) return state.SkipWithError("not answered");
    selected = s.out.sl_count;
  }
  const double ns = clock.ns_per_op(state);
  state.counters["selected"] = selected;
  if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
  if (g_sqlite_ns > 0) state.counters["x_sqlite"] = ns / g_sqlite_ns;
  SELBUF_MAX = 0;
}

void BM_SQLite_index_then_table(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(env().db, "SELECT name, city FROM t INDEXED BY t_state WHERE state = ?", -1, &q, nullptr);
  int listed = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    sqlite3_bind_text(q, 1, kWanted, -1, SQLITE_STATIC);
    listed = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(q, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
      ++listed;
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  g_sqlite_list_ns = clock.ns_per_op(state);
  state.counters["listed"] = listed;
}

// The index select, then each selected record read and its two fields
// taken, as a listing of NAME and CITY reads them.
void BM_LIST_two_fields_by_index(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  SELBUF_MAX = state.range(0) != 0 ? kLargeListBytes : 0;
  int listed = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    Statement s;
    s.q->header->kind = STMT_LIST;
    if (ApplyIndexPredicates(s.q, &s.table, 0) != INDEX_PRED_DONE || s.table.list == nullptr)
      return state.SkipWithError("no list");
    listed = 0;
    unsigned char *buf = nullptr;
    int32_t cap = 0;
    for (;;) {
      int32_t st = 0;
      STR id = readnext(s.table.list, nullptr, nullptr, nullptr, &st, &buf, &cap);
      if (st != 0) break;
      int status = 0;
      STR rec = DBread(&env().fd, id, &status);
      STR name = dyn_xtract(rec, 1, 0, 0), city = dyn_xtract(rec, 2, 0, 0);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(city);
      KQfree(rec.data);
      ++listed;
    }
    KQfree(buf);
  }
  const double ns = clock.ns_per_op(state);
  state.counters["listed"] = listed;
  if (g_sqlite_list_ns > 0) state.counters["x_sqlite"] = ns / g_sqlite_list_ns;
  SELBUF_MAX = 0;
}

} // namespace

BENCHMARK(BM_floor_index_record_read)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SQLite_covering_index)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SELECT_indexed_equality)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SQLite_index_then_table)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LIST_two_fields_by_index)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *floor = velmora::bench::counter(r, "x_floor"), *sqlite = velmora::bench::counter(r, "x_sqlite");
    char line[200];
    if (floor != nullptr && sqlite != nullptr) {
      std::snprintf(line, sizeof line, "x%.2f of the index record's read (floor), x%.2f of SQLite's covering index (goal below 1)",
                    *floor, *sqlite);
      return line;
    }
    if (sqlite != nullptr) {
      std::snprintf(line, sizeof line, "x%.2f of SQLite's index-then-table query (goal 2)", *sqlite);
      return line;
    }
    return "";
  });
}
