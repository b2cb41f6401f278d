// What the SQL benchmarks share: an account of their own inside an attached
// engine (a VOC with the shipped keywords and verbs, the message catalogue,
// files with D-item dictionaries written by the tests' file builder), and a
// cursor driven as a client drives it: StmtPrepare, StmtExecute, then
// StmtFetch row by row to the end, each row's bytes read.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "attached_engine.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/service.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"

namespace velmora::bench {

inline const std::string kFieldMark = "\xFE";

inline STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A dictionary's D item: its field, heading, format and single value.
struct DictColumn {
  std::string name;
  int field;
  std::string format; // "10L", "6R", ...
};

// The account: made under the engine's temporary root, the current folder
// with its VOC open once made.
class SqlBenchAccount {
public:
  SqlBenchAccount() : acct_(engine_.home().root() + "/accounts/ACCT") {
    std::filesystem::create_directories(acct_);
  }
  bool engine_ok() const { return engine_.ok(); }
  std::string path(const std::string &file) const { return acct_ + "/" + file; }

  // A file and its dictionary; the records are added to the returned
  // writer, which the caller writes. The file is sized for records of
  // about record_bytes bytes.
  test::RecordFileWriter table(const std::string &file, int records, const std::vector<DictColumn> &columns,
                               int record_bytes = 100) {
    test::RecordFileWriter dict(path("D_" + file), test::HashedFileSpec{});
    dict.add("@ID", "D" + kFieldMark + "0" + kFieldMark + kFieldMark + "Key" + kFieldMark + "10L" + kFieldMark + "S");
    for (const DictColumn &c : columns)
      dict.add(c.name, "D" + kFieldMark + std::to_string(c.field) + kFieldMark + kFieldMark + c.name + kFieldMark +
                           c.format + kFieldMark + "S");
    dict.write();
    files_.push_back(file);
    return test::RecordFileWriter(path(file), query_file_spec(records, 3, record_bytes));
  }

  // The VOC with a pointer to each file made, the shipped keywords and
  // verbs, and the message catalogue in the home; the account becomes the
  // current folder. False when a step fails (said on standard error).
  bool open() {
    {
      test::RecordFileWriter voc(path("VOC"), test::HashedFileSpec{});
      for (const std::string &f : files_)
        voc.add(f, "F" + kFieldMark + path(f) + kFieldMark + path("D_" + f));
      voc.write();
    }
    if (chdir(acct_.c_str()) != 0 || DBopenvoc(&VOC) != 1) {
      std::fprintf(stderr, "the account's VOC did not open\n");
      return false;
    }
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/command/voc_template.tsv");
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (line.empty() || tab == std::string::npos) continue;
      const std::string id = line.substr(0, tab);
      if (std::find(files_.begin(), files_.end(), id) != files_.end()) continue;
      std::string rec = line.substr(tab + 1);
      for (char &c : rec)
        if (c == '\t') c = '\xFE';
      int status = 0;
      if (DBwrite(&VOC, counted(id), counted(rec), 0, &status) != 0) {
        std::fprintf(stderr, "VOC item %s not written (status %d)\n", id.c_str(), status);
        return false;
      }
    }
    std::error_code ec;
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          std::string(getkqhome(1)) + "/SYS.MESSAGE", std::filesystem::copy_options::recursive, ec);
    return true;
  }

private:
  test::AttachedEngine engine_;
  std::string acct_;
  std::vector<std::string> files_;
};

// One cursor of the statement layer, as the cursor table allocates it.
// One SQLite statement prepared, stepped to the end reading each row's
// columns and finalized: the rows it gave.
inline int64_t sqlite_rows(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  int64_t rows = 0, bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(s); ++c)
      bytes += sqlite3_column_bytes(s, c);
  }
  sqlite3_finalize(s);
  benchmark::DoNotOptimize(bytes);
  return rows;
}

struct SqlCursor {
  sqlstmt s{};
  SqlCursor() { s.state = SQLSTMT_STATE_INITIAL; }
  ~SqlCursor() { StmtFree(&s); }
  SqlCursor(const SqlCursor &) = delete;
  SqlCursor &operator=(const SqlCursor &) = delete;
};

// What one run of a statement gave: its rows and their bytes, or the
// failing step's result.
struct FetchResult {
  int64_t rows = 0;
  int64_t bytes = 0;
  int failed = 0; // 0, else the result of the step that failed
  const char *step = "";
};

// Prepares, executes and fetches every row of text on a fresh cursor (a
// group's end, -8, is fetched past), as a client does.
inline FetchResult run_statement(const std::string &text) {
  FetchResult out;
  SqlCursor c;
  std::string buf = text;
  int32_t kind = 0;
  if (int r = StmtPrepare(&c.s, counted(buf), STR{0, nullptr}, 0, &kind); r != 0) {
    out.failed = r;
    out.step = "StmtPrepare";
    return out;
  }
  if (int r = StmtExecute(&c.s); r != 0) {
    out.failed = r;
    out.step = "StmtExecute";
    return out;
  }
  int r;
  while ((r = StmtFetch(&c.s)) == 0 || r == -8) {
    if (r == 0) {
      ++out.rows;
      out.bytes += c.s.row.length;
    }
  }
  if (r != -1) {
    out.failed = r;
    out.step = "StmtFetch";
  }
  return out;
}

// One query's SQLite run: prepare, step to the end reading each row's
// columns, finalize; its time per run goes to *ns for the ratio beside it.
inline void sqlite_benchmark(benchmark::State &state, sqlite3 *db, const char *sql, const char *name, double *ns) {
  int64_t rows = 0;
  LoopClock clock;
  for (auto _ : state) {
    rows = sqlite_rows(db, sql);
  }
  *ns = clock.ns_per_op(state);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(name);
}

// The same query through the statement layer (StmtPrepare, StmtExecute,
// StmtFetch to the end), with its ratio to SQLite's time when there is one.
inline void statement_benchmark(benchmark::State &state, const std::string &text, const char *name,
                                double sqlite_ns) {
  FetchResult got;
  LoopClock clock;
  for (auto _ : state) {
    got = run_statement(text);
    if (got.failed != 0) {
      const std::string why = std::string(got.step) + " gave " + std::to_string(got.failed);
      return state.SkipWithError(why.c_str());
    }
  }
  const double ns = clock.ns_per_op(state);
  state.counters["rows"] = static_cast<double>(got.rows);
  if (sqlite_ns > 0) state.counters["x_sqlite"] = ns / sqlite_ns;
  state.SetLabel(name);
}

// The line printed under a statement's run: its ratio to SQLite and to the goal.
inline int run_with_sqlite_ratios(int argc, char **argv, double goal) {
  return run_with_ratio_lines(argc, argv, [goal](const Run &r) -> std::string {
    const double *x = counter(r, "x_sqlite");
    if (x == nullptr) return "";
    char line[160];
    std::snprintf(line, sizeof line, "x%.2f of SQLite's prepare and step (goal %.0f), %.2f of the goal", *x, goal,
                  *x / goal);
    return line;
  });
}

// A table of queries (each with its name, our text and SQLite's) run both
// ways over the tables the Env that env() gives made (its ok and db): query
// i's SQLite run keeps its time per run for the ratio beside query i's
// statement run.
template <const auto &queries, auto env> struct QueryRatioRuns {
  static inline double sqlite_ns[std::size(queries)] = {};

  static void sqlite(benchmark::State &state) {
    if (!env().ok) return state.SkipWithError("tables not made");
    const auto &q = queries[state.range(0)];
    sqlite_benchmark(state, env().db, q.sqlite, q.name, &sqlite_ns[state.range(0)]);
  }

  static void statement(benchmark::State &state) {
    if (!env().ok) return state.SkipWithError("tables not made");
    const auto &q = queries[state.range(0)];
    statement_benchmark(state, q.ours, q.name, sqlite_ns[state.range(0)]);
  }

  // Registers each query's SQLite run and then its statement run (so that
  // the statement's row has its ratio) as BM_SQLite/i and BM_Statement/i,
  // and runs them with the ratio lines.
  static int run(int argc, char **argv, double goal) {
    for (int i = 0; i < static_cast<int>(std::size(queries)); ++i) {
      benchmark::RegisterBenchmark("BM_SQLite", sqlite)->Arg(i)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark("BM_Statement", statement)->Arg(i)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return run_with_sqlite_ratios(argc, argv, goal);
  }
};

} // namespace velmora::bench
