// SQL data changes: 100,000 INSERTs in one transaction (one prepared
// statement with three markers, bound and executed per row), then an UPDATE
// of 10% of the rows (found by a column's value), committed, through the
// statement layer as a client runs them; beside the same changes made from
// C++ straight into the transaction cache (TXwrite of each new record, then
// a read and a TXwrite of each changed one: the floor), and SQLite's
// prepared INSERT and UPDATE in one transaction on a file. One run each;
// the SQL run prints its ratio to the floor (goal 1.5) and to SQLite (goal
// 4).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sica_table.h"
#include "sql_bench_account.h"
#include "velmora/dbread.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/query_catalog.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

namespace {

using namespace velmora::bench;

// VELMORA_DML_ROWS sets another number of rows (a quicker run).
const int kRows = [] {
  const char *v = std::getenv("VELMORA_DML_ROWS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 100000;
}();
constexpr int kEvery = 10; // every tenth row is updated
constexpr double kFloorGoal = 1.5;
constexpr double kSqliteGoal = 4.0;

// The file layer reaches the open's SQL information through a weak
// reference, which alone does not bring it into the program.
[[maybe_unused]] int (*const volatile g_sqlinfo)(fdesc *, int, int *, sqlfinfo **) = DBopen_sqlinfo;

double g_floor_ns = 0;
double g_sqlite_ns = 0;

std::string key_of(int i) {
  return "K" + std::to_string(i);
}
std::string b_of(int i) {
  return i % kEvery == 0 ? "x" : "y";
}

// An SQL table of the account: key KEYCOL, A (INT, field 1), B (VARCHAR 3,
// field 2), its definition stored with the file; a hashed file sized for
// the rows.
bool make_sql_table(SqlBenchAccount &acct, const std::string &file) {
  acct.table(file, kRows, {{"A", 1, "10R"}, {"B", 2, "3L"}});
  SICA *rec = DBcreate_sica(DBget_auth_id(), "S1", file.c_str());
  if (SICA_RC(rec) != 1) return false;
  for (const sicacol &c : {velmora::test::column("KEYCOL", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, "", "10L"),
                           velmora::test::column("A", 0, SQLT_INT, 0, "", "10R"),
                           velmora::test::column("B", 0, SQLT_VARCHAR, 3, "", "3L")}) {
    SICA *next = DBadd_sica_column(rec, const_cast<sicacol *>(&c));
    if (SICA_RC(next) != 1) return false;
    KQfree(rec);
    rec = next;
  }
  const std::string path = acct.path(file);
  std::filesystem::remove(path);
  const auto size = static_cast<std::int32_t>(velmora::load_le32(rec + 120));
  if (do_mkdb(path.c_str(), 18, kRows / 8 + 1, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3) != 0) return false;
  fdesc fd{};
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, p, &status, DBO_SQL_ANYWAY) != 1) return false;
  // The encoding takes a sealed copy of the record.
  auto *copy = static_cast<SICA *>(KQmalloc(static_cast<std::size_t>(size)));
  std::memcpy(copy, rec, static_cast<std::size_t>(size));
  velmora::store_le32(copy + 116, static_cast<std::uint32_t>(DBcsumSICA(copy, size)));
  unsigned char *stored = DBencodeSICA(copy, size);
  const bool ok = SICA_RC(stored) == 1 && DBupdateSICA(&fd, stored, size, 0) == 0;
  if (SICA_RC(stored) == 1) KQfree(stored);
  KQfree(rec);
  DBclose(&fd);
  return ok;
}

SqlBenchAccount &account() {
  static auto *a = [] {
    auto *acct = new SqlBenchAccount;
    if (!acct->engine_ok()) return acct;
    for (const char *file : {"TSQL", "TFLOOR"})
      if (!make_sql_table(*acct, file)) std::fprintf(stderr, "table %s not made\n", file);
    if (!acct->open()) std::fprintf(stderr, "the account did not open\n");
    return acct;
  }();
  return *a;
}

void BM_Floor(benchmark::State &state) {
  fdesc fd{};
  if (DBopenfile(&fd, 0, "", 6, "TFLOOR") != 0) return state.SkipWithError("TFLOOR did not open");
  LoopClock clock;
  for (auto _ : state) {
    if (TXbegin(TXM_USER, 2) != 0) return state.SkipWithError("TXbegin failed");
    for (int i = 0; i < kRows; ++i) {
      const std::string k = key_of(i), rec = std::to_string(i) + kFieldMark + b_of(i);
      if (TXwrite(&fd, counted(k), counted(rec)) != 1) return state.SkipWithError("TXwrite failed");
    }
    for (int i = 0; i < kRows; i += kEvery) {
      const std::string k = key_of(i);
      int status = 0;
      STR old = DBread(&fd, counted(k), &status);
      std::string rec(reinterpret_cast<char *>(old.data), static_cast<size_t>(old.length));
      KQfree(old.data);
      rec.replace(rec.size() - 1, 1, "z");
      if (TXwrite(&fd, counted(k), counted(rec)) != 1) return state.SkipWithError("TXwrite failed");
    }
    if (TXcommit(TX_active) != 0) return state.SkipWithError("TXcommit failed");
  }
  g_floor_ns = clock.ns_per_op(state);
  DBclose(&fd);
  state.SetLabel("TXwrite floor");
}

void BM_Sqlite(benchmark::State &state) {
  const std::string path = account().path("sqlite.db");
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite3_open failed");
  sqlite3_exec(db, "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
  LoopClock clock;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string k = key_of(i), b = b_of(i);
      sqlite3_bind_text(ins, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 2, i);
      sqlite3_bind_text(ins, 3, b.c_str(), 1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) return state.SkipWithError("sqlite INSERT failed");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "UPDATE t SET b = 'z' WHERE b = 'x'", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  g_sqlite_ns = clock.ns_per_op(state);
  sqlite3_close(db);
  state.SetLabel("SQLite");
}

void BM_Sql(benchmark::State &state) {
  int32_t updated = 0;
  LoopClock clock;
  for (auto _ : state) {
    if (TXbegin(TXM_USER, 2) != 0) return state.SkipWithError("TXbegin failed");
    {
      SqlCursor ins;
      std::string text = "INSERT INTO TSQL (@ID, A, B) VALUES (?, ?, ?);";
      int32_t kind = 0;
      if (StmtPrepare(&ins.s, counted(text), STR{0, nullptr}, 0, &kind) != 0)
        return state.SkipWithError("INSERT not prepared");
      for (int i = 0; i < kRows; ++i) {
        const std::string k = key_of(i), a = std::to_string(i), b = b_of(i);
        StmtBind(&ins.s, 1, counted(k));
        StmtBind(&ins.s, 2, counted(a));
        StmtBind(&ins.s, 3, counted(b));
        if (StmtExecute(&ins.s) != 0) return state.SkipWithError("INSERT failed");
      }
    }
    {
      SqlCursor upd;
      std::string text = "UPDATE TSQL SET B = 'z' WHERE B = 'x';";
      int32_t kind = 0;
      if (StmtPrepare(&upd.s, counted(text), STR{0, nullptr}, 0, &kind) != 0 || StmtExecute(&upd.s) != 0)
        return state.SkipWithError("UPDATE failed");
      updated = upd.s.rows_processed;
    }
    if (TXcommit(TX_active) != 0) return state.SkipWithError("TXcommit failed");
  }
  const double ns = clock.ns_per_op(state);
  state.counters["updated"] = updated;
  if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
  if (g_sqlite_ns > 0) state.counters["x_sqlite"] = ns / g_sqlite_ns;
  state.SetLabel("SQL INSERT and UPDATE");
}

BENCHMARK(BM_Floor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sql)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (!account().engine_ok()) return 1;
  return run_with_ratio_lines(argc, argv, [](const Run &r) -> std::string {
    const double *f = counter(r, "x_floor");
    const double *s = counter(r, "x_sqlite");
    if (f == nullptr || s == nullptr) return "";
    char line[200];
    std::snprintf(line, sizeof line, "x%.2f of the floor (goal %.1f, %.2f of it); x%.2f of SQLite (goal %.0f, %.2f of it)",
                  *f, kFloorGoal, *f / kFloorGoal, *s, kSqliteGoal, *s / kSqliteGoal);
    return line;
  });
}
