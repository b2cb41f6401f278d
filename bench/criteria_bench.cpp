// SELECT with criteria through the row loop: SELECT CUST WITH AGE > 20
// AND WITH CITY = "X", the criteria walked by EvalCriteria for every record,
// beside the floor (a bare DBscan reading every record of the same file)
// and SQLite's full-scan SELECT of the same rows, in one run. x_scan is the
// statement's time over the scan's (goal 1.5), x_sqlite over SQLite's
// (goal 2); a line after the statement's row says both beside their goals.
// One run at 1,000,000 records on a machine under a load of 27 gave x1.61
// and x5.95; with each plain field copied straight from the record, three
// runs at 100,000 records under a load of 24 to 30 gave x1.54 to x1.68 and
// x4.8 to x5.2 (the bare scan itself is about 3 times SQLite's). With
// the scan reading 16 groups per transfer and returning records in place,
// four alternated runs at 100,000 records under a load of 17 to 27 took
// the bare scan from 24-29 ms of CPU to 11-14 ms and the statement from
// 40-76 ms to 26-39 ms (SQLite 8-11 ms): the criteria cost is unchanged,
// so x_scan rose while x_sqlite fell to about 3 in CPU time. With the
// criteria reading each plain field in place from one walk of the record
// (no copy of a field per column per row), callgrind at 20,000 records
// counts 2,160 instructions a record for the statement against 2,585
// before (the criteria walk 1,119 against 1,326, the clearing of column
// values 40 against 258, the scan 744 in both); CPU times under a load of
// 21 to 25 were too spread to tell the two apart. A whole field against
// the sentence's values compared without taking its value apart: 2,047
// a record, the criteria walk 1,006. A field against one constant tested
// directly, the kind of comparison decided once for the leaf (text, or a
// right-justified constant of digits compared with a record value of
// digits as integers): 1,867 a record against 2,039 before, the criteria
// walk 834 against 1,006; CPU times under a load of 26 were too spread to
// tell the two apart (20-37 ms before, 22 ms after). A leaf against one
// constant tested in the criteria walk itself, the field read in place
// and the record's field marks found 16 bytes at a time: 1,585 a record
// against 1,864 before, the criteria walk 556 against 834 (the scan 913
// in both); three alternated runs at 300,000 records under a load of 10
// to 16 were too spread to tell apart in CPU time (statement less scan
// 23-33 ms before, 17-32 ms after). A text constant compared byte by
// byte in the leaf when no locale collation is in force (no STRcmp call):
// 1,280 a record against 1,308 before at 20,000 records (one iteration,
// under a load of about 30). The walk's connectives on a stack of its own,
// the fields of a record's first 64 bytes found from one mask of their
// marks, and each leaf's choice of path kept for its column and constant:
// 1,163 a record against 1,291 before (every iteration counted), the
// criteria walk 436 against 537. The row loop's steps decided once for the
// statement where they can be (the scan's place, whether each row's column
// values are cleared), the file scan stepped apart from the other access
// paths, and a row's dispatch past its criteria kept out of line: 1,140 a
// record against 1,164 before (every iteration counted), the fetch above
// DBscan 120 against 127 and the dispatch above the criteria 58 against 64.
// The row loop's own entry to the criteria walk (none of the general
// entry's steps), a relation's answer looked up by its operator, the scan's
// next record stepped within the row fetch, and an AND or OR over two
// leaves answered with nothing kept pending: 1,064 a record against 1,172
// before (callgrind at 20,000 records), the criteria 390 against 467, the
// fetch above DBscan 148 against 169 (DBscan 458 in both). The field
// starts of a record's first 64 bytes noted at once, so that each field
// is found in one step with no branch that differs from leaf to leaf:
// 1,080 a record (the criteria 406), and callgrind's simulated branch
// misses in the criteria 0.35 a record against 1.99; five alternated
// runs at 300,000 records under a load of about 28 took the statement
// less the scan from 15.9 ms of CPU to 14.7 ms. The criteria compiled
// once into a flat plan of steps that the fetch answers as each record is
// read (the record's fields found in one pass up to the last one a step
// reads), a row the plan passed not tested again at its dispatch: 773
// instructions a record against 1,008 before (callgrind at 20,000
// records, DBscan 457 in both); alternated runs at 1,000,000 records
// under loads of 2 to 40 mostly gave x1.26 to x1.39 against x1.36 to
// x1.54 before (a run in either disturbed to above x1.6), the statement
// less the scan about 29 ms against 34 ms at the lowest load.
//
// 100,000 records by default, the short setting CI runs;
// VELMORA_CRITERIA_BENCH_RECORDS sets another count (1000000 for the
// figure the goal is stated for).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbscan.h"
#include "velmora/dynarray.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"

namespace {

constexpr int kDefaultRecords = 100000;
constexpr int kCities = 5;
const char *const kCityNames[kCities] = {"Boston", "Denver", "X", "Lyon", "Oslo"};

// Record i: name, city, age.
std::string city_of(int i) {
  return kCityNames[i % kCities];
}
int age_of(int i) {
  return (i * 7) % 60 + 10;
}

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-critbench"};
  fdesc fd{};
  sqlite3 *db = nullptr;
  int records = velmora::bench::records_from_env("VELMORA_CRITERIA_BENCH_RECORDS", kDefaultRecords);
  bool ok = false;
  Env() {
    const velmora::test::HashedFileSpec spec = velmora::bench::query_file_spec(records, 3);
    const std::string path = dir.str() + "/CUST";
    velmora::test::RecordFileWriter w(path, spec);
    if (sqlite3_open((dir.str() + "/cust.db").c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE cust(k TEXT, name TEXT, city TEXT, age INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO cust VALUES(?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < records; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "C%07d", i);
      const std::string name = "Customer " + std::to_string(i), city = city_of(i);
      w.add(k, name + "\xFE" + city + "\xFE" + std::to_string(age_of(i)));
      sqlite3_bind_text(ins, 1, k, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, city.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 4, age_of(i));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    w.write();
    ok = velmora::bench::open_file(fd, path);
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

// A field column of the table, as the sentence's compilation makes it.
coldesc *field_column(tableref *t, int loc, int just) {
  auto *c = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
  c->tref = t;
  c->kind = COL_FIELD;
  c->loc = loc;
  c->just = just;
  c->mv = 'S';
  c->next = static_cast<coldesc *>(t->columns);
  t->columns = c;
  return c;
}
prednode *leaf(coldesc *c, int op, const char *value) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->compare = static_cast<int16_t>(op);
  p->column = c;
  p->value_count = 'S';
  p->single_pair = 1;
  p->right_just = c->just == 'R';
  p->value = STR{static_cast<int32_t>(std::strlen(value)), static_cast<unsigned char *>(KQmalloc(std::strlen(value)))};
  std::memcpy(p->value.data, value, std::strlen(value));
  return p;
}

// SELECT CUST WITH AGE > 20 AND WITH CITY = "X", as the driver leaves it.
struct Statement : velmora::bench::TableStatement {
  Statement() : TableStatement(&env().fd, STMT_SELECT) {
    table.column_record = 1;
    auto *both = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
    both->op = PRED_AND;
    both->left = leaf(field_column(&table, 3, 'R'), CMP_GT, "20");
    both->right = leaf(field_column(&table, 2, 'L'), CMP_EQ, "X");
    q->where = both;
    SELmake(&out, 0);
    StmtRecordCount = 0;
  }
  ~Statement() {
    velmora::query::release_row_state(q);
    FreePredTree(q->where);
    q->where = nullptr;
    FreeColumnList(static_cast<coldesc *>(table.columns));
    table.columns = nullptr;
  }
};

double g_scan_ns = 0, g_sqlite_ns = 0;

void BM_DBscan_records(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  int counted = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    DBscanhandle h{};
    STR id{}, rec{};
    counted = 0;
    for (int r = DBscan(&env().fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0;
         r = DBscan(&env().fd, 0, &id, &rec, 0, 0, nullptr, &h))
      ++counted;
    DBscan(&env().fd, -1, &id, &rec, 0, 0, nullptr, &h);
  }
  g_scan_ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
}

void BM_SQLite_full_scan(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(env().db, "SELECT k FROM cust WHERE age > 20 AND city = 'X'", -1, &q, nullptr);
  int selected = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    selected = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++selected;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  g_sqlite_ns = clock.ns_per_op(state);
  state.counters["selected"] = selected;
}

void BM_SELECT_WITH_criteria(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  int selected = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    Statement s;
    if (qengine(s.q) != 0) return state.SkipWithError("row loop failed");
    selected = StmtRecordCount;
  }
  const double ns = clock.ns_per_op(state);
  state.counters["selected"] = selected;
  if (g_scan_ns > 0) state.counters["x_scan"] = ns / g_scan_ns;
  if (g_sqlite_ns > 0) state.counters["x_sqlite"] = ns / g_sqlite_ns;
}

} // namespace

BENCHMARK(BM_DBscan_records)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_full_scan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SELECT_WITH_criteria)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *scan = velmora::bench::counter(r, "x_scan"), *sqlite = velmora::bench::counter(r, "x_sqlite");
    if (scan == nullptr || sqlite == nullptr) return "";
    char line[160];
    std::snprintf(line, sizeof line, "x%.2f of the bare scan (goal 1.5), x%.2f of SQLite's full scan (goal 2)", *scan,
                  *sqlite);
    return line;
  });
}
