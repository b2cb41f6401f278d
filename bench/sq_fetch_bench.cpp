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

#include "served_fetch.h"
#include "sql_server_host.h"
#include "velmora/kqrpc.h"
#include "velmora/sq_calls.h"

namespace {

constexpr int kDefaultRows = 100000;
constexpr int kLocalRuns = 5;
constexpr double kGoal = 1.5; // times the local server calls in process
constexpr const char *kOurs = velmora::bench::kServedFetchSelect;
constexpr int kClientRevision = 12;
constexpr int32_t kIsolation = 1;
// The index block's "more rows" word.
constexpr int kMoreWord = 2;

int rows_wanted() {
  return velmora::bench::records_from_env("VELMORA_SQ_FETCH_BENCH_ROWS", kDefaultRows);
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

struct Env {
  int rows = rows_wanted();
  double local = velmora::bench::in_process_best_ns(rows, kLocalRuns, [] {
    int16_t session = 0;
    int32_t flags = 0, error = 0, pid = 0, version = 0, fixed = 0, level = 0;
    LS_SQLogon(0, "", "", "", &session, &flags, &error, &pid, &version, &fixed, &level, kClientRevision);
    return [session] { return run_select(kLocal, 0, session); };
  });
  velmora::test::SqlServerHost server{"T\tF\tT\tD_T\n"};
  int connection = 0;
  int16_t session = 0;
  bool ok = false;
  Env() {
    if (!server.ok()) return;
    velmora::bench::write_served_fetch_table(server.account_path(), rows);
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
  velmora::bench::served_fetch_counters(state, rows, ns, e.rows, e.local);
}

} // namespace

BENCHMARK(BM_StubFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  return velmora::bench::run_with_x_local_line(argc, argv, "the local server calls in process", kGoal);
}
