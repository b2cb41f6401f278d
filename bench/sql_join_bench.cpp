// SQL equality joins of a large table A to a small table B (a hundredth of
// A's rows) through the statement layer as a client runs them (StmtPrepare,
// StmtExecute, StmtFetch row by row to the end), beside SQLite's prepare
// and step of the same join over the same rows in the same run, SQLite with
// an index on B's join column:
//   by key       SELECT A.NAME, B.BNAME FROM A, B WHERE B.@ID = A.BK
//                (each A row reads its B row by record id)
//   by column    SELECT A.NAME, B.BNAME FROM A, B WHERE A.BK = B.CODE
//                (CODE is no key and has no index: a sort/merge join)
// x_sqlite is the statement layer's time over SQLite's (goal 2); a line
// after each row says it beside the goal.
//
// A has 10,000 rows by default, a short run; VELMORA_SQL_JOIN_BENCH_ROWS
// sets another count (1000000, B then 10,000, for the figure the goal is
// stated for). The join by column reads both tables once into work lists
// in join-value order and merges them. Both sides must give the same
// number of rows (the "rows" counters); a run whose counts differ says so.
//
// B's group blocks are kept between the reads by key while no write
// touches them: four alternated runs at 10,000 rows under a load of 17 to
// 27 took the key join from 44-65 ms of CPU to 13-20 ms (SQLite 3-4 ms)
// and its reads of B from one pread per A row to none.
//
// Rows built with fewer copies (the key join's value evaluated once per A
// row, the client row cut in place, work-list lines, keys and records in
// reused buffers, the work lines sorted on their leading bytes): five
// alternated runs at 10,000 rows under a load of 17 to 25 took the key join
// from 12-20 ms of CPU to 9-10 ms and the join by column from 14-23 ms to
// 8-14 ms (SQLite 2.5-4.5 ms); in callgrind, 11,860 to 8,700 instructions
// per row by key and 14,350 to 9,200 by column.
//
// A select-list column over a field copies its value into a buffer kept
// between rows, and the key join borrows the primary's join value from its
// column: in callgrind at 2,000 rows the key join's statement run went from
// 16.72 to 15.94 million instructions (8,360 to 7,970 a row, prepare
// included) and from 6 to 3 KQmalloc calls a row (the join by column: 8,690
// a row after).
//
// Reused buffers whose size is known without asking the allocator (the
// merge cursor keeps its line buffer's size; a key, record, column value
// or @ID/@RECORD no longer than the last one fits its buffer): in
// callgrind at 2,000 rows, one run, StmtFetch went from 5,903 to 5,811
// instructions a row by key and from 6,328 to 6,177 by column, and the
// allocator's size queries from about 10 a row to 1 by column.
//
// The client row built in the block of the row before it, the columns'
// conversions decided at an execution's first row and the row's marks
// found eight bytes a test; the join value of a plain field read from its
// record in place (the key join's primary value, the work lines' values);
// work lines ordered a byte at a time when their values and ids fit in
// eight bytes, read back by their kept lengths, and the kept record lent
// to the row instead of copied: in callgrind at 2,000 rows, one sitting
// (prepare, execute and fetch), the key join went from 5,989 to 5,529
// instructions a row and the join by column from 6,355 to 4,883.
//
// At 1,000,000 A rows the join by column spends most of its time making
// its work lists, and there mostly in first writes to new memory (page
// faults). Each line now carries its record's place (no separate list of
// spans), the lists are given room from the table's estimated rows (no
// copies as they grow), and the lines and kept records, read in sorted
// order, are asked for a few places ahead: two alternated runs each in one
// sitting under a load of 8 to 11, 1,485 and 1,760 ms of CPU before,
// 1,461 and 1,412 ms after (SQLite 314-354 ms). What is left is the new
// memory itself: the sort items and their second buffer (80 bytes a line),
// the kept records' positions and spans (28 bytes a line) and the lines.
// The sort items are written once (no zeroed buffers first): in callgrind
// at 20,000 rows the making of both work lists went from 34.06 to 32.66
// million instructions.
//
// At 1,000,000 A rows B has about 10,000 rows in more groups than a
// descriptor's sixteen kept blocks: the key join read B's group from the
// file for nearly every A row. Its secondary now keeps a block per group
// (within the wide limit). The work lists are arrays in memory of their
// own advised for huge pages (a first write costs a fault per 2 MB, not
// per 4 KB), sort items are 24 bytes instead of 40, the kept lines' index
// is one 24-byte entry a line written into the room the sort's second
// buffer used, and lines whole in their leading bytes are told equal, and
// searched for line ends and field marks, in those bytes. Two alternated
// runs at 1,000,000 rows in one sitting under a load of about 22 (ms of
// CPU, x SQLite): the key join 927 and 931 (x2.64, x2.82) before, 838 and
// 583 (x1.52, x1.79) after; the join by column 1,947 and 1,522 (x6.33,
// x4.01) before, 936 and 855 (x1.39, x2.37) after. In callgrind at 2,000
// rows (prepare, execute and fetch) the join by column went from 4,633 to
// 4,326 instructions a row; the key join stays at 5,190 (its gain is the
// file reads, which callgrind does not count). What is left of the join
// by column at 1,000,000 rows is mostly the kernel zeroing the lists'
// new pages (about a quarter of its time): the lines (32 bytes), their
// texts, the kept records, the sort items and the list itself.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "hashed_bench_file.h"
#include "ratio_lines.h"
#include "sql_bench_account.h"
#include "temp_dir.h"

namespace {

constexpr int kDefaultRows = 10000;
constexpr int kSmallShare = 100; // B has A's rows / 100
constexpr double kGoal = 2.0;    // times SQLite

struct Query {
  const char *name;
  const char *ours;
  const char *sqlite;
};
const Query kQueries[] = {
    {"key_join", "SELECT A.NAME, B.BNAME FROM A, B WHERE B.@ID = A.BK;",
     "SELECT a.name, b.bname FROM a, b WHERE b.k = a.bk"},
    {"column_join", "SELECT A.NAME, B.BNAME FROM A, B WHERE A.BK = B.CODE;",
     "SELECT a.name, b.bname FROM a, b WHERE a.bk = b.code"},
};

struct Env {
  velmora::bench::SqlBenchAccount account;
  velmora::test::TempDir dir{"velmora-sqljoin"};
  sqlite3 *db = nullptr;
  int rows = velmora::bench::records_from_env("VELMORA_SQL_JOIN_BENCH_ROWS", kDefaultRows);
  int small = std::max(rows / kSmallShare, 1);
  bool ok = false;

  static std::string b_key(int j) {
    char k[16];
    std::snprintf(k, sizeof k, "B%07d", j);
    return k;
  }

  Env() {
    if (!account.engine_ok()) return;
    if (sqlite3_open((dir.str() + "/join.db").c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db,
                 "PRAGMA synchronous=OFF; CREATE TABLE a(k TEXT PRIMARY KEY, name TEXT, bk TEXT); "
                 "CREATE TABLE b(k TEXT PRIMARY KEY, bname TEXT, code TEXT); CREATE INDEX b_code ON b(code); BEGIN",
                 nullptr, nullptr, nullptr);
    const std::string &fm = velmora::bench::kFieldMark;
    // B: @ID "B0000042", BNAME, CODE (the same text as the key).
    velmora::test::RecordFileWriter b = account.table("B", small, {{"BNAME", 1, "20T"}, {"CODE", 2, "10L"}});
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO b VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (int j = 0; j < small; ++j) {
      const std::string k = b_key(j), name = "Small " + std::to_string(j);
      b.add(k, name + fm + k);
      sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    b.write();
    // A: @ID "A0000042", NAME, BK (the key of B row i % B's rows).
    velmora::test::RecordFileWriter a = account.table("A", rows, {{"NAME", 1, "20T"}, {"BK", 2, "10L"}});
    sqlite3_prepare_v2(db, "INSERT INTO a VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < rows; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "A%07d", i);
      const std::string name = "Large " + std::to_string(i), bk = b_key(i % small);
      a.add(k, name + fm + bk);
      sqlite3_bind_text(ins, 1, k, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, bk.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
    a.write();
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
