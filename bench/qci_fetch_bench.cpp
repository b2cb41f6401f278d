// Rows fetched through the client call interface from the SQL server host
// kqsqld over loopback (SQLExecDirect, two bound columns, SQLFetch to the
// end) beside the same SELECT through the statement layer in process
// (StmtPrepare, StmtExecute, StmtFetch) over a table of the same rows, in
// the same run. x_local is the client's time over the in-process one (goal
// 2); a line after the client's row says it beside the goal.
//
// The in-process figure is measured first in a child process with an
// engine of its own; the server host then runs on an installation of its
// own. 20,000 rows by default; VELMORA_QCI_FETCH_BENCH_ROWS sets another
// count.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>

#include "served_fetch.h"
#include "sql_server_host.h"
#include "temp_dir.h"
#include "velmora/qci.h"

namespace {

constexpr int kDefaultRows = 20000;
constexpr int kLocalRuns = 5;
constexpr double kGoal = 2.0; // times the in-process statement
constexpr const char *kOurs = velmora::bench::kServedFetchSelect;

int rows_wanted() {
  return velmora::bench::records_from_env("VELMORA_QCI_FETCH_BENCH_ROWS", kDefaultRows);
}

struct Env {
  int rows = rows_wanted();
  double local = velmora::bench::in_process_best_ns(rows, kLocalRuns, [] {
    return [] {
      const velmora::bench::FetchResult got = velmora::bench::run_statement(kOurs);
      return got.failed != 0 ? int64_t{-1} : static_cast<int64_t>(got.rows);
    };
  });
  velmora::test::SqlServerHost server{"T\tF\tT\tD_T\n"};
  velmora::test::TempDir cwd{"velmora-qci-bench"};
  QCI_HENV env = nullptr;
  QCI_HDBC dbc = nullptr;
  bool ok = false;
  Env() {
    if (!server.ok()) return;
    velmora::bench::write_served_fetch_table(server.account_path(), rows);
    cwd.write("kqodbc.config",
              "[ODBC DATA SOURCES]\n<bench>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 127.0.0.1:" +
                  std::to_string(server.port()) + "\n");
    std::filesystem::current_path(cwd.path());
    const std::string user = server.user();
    if (SQLAllocEnv(&env) != 0 || SQLAllocConnect(env, &dbc) != 0) return;
    SQLSetConnectOption(dbc, 996, reinterpret_cast<uintptr_t>(user.c_str()));
    SQLSetConnectOption(dbc, 995, reinterpret_cast<uintptr_t>(velmora::test::SqlServerHost::password()));
    ok = SQLConnect(dbc, reinterpret_cast<const unsigned char *>("bench"), 5,
                    reinterpret_cast<const unsigned char *>(velmora::test::SqlServerHost::kAccount), 4,
                    nullptr, 0) == 0;
  }
  ~Env() {
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeConnect(dbc);
    }
    if (env) SQLFreeEnv(env);
  }
};

Env &env() {
  static Env e;
  return e;
}

// Through qci: execute directly, bind both columns, fetch to the end.
void BM_QciFetch(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the server host or the connection is not up");
  QCI_HSTMT s = nullptr;
  if (SQLAllocStmt(e.dbc, &s) != 0) return state.SkipWithError("no statement");
  char name[32];
  int32_t amt = 0;
  QCI_LEN name_length = 0, amt_length = 0;
  int64_t rows = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    rows = 0;
    if (SQLExecDirect(s, reinterpret_cast<const unsigned char *>(kOurs), 24) != 0) {
      SQLFreeStmt(s, QCI_DROP);
      return state.SkipWithError("the SELECT failed");
    }
    SQLBindCol(s, 1, QCI_C_CHAR, name, sizeof name, &name_length);
    SQLBindCol(s, 2, QCI_C_LONG, &amt, sizeof amt, &amt_length);
    while (SQLFetch(s) == 0)
      ++rows;
    SQLFreeStmt(s, QCI_CLOSE);
  }
  const double ns = clock.ns_per_op(state);
  SQLFreeStmt(s, QCI_DROP);
  velmora::bench::served_fetch_counters(state, rows, ns, e.rows, e.local);
}

} // namespace

BENCHMARK(BM_QciFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_x_local_line(argc, argv, "the statement in process", kGoal);
}
