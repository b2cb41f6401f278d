// What the two served-fetch benchmarks share: the table T they read (the
// same rows in process and in the served account), the in-process figure
// measured in a child with an engine of its own, the per-run counters and
// the ratio line printed after each run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "hashed_bench_file.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "sql_bench_account.h"

namespace velmora::bench {

constexpr const char *kServedFetchSelect = "SELECT NAME, AMT FROM T;";

// The table T's rows: @ID "R0000042", NAME, AMT.
template <class Writer> void fill_served_fetch_table(Writer &t, int rows) {
  for (int i = 0; i < rows; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "R%07d", i);
    t.add(k, "Row " + std::to_string(i) + kFieldMark + std::to_string((i * 13) % 1000));
  }
}

// T and its dictionary D_T written into a served account's folder.
inline void write_served_fetch_table(const std::string &account, int rows) {
  const std::string &fm = kFieldMark;
  velmora::test::RecordFileWriter dict(account + "/D_T", velmora::test::HashedFileSpec{});
  dict.add("@ID", "D" + fm + "0" + fm + fm + "Key" + fm + "10L" + fm + "S");
  dict.add("NAME", "D" + fm + "1" + fm + fm + "NAME" + fm + "20T" + fm + "S");
  dict.add("AMT", "D" + fm + "2" + fm + fm + "AMT" + fm + "4R" + fm + "S");
  dict.write();
  velmora::test::RecordFileWriter t(account + "/T", query_file_spec(rows, 3));
  fill_served_fetch_table(t, rows);
  t.write();
}

// The best in-process time of `runs` runs over T of `rows` rows, measured
// in a child with an engine of its own: nanoseconds, or -1. prepare() runs
// once the account is open and gives the run: a callable returning the
// rows it fetched (a run that fetches another count ends the measure).
template <class Prepare> double in_process_best_ns(int rows, int runs, Prepare prepare) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double best = -1;
    {
      SqlBenchAccount account;
      if (account.engine_ok()) {
        auto t = account.table("T", rows, {{"NAME", 1, "20T"}, {"AMT", 2, "4R"}});
        fill_served_fetch_table(t, rows);
        t.write();
        if (account.open()) {
          auto run = prepare();
          for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int64_t got = run();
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

// The counters of a served run: rows, rows a second, and beside the
// in-process figure (local_ns for local_rows rows) its rate and x_local.
inline void served_fetch_counters(benchmark::State &state, int64_t rows, double ns, int local_rows,
                                  double local_ns) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = ns > 0 ? static_cast<double>(rows) * 1e9 / ns : 0;
  if (local_ns > 0) {
    state.counters["local_rows_per_s"] = static_cast<double>(local_rows) * 1e9 / local_ns;
    state.counters["x_local"] = ns / local_ns;
  }
  if (rows != local_rows) state.SkipWithError("not every row came back");
}

// Runs the benchmarks with x_local printed beside the goal after each row;
// floor names what x_local is measured against.
inline int run_with_x_local_line(int argc, char **argv, const char *floor, double goal) {
  return run_with_ratio_lines(argc, argv, [floor, goal](const Run &r) -> std::string {
    const double *x = counter(r, "x_local");
    if (x == nullptr) return "";
    char line[200];
    std::snprintf(line, sizeof line, "x%.2f of %s (the floor; goal %g), %.2f of the goal", *x, floor, goal,
                  *x / goal);
    return line;
  });
}

} // namespace velmora::bench
