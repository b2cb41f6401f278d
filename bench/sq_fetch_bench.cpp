// Rows of a SELECT fetched through the server calls: the remote stubs
// (Open, Associate, Exec, then Fetch calls until the server says no more,
// Close) against the SQL server host kqsqld over loopback, beside the same
// calls made in process to the local server calls (LS_SQOpen ...
// LS_SQFetch) over a table of the same rows, in the same run. x_local is
// the stubs' time over the local calls' (the floor; goal 1.5); a line after
// the stubs' row says it beside the goal.
//
// The in-process figure is measured first in a child process with an
// engine of its own; the server host then runs on an installation of its
// own. 100,000 rows by default; VELMORA_SQ_FETCH_BENCH_ROWS sets another
// count.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hashed_bench_file.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "sql_bench_account.h"
#include "sql_server_host.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"

namespace {

constexpr int kDefaultRows = 100000;
constexpr int kLocalRuns = 5;
constexpr double kGoal = 1.5; // times the local server calls in process
constexpr const char *kOurs = "SELECT NAME, AMT FROM T;";
constexpr int kClientRevision = 12;
constexpr int32_t kIsolation = 1;
// The index block's "more rows" word.
constexpr int kMoreWord = 2;

int rows_wanted() {
  return velmora::bench::records_from_env("VELMORA_SQ_FETCH_BENCH_ROWS", kDefaultRows);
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

// The server calls of one run, in process or through the stubs: the rows
// fetched, or -1 when a call failed.
struct Calls {
  int (*open)(int, int16_t, const char *, int16_t *, int32_t *);
  int (*associate)(int, int16_t, const char *, int16_t *, int32_t *, int32_t *);
  int (*exec)(int, int16_t, int32_t, int32_t *, int32_t *, int32_t *);
  int (*fetch)(int, int16_t, int32_t, uint16_t, SqBlock *, SqBlock *, int16_t *, int32_t *, int32_t *);
  int (*close)(int, int16_t, int32_t *);
};

int64_t run_select(const Calls &calls, int connection, int16_t session) {
  int16_t cursor = 0, nparams = 0;
  int32_t error = 0, kind = 0, rows = 0, level = 0;
  if (calls.open(connection, session, nullptr, &cursor, &error) != 0 || error != 0) return -1;
  int64_t fetched = -1;
  if (calls.associate(connection, cursor, kOurs, &nparams, &error, &kind) == 0 && error == 0 &&
      calls.exec(connection, cursor, kIsolation, &rows, &level, &error) == 0 &&
      (error == 0 || (error >= 930991 && error <= 930993))) {
    fetched = 0;
    for (;;) {
      SqBlock index{}, data{};
      int16_t got = 0;
      if (calls.fetch(connection, cursor, 0, 0, &index, &data, &got, &level, &error) != 0 || error != 0) {
        fetched = -1;
        break;
      }
      fetched += got;
      benchmark::DoNotOptimize(data.data);
      if (reinterpret_cast<const int32_t *>(index.data)[kMoreWord] == 0) break;
    }
  }
  calls.close(connection, cursor, &error);
  return fetched;
}

constexpr Calls kLocal{LS_SQOpen, LS_SQAssociate, LS_SQExec, LS_SQFetch, LS_SQClose};
constexpr Calls kStubs{SQOpen, SQAssociate, SQExec, SQFetch, SQClose};

// The in-process time of one run (best of a few), measured in a child with
// an engine of its own: nanoseconds, or -1.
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
          int16_t session = 0;
          int32_t flags = 0, error = 0, pid_out = 0, version = 0, fixed = 0, level = 0;
          LS_SQLogon(0, "", "", "", &session, &flags, &error, &pid_out, &version, &fixed, &level, kClientRevision);
          for (int run = 0; run < kLocalRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const int64_t got = run_select(kLocal, 0, session);
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            if (got != rows) break;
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
  int connection = 0;
  int16_t session = 0;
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
    kqrpc_init();
    kqrpc_set_encryption_state(0);
    int status = -1;
    kqrpc_wait wait{30, 0};
    connection = kqrpc_connect(server.host().c_str(), "sqlserver", &wait, &status);
    if (connection == 0) return;
    SQsetStatementWait(300, 0);
    int32_t flags = 0, error = -1, pid = 0, version = 0, fixed = 0, level = 0;
    ok = SQLogon(connection, server.user().c_str(), velmora::test::SqlServerHost::password(),
                 velmora::test::SqlServerHost::kAccount, &session, &flags, &error, &pid, &version, &fixed, &level,
                 kClientRevision, nullptr) == 0 &&
         error == 0;
  }
  ~Env() {
    if (connection != 0) {
      int32_t error = 0;
      SQLogoff(connection, session, &error);
      kqrpc_close(connection);
    }
  }
};

Env &env() {
  static Env e;
  return e;
}

// Through the stubs: the same calls, each a request to the server host.
void BM_StubFetch(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) return state.SkipWithError("the server host or the logon is not up");
  int64_t rows = 0;
  velmora::bench::LoopClock clock;
  for (auto _ : state) {
    rows = run_select(kStubs, e.connection, e.session);
    if (rows < 0) return state.SkipWithError("a server call failed");
  }
  const double ns = clock.ns_per_op(state);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = ns > 0 ? static_cast<double>(rows) * 1e9 / ns : 0;
  if (e.local > 0) {
    state.counters["local_rows_per_s"] = static_cast<double>(e.rows) * 1e9 / e.local;
    state.counters["x_local"] = ns / e.local;
  }
  if (rows != e.rows) state.SkipWithError("not every row came back");
}

} // namespace

BENCHMARK(BM_StubFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "x_local");
    if (x == nullptr) return "";
    char line[200];
    std::snprintf(line, sizeof line,
                  "x%.2f of the local server calls in process (the floor; goal %.1f), %.2f of the goal", *x,
                  kGoal, *x / kGoal);
    return line;
  });
}
