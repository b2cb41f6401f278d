// An SQL table made by CREATE TABLE (through the statement layer, which
// runs the DDL processor) beside SQLite through its library in the same
// process, on a file database with synchronous off (the engine's commit
// does not sync its files either without a transaction log). On both sides
// each statement is prepared once with a marker and executed many times:
//   - Insert/n: n INSERTs of (key, text, number) in one transaction, into a
//     new table, at the full count and at a tenth of it (the full run's
//     time per row is compared with the tenth's: x_tenth, goal 1.3);
//   - Point: SELECT by the key, for keys picked at random;
//   - Indexed: after CREATE INDEX on the number, SELECT by the number;
//   - OrderBy: every row ORDER BY the text, fetched to a null sink.
// Each of our runs prints x_sqlite, its time over SQLite's measured just
// before it (goals: insert 2, look-ups 3, ORDER BY 3).
// VELMORA_SQL_TABLE_BENCH_ROWS sets the full count (100,000 by default);
// VELMORA_SQL_TABLE_BENCH_LOOKUPS the look-ups of a run (20,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sql_bench_account.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

namespace {

using namespace velmora::bench;

int env_count(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const int kRows = env_count("VELMORA_SQL_TABLE_BENCH_ROWS", 100000);
const int kLookups = env_count("VELMORA_SQL_TABLE_BENCH_LOOKUPS", 20000);
constexpr int kTenth = 10;
constexpr int kGroups = 1000; // distinct values of the indexed number
constexpr double kInsertGoal = 2, kScaleGoal = 1.3, kLookupGoal = 3, kOrderGoal = 3;

// The file layer reaches the open's SQL information through a weak
// reference, which alone does not bring it into the program.
[[maybe_unused]] int (*const volatile g_sqlinfo)(fdesc *, int, int *, sqlfinfo **) = DBopen_sqlinfo;

std::string text_of(int i) {
  // Spread over the alphabet so that ORDER BY moves every row.
  return "name " + std::to_string((i * 7919) % 100003) + " of row";
}

// The SQLite side: one file database per run of the program.
struct Lite {
  sqlite3 *db = nullptr;
  explicit Lite(const std::string &path) {
    std::filesystem::remove(path);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) db = nullptr;
    if (db != nullptr) sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const char *sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

struct Env {
  SqlBenchAccount acct;
  std::unique_ptr<Lite> lite;
  bool ok = false;
  std::vector<int> probe_keys;
  Env() {
    if (!acct.engine_ok() || !acct.open()) return;
    const std::string bin = std::string(getkqhome(1)) + "/bin/";
    std::error_code ec;
    for (const char *tool : {"sdml", "cdict"})
      std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/" + tool, bin + tool, ec);
    lite = std::make_unique<Lite>(acct.path("lite.db"));
    std::mt19937 gen(7);
    for (int i = 0; i < kLookups; ++i)
      probe_keys.push_back(static_cast<int>(gen() % static_cast<unsigned>(kRows)));
    ok = lite->db != nullptr && ddl("CREATE SCHEMA BENCH");
  }
  // A DDL statement through the statement layer.
  bool ddl(const std::string &text) {
    SqlCursor c;
    std::string buf = text;
    int32_t kind = 0;
    const int r = StmtPrepare(&c.s, counted(buf), STR{0, nullptr}, 0, &kind);
    if (r != 0) std::fprintf(stderr, "%s: %d\n", text.c_str(), r);
    return r == 0;
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

double g_sqlite_ns = 0;
double g_tenth_ns_per_row = 0;

// The statement executed for each value, its rows fetched and counted.
struct Prepared {
  SqlCursor c;
  bool ok = false;
  explicit Prepared(const std::string &text) {
    std::string buf = text;
    int32_t kind = 0;
    ok = StmtPrepare(&c.s, counted(buf), STR{0, nullptr}, 0, &kind) == 0;
  }
  // Binds the values and runs it: the rows it gave, or -1.
  int64_t run(const std::vector<std::string> &values) {
    for (size_t i = 0; i < values.size(); ++i)
      StmtBind(&c.s, static_cast<int32_t>(i + 1), counted(values[i]));
    if (StmtExecute(&c.s) != 0) return -1;
    int64_t rows = 0;
    for (int r; (r = StmtFetch(&c.s)) == 0 || r == -8;)
      if (r == 0) {
        ++rows;
        benchmark::DoNotOptimize(c.s.row.data);
      }
    StmtCloseCursor(&c.s, 1);
    return rows;
  }
};

// SQLite's prepared statement, stepped to the end for each value.
struct LitePrepared {
  sqlite3_stmt *s = nullptr;
  LitePrepared(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~LitePrepared() { sqlite3_finalize(s); }
  // A value of digits is bound as the integer it is (the INTEGER columns'
  // own form), any other as text.
  int64_t run(const std::vector<std::string> &values) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string &v = values[i];
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
        sqlite3_bind_int64(s, static_cast<int>(i + 1), std::stoll(v));
      else
        sqlite3_bind_text(s, static_cast<int>(i + 1), v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int64_t rows = 0, bytes = 0;
    int r;
    while ((r = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(s); ++c)
        bytes += sqlite3_column_bytes(s, c);
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(bytes);
    return r == SQLITE_DONE ? rows : -1;
  }
};

std::string table_name(int rows) {
  return "T" + std::to_string(rows);
}

// INSERTs of rows into a new table, in one transaction.
void BM_SqliteInsert(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the account was not made");
  const int rows = static_cast<int>(state.range(0));
  const std::string t = table_name(rows);
  e.lite->exec(("CREATE TABLE " + t + " (k INTEGER PRIMARY KEY, v VARCHAR(20), w INTEGER)").c_str());
  LoopClock clock;
  for (auto _ : state) {
    e.lite->exec("BEGIN");
    LitePrepared ins(e.lite->db, ("INSERT INTO " + t + " (k, v, w) VALUES (?, ?, ?)").c_str());
    for (int i = 0; i < rows; ++i)
      if (ins.run({std::to_string(i), text_of(i), std::to_string(i % kGroups)}) < 0)
        return state.SkipWithError("sqlite INSERT failed");
    e.lite->exec("COMMIT");
  }
  g_sqlite_ns = clock.ns_per_op(state);
  state.SetLabel("SQLite");
}

void BM_Insert(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the account was not made");
  const int rows = static_cast<int>(state.range(0));
  const std::string t = table_name(rows);
  if (!e.ddl("CREATE TABLE " + t + " (K INT PRIMARY KEY, V VARCHAR(20), W INT)"))
    return state.SkipWithError("CREATE TABLE failed");
  LoopClock clock;
  for (auto _ : state) {
    if (TXbegin(TXM_USER, 2) != 0) return state.SkipWithError("TXbegin failed");
    {
      Prepared ins("INSERT INTO " + t + " (K, V, W) VALUES (?, ?, ?);");
      if (!ins.ok) return state.SkipWithError("INSERT not prepared");
      for (int i = 0; i < rows; ++i)
        if (ins.run({std::to_string(i), text_of(i), std::to_string(i % kGroups)}) < 0)
          return state.SkipWithError("INSERT failed");
    }
    if (TXcommit(TX_active) != 0) return state.SkipWithError("TXcommit failed");
  }
  const double ns = clock.ns_per_op(state);
  state.counters["x_sqlite"] = ns / g_sqlite_ns;
  const double per_row = ns / rows;
  if (rows == kRows / kTenth) g_tenth_ns_per_row = per_row;
  else if (g_tenth_ns_per_row > 0) state.counters["x_tenth"] = per_row / g_tenth_ns_per_row;
  state.counters["ns_per_row"] = per_row;
  state.SetLabel("SQL INSERT");
}

// Look-ups of the full table by a marker's value: by the key, or by the
// number after CREATE INDEX.
void lookups(benchmark::State &state, bool sqlite, bool indexed) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the account was not made");
  const std::string t = table_name(kRows);
  if (indexed && state.thread_index() == 0) {
    if (sqlite)
      e.lite->exec(("CREATE INDEX " + t + "_w ON " + t + " (w)").c_str());
    else if (!e.ddl("CREATE INDEX BYW ON " + t + " (W)"))
      return state.SkipWithError("CREATE INDEX failed");
  }
  const std::string where = indexed ? "W" : "K";
  const std::string ours = "SELECT K, V, W FROM " + t + " WHERE " + where + " = ?;";
  const std::string theirs = "SELECT k, v, w FROM " + t + " WHERE " + (indexed ? "w" : "k") + " = ?";
  Prepared mine(ours);
  LitePrepared lite(e.lite->db, theirs.c_str());
  if (!sqlite && !mine.ok) return state.SkipWithError("SELECT not prepared");
  int64_t rows = 0;
  LoopClock clock;
  for (auto _ : state) {
    rows = 0;
    for (int k : e.probe_keys) {
      const std::string v = std::to_string(indexed ? k % kGroups : k);
      const int64_t n = sqlite ? lite.run({v}) : mine.run({v});
      if (n < 0) return state.SkipWithError("SELECT failed");
      rows += n;
    }
  }
  const double ns = clock.ns_per_op(state);
  state.counters["rows"] = static_cast<double>(rows);
  if (sqlite) {
    g_sqlite_ns = ns;
  } else {
    state.counters["x_sqlite"] = ns / g_sqlite_ns;
  }
  state.SetLabel(sqlite ? "SQLite" : indexed ? "SQL indexed look-ups" : "SQL point look-ups");
}

void BM_SqlitePoint(benchmark::State &state) { lookups(state, true, false); }
void BM_Point(benchmark::State &state) { lookups(state, false, false); }
void BM_SqliteIndexed(benchmark::State &state) { lookups(state, true, true); }
void BM_Indexed(benchmark::State &state) { lookups(state, false, true); }

void order_by(benchmark::State &state, bool sqlite) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the account was not made");
  const std::string t = table_name(kRows);
  Prepared mine("SELECT K, V, W FROM " + t + " ORDER BY V;");
  LitePrepared lite(e.lite->db, ("SELECT k, v, w FROM " + t + " ORDER BY v").c_str());
  int64_t rows = 0;
  LoopClock clock;
  for (auto _ : state) {
    rows = sqlite ? lite.run({}) : mine.run({});
    if (rows != kRows) return state.SkipWithError("ORDER BY did not give every row");
  }
  const double ns = clock.ns_per_op(state);
  state.counters["rows"] = static_cast<double>(rows);
  if (sqlite)
    g_sqlite_ns = ns;
  else
    state.counters["x_sqlite"] = ns / g_sqlite_ns;
  state.SetLabel(sqlite ? "SQLite" : "SQL ORDER BY");
}

void BM_SqliteOrderBy(benchmark::State &state) { order_by(state, true); }
void BM_OrderBy(benchmark::State &state) { order_by(state, false); }

double goal_of(const std::string &name) {
  if (name.rfind("BM_Insert", 0) == 0) return kInsertGoal;
  if (name.rfind("BM_OrderBy", 0) == 0) return kOrderGoal;
  return kLookupGoal;
}

} // namespace

int main(int argc, char **argv) {
  for (int rows : {kRows / kTenth, kRows}) {
    benchmark::RegisterBenchmark("BM_SqliteInsert", BM_SqliteInsert)->Arg(rows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Insert", BM_Insert)->Arg(rows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (auto [name, fn] : std::vector<std::pair<const char *, void (*)(benchmark::State &)>>{
           {"BM_SqlitePoint", BM_SqlitePoint},
           {"BM_Point", BM_Point},
           {"BM_SqliteIndexed", BM_SqliteIndexed},
           {"BM_Indexed", BM_Indexed},
           {"BM_SqliteOrderBy", BM_SqliteOrderBy},
           {"BM_OrderBy", BM_OrderBy}})
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (!env().ok) return 1;
  return run_with_ratio_lines(argc, argv, [](const Run &r) -> std::string {
    const double *x = counter(r, "x_sqlite");
    if (x == nullptr) return "";
    const std::string name = r.benchmark_name();
    const double goal = goal_of(name);
    char line[240];
    int n = std::snprintf(line, sizeof line, "x%.2f of SQLite (goal %.1f, %.2f of it)", *x, goal, *x / goal);
    if (const double *t = counter(r, "x_tenth"))
      std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                    "; time per row x%.2f of the run at a tenth of the rows (goal %.1f, %.2f of it)", *t,
                    kScaleGoal, *t / kScaleGoal);
    return line;
  });
}
