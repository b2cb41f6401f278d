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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "hashed_bench_file.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "sql_bench_account.h"
#include "sql_server_host.h"
#include "temp_dir.h"
#include "velmora/qci.h"

namespace {

constexpr int kDefaultRows = 20000;
constexpr int kLocalRuns = 5;
constexpr double kGoal = 2.0; // times the in-process statement
constexpr const char *kOurs = "SELECT NAME, AMT FROM T;";

int rows_wanted() {
  return velmora::bench::records_from_env("VELMORA_QCI_FETCH_BENCH_ROWS", kDefaultRows);
}

// The table T's rows: @ID "R0000042", NAME, AMT.
template <class Writer> void fill(Writer &t, int rows) {
  const std::string &fm = velmora::bench::kFieldMark;
  for (int i = 0; i < rows; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "R%07d", i);
    t.add(k, "Row " + std::to_string(i) + fm + std::to_string((i * 13) % 1000));
  }
}

// The in-process time of one run of the SELECT (best of a few), measured
// in a child with an engine of its own: nanoseconds, or -1.
double local_ns(int rows) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double best = -1;
    {
      velmora::bench::SqlBenchAccount account;
      if (account.engine_ok()) {
        auto t = account.table("T", rows, {{"NAME", 1, "20T"}, {"AMT", 2, "4R"}});
        fill(t, rows);
        t.write();
        if (account.open()) {
          for (int run = 0; run < kLocalRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const velmora::bench::FetchResult got = velmora::bench::run_statement(kOurs);
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            if (got.failed != 0 || got.rows != rows) break;
            if (best < 0 || ns < best) best = ns;
          }
        }
      }
    }
    const ssize_t n = ::write(fds[1], &best, sizeof best);
    ::_exit(n == sizeof best ? 0 : 1);
  }
  ::close(fds[1]);
  double ns = -1;
  if (::read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return ns;
}

struct Env {
  int rows = rows_wanted();
  double local = local_ns(rows);
  velmora::test::SqlServerHost server{"T\tF\tT\tD_T\n"};
  velmora::test::TempDir cwd{"velmora-qci-bench"};
  QCI_HENV env = nullptr;
  QCI_HDBC dbc = nullptr;
  bool ok = false;
  Env() {
    if (!server.ok()) return;
    // The same table in the served account.
    const std::string acct = server.account_path(), fm = velmora::bench::kFieldMark;
    {
      velmora::test::RecordFileWriter dict(acct + "/D_T", velmora::test::HashedFileSpec{});
      dict.add("@ID", "D" + fm + "0" + fm + fm + "Key" + fm + "10L" + fm + "S");
      dict.add("NAME", "D" + fm + "1" + fm + fm + "NAME" + fm + "20T" + fm + "S");
      dict.add("AMT", "D" + fm + "2" + fm + fm + "AMT" + fm + "4R" + fm + "S");
      dict.write();
      velmora::test::RecordFileWriter t(acct + "/T", velmora::bench::query_file_spec(rows, 3));
      fill(t, rows);
      t.write();
    }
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
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = ns > 0 ? static_cast<double>(rows) * 1e9 / ns : 0;
  if (e.local > 0) {
    state.counters["local_rows_per_s"] = static_cast<double>(e.rows) * 1e9 / e.local;
    state.counters["x_local"] = ns / e.local;
  }
  if (rows != e.rows) state.SkipWithError("not every row came back");
}

} // namespace

BENCHMARK(BM_QciFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "x_local");
    if (x == nullptr) return "";
    char line[200];
    std::snprintf(line, sizeof line,
                  "x%.2f of the statement in process (the floor; goal %.0f), %.2f of the goal", *x, kGoal,
                  *x / kGoal);
    return line;
  });
}
