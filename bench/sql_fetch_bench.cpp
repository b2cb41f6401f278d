// SQL queries through the statement layer as a client runs them: each
// statement prepared (StmtPrepare), executed (StmtExecute) and fetched row
// by row (StmtFetch) to the end, beside SQLite's prepare and step of the
// same statement over the same rows in the same run:
//   all rows     SELECT NAME, AMT FROM T
//   1% of rows   SELECT NAME, AMT FROM T WHERE X = 7 (no index)
//   grouped      SELECT GRP, COUNT(*), SUM(AMT) FROM T GROUP BY GRP
// x_sqlite is the statement layer's time over SQLite's (goal 2); a line
// after each row says it beside the goal.
//
// 100,000 rows by default, a short run; VELMORA_SQL_FETCH_BENCH_ROWS sets
// another count (1000000 for the figure the goal is stated for).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "hashed_bench_file.h"
#include "ratio_lines.h"
#include "sql_bench_account.h"
#include "temp_dir.h"

namespace {

constexpr int kDefaultRows = 100000;
constexpr int kGroups = 50;     // distinct GRP values
constexpr int kXValues = 100;   // X = 7 selects 1% of the rows
constexpr double kGoal = 2.0;   // times SQLite
constexpr int kRecordBytes = 21; // "Row 123456", "G07", X and AMT with their marks

struct Query {
  const char *name;
  const char *ours;
  const char *sqlite;
};
const Query kQueries[] = {
    {"all_rows", "SELECT NAME, AMT FROM T;", "SELECT name, amt FROM t"},
    {"one_percent", "SELECT NAME, AMT FROM T WHERE X = 7;", "SELECT name, amt FROM t WHERE x = 7"},
    {"group_by", "SELECT GRP, COUNT(*), SUM(AMT) FROM T GROUP BY GRP;",
     "SELECT grp, COUNT(*), SUM(amt) FROM t GROUP BY grp"},
};

struct Env {
  velmora::bench::SqlBenchAccount account;
  velmora::test::TempDir dir{"velmora-sqlfetch"};
  sqlite3 *db = nullptr;
  int rows = velmora::bench::records_from_env("VELMORA_SQL_FETCH_BENCH_ROWS", kDefaultRows);
  bool ok = false;
  Env() {
    if (!account.engine_ok()) return;
    // T: @ID "R0000042", NAME, GRP "G07", X 0-99, AMT 0-999: records of
    // about 21 bytes, the file sized for them.
    velmora::test::RecordFileWriter t = account.table(
        "T", rows, {{"NAME", 1, "20T"}, {"GRP", 2, "3L"}, {"X", 3, "3R"}, {"AMT", 4, "4R"}}, kRecordBytes);
    if (sqlite3_open((dir.str() + "/t.db").c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db,
                 "PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT PRIMARY KEY, name TEXT, grp TEXT, x INTEGER, "
                 "amt INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < rows; ++i) {
      char k[16], grp[8];
      std::snprintf(k, sizeof k, "R%07d", i);
      std::snprintf(grp, sizeof grp, "G%02d", i % kGroups);
      const std::string name = "Row " + std::to_string(i);
      const int x = (i / 7) % kXValues, amt = (i * 13) % 1000;
      const std::string &fm = velmora::bench::kFieldMark;
      t.add(k, name + fm + grp + fm + std::to_string(x) + fm + std::to_string(amt));
      sqlite3_bind_text(ins, 1, k, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, grp, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 4, x);
      sqlite3_bind_int(ins, 5, amt);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t.write();
    ok = account.open();
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

using Runs = velmora::bench::QueryRatioRuns<kQueries, env>;

} // namespace

int main(int argc, char **argv) {
  return Runs::run(argc, argv, kGoal);
}
