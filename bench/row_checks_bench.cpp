// Writes into an SQL table whose rows are checked (a NOT NULL column, a
// UNIQUE column with its unique index, a foreign key to a table of 100
// parents), beside the same writes into the same table with its checks
// switched off, and beside SQLite's inserts into a table with the same
// constraints (foreign keys on) and into one without them, in one run.
// Prints the checked time over the unchecked (goal at most 3) and the time
// the checks add per row over the time SQLite's constraints add (goal at
// most 2), each in wall-clock time and again in processor time (the
// honest figure on a loaded machine). The added time is the difference
// of two runs many times its size, so the four runs are repeated in
// interleaved rounds and each figure is the best of its rounds.
// VELMORA_ROWCHECK_BENCH_ROWS sets another count of rows,
// VELMORA_ROWCHECK_BENCH_ROUNDS another count of rounds (3).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "attached_engine.h"
#include "sica_table.h"
#include "unique_index.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"
#include "velmora/ppseg.h"
#include "velmora/sqlinfo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kParents = 100;
constexpr int kOwner = 5;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall-clock and processor seconds of a timed part.
struct Times {
  double wall = -1, cpu = -1;
};

int setting(const char *name, int fallback) {
  const char *e = std::getenv(name);
  return e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : fallback;
}

// The better of two figures of one part: each time the least seen.
Times best(Times a, Times b) {
  if (a.wall < 0) return b;
  if (b.wall < 0) return a;
  return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
}

STR s(const std::string &t) {
  return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
}

bool open_file(fdesc *fd, const std::string &path) {
  return velmora::test::open_owned_path(fd, path);
}

// PARENTS(PID key) referenced by T(ID key; NAME NOT NULL; CODE UNIQUE;
// PARENT REFERENCES PARENTS). T gets a group for about every five of the
// rows it is to hold, so that both runs write into groups of a few blocks
// rather than into overflow chains thousands of blocks long.
void make_schema(const std::string &dir, int rows_to_hold) {
  using velmora::test::column;
  SICA *p = DBcreate_sica(kOwner, "S1", "PARENTS");
  sicacol pid = column("PID", SICA_COL_KEY, 4, 10, "", "10R");
  SICA *n = DBadd_sica_column(p, &pid);
  KQfree(p);
  p = n;
  velmora::test::make_sica_table(dir + "/PARENTS", p);
  KQfree(p);
  SICA *t = DBcreate_sica(kOwner, "S1", "T");
  sicacol cols[] = {column("ID", SICA_COL_KEY, 4, 10, "", "10R"), column("NAME", SICA_COL_NOTNULL, 6, 20, "", "20L"),
                    column("CODE", SICA_COL_UNIQUE, 6, 10, "", "10L"), column("PARENT", 0, 4, 10, "", "10R")};
  for (sicacol &c : cols) {
    n = DBadd_sica_column(t, &c);
    KQfree(t);
    t = n;
  }
  sicarefer fk{const_cast<char *>("FK"), const_cast<char *>("PARENTS"), nullptr, const_cast<char *>("0 1"),
               const_cast<char *>("3"), nullptr, 0};
  n = DBadd_sica_refer(t, &fk);
  KQfree(t);
  t = n;
  velmora::test::make_sica_table(dir + "/T", t, static_cast<std::uint32_t>(std::max(3, rows_to_hold / 5) | 1));
  KQfree(t);
}

// Seconds for n writes into a fresh schema, checked or not; -1 on failure.
Times velmora_writes(const std::string &dir, int n, bool checked, int *refused) {
  std::filesystem::create_directories(dir);
  make_schema(dir, n);
  velmora::pp_set(PPS_EUID, kOwner);
  fdesc parents{}, t{};
  if (!open_file(&parents, dir + "/PARENTS") || !open_file(&t, dir + "/T")) return {};
  int status = 0;
  for (int i = 1; i <= kParents; ++i)
    DBwrite(&parents, s(std::to_string(i)), s("p"), 0, &status);
  velmora::test::attach_unique_index(&t, dir + "/I_CODE", "CODE", 2);
  if (!checked) DBset_nocheck(&t);
  *refused = 0;
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  for (int i = 1; i <= n; ++i) {
    const std::string rec = "name" + std::to_string(i) + "\xFE" "C" + std::to_string(i) + "\xFE" +
                            std::to_string(i % kParents + 1);
    if (DBwrite(&t, s(std::to_string(i)), s(rec), 0, &status) != 0) ++*refused;
  }
  const Times took{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu0};
  DBclose(&t);
  DBclose(&parents);
  return took;
}

Times sqlite_inserts(const std::string &path, int n, bool constrained) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return {};
  auto exec = [db](const char *sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA foreign_keys=ON");
  exec("CREATE TABLE parents(pid INTEGER PRIMARY KEY)");
  exec(constrained ? "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, code TEXT UNIQUE, "
                     "parent INTEGER REFERENCES parents(pid))"
                   : "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, code TEXT, parent INTEGER)");
  exec("BEGIN");
  for (int i = 1; i <= kParents; ++i)
    exec(("INSERT INTO parents VALUES(" + std::to_string(i) + ")").c_str());
  exec("COMMIT");
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?)", -1, &ins, nullptr);
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  exec("BEGIN");
  for (int i = 1; i <= n; ++i) {
    const std::string name = "name" + std::to_string(i), code = "C" + std::to_string(i);
    sqlite3_bind_int(ins, 1, i);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 4, i % kParents + 1);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  exec("COMMIT");
  const Times took{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu0};
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return took;
}

void BM_RowChecks(benchmark::State &state) {
  static auto *eng = new velmora::test::AttachedEngine;
  const std::string root = eng->home().root();
  const int n = setting("VELMORA_ROWCHECK_BENCH_ROWS", 100000);
  const int rounds = setting("VELMORA_ROWCHECK_BENCH_ROUNDS", 3);
  int pass = 0;
  for (auto _ : state) {
    int refused_checked = 0, refused_plain = 0;
    Times checked, plain, lite_c, lite_u;
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = "/run" + std::to_string(++pass);
      int refused = 0;
      checked = best(checked, velmora_writes(root + tag + "c", n, true, &refused));
      refused_checked += refused;
      plain = best(plain, velmora_writes(root + tag + "u", n, false, &refused));
      refused_plain += refused;
      lite_c = best(lite_c, sqlite_inserts(root + tag + "c.db", n, true));
      lite_u = best(lite_u, sqlite_inserts(root + tag + "u.db", n, false));
      std::filesystem::remove_all(root + tag + "c");
      std::filesystem::remove_all(root + tag + "u");
      std::filesystem::remove(root + tag + "c.db");
      std::filesystem::remove(root + tag + "u.db");
    }
    const double added = (checked.wall - plain.wall) / n, lite_added = (lite_c.wall - lite_u.wall) / n;
    const double added_cpu = (checked.cpu - plain.cpu) / n, lite_added_cpu = (lite_c.cpu - lite_u.cpu) / n;
    state.counters["rows"] = n;
    state.counters["refused"] = refused_checked + refused_plain;
    state.counters["checked_s"] = checked.wall;
    state.counters["unchecked_s"] = plain.wall;
    state.counters["sqlite_constrained_s"] = lite_c.wall;
    state.counters["sqlite_plain_s"] = lite_u.wall;
    state.counters["x_unchecked"] = checked.wall / plain.wall;
    state.counters["x_unchecked_cpu"] = checked.cpu / plain.cpu;
    state.counters["goal_x_unchecked"] = 3;
    state.counters["added_us"] = added * 1e6;
    state.counters["added_cpu_us"] = added_cpu * 1e6;
    state.counters["unchecked_cpu_us"] = plain.cpu / n * 1e6;
    state.counters["sqlite_added_us"] = lite_added * 1e6;
    state.counters["sqlite_added_cpu_us"] = lite_added_cpu * 1e6;
    state.counters["x_sqlite_added"] = lite_added > 0 ? added / lite_added : 0;
    state.counters["x_sqlite_added_cpu"] = lite_added_cpu > 0 ? added_cpu / lite_added_cpu : 0;
    state.counters["goal_x_sqlite_added"] = 2;
  }
}
BENCHMARK(BM_RowChecks)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
