// Inserts and random point reads on a B-tree file of 1,000,000 keys, beside
// SQLite (one table keyed by the same keys, the inserts in one transaction,
// synchronous off) and LMDB (when built with it), on the same keys in the
// same run. Keys are "k" and eight digits in a random order; values 16
// bytes. The B-tree file is written through its record writer
// (DBwrite_t25), which descends with latches, places the slot and splits
// leaves as it must. At the end the ratios of the B-tree's
// rates to the others' are printed (x_sqlite, x_lmdb: above 1 is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef VELMORA_HAVE_LMDB
#include <lmdb.h>
#endif

#include "attached_engine.h"
#include "temp_dir.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqlock.h"

namespace {

// Runs the same shuffled keys through each store and compares the rates. Each store is opened on
// first use by a function that keeps it in a static, so its insert and read benchmarks share one
// handle. Both kinds pass their work as a lambda to timed(), which files the rate under a name
// such as "btree insert"; main looks these names up after the run to print the ratios. The reads
// look for keys that the inserts put in, so the inserts are registered, and therefore run, first.
constexpr int kKeys = 1000000;
constexpr int kReads = 200000;

// Made on first use and never deleted, so its destructor does not run at exit.
velmora::test::AttachedEngine &engine() {
  static auto *e = new velmora::test::AttachedEngine;
  return *e;
}
velmora::test::TempDir &dir() {
  static auto *d = new velmora::test::TempDir{"velmora-btbench"};
  return *d;
}

// The keys in insertion order: the numbers 0 to 999,999 shuffled with a fixed seed, so one build
// repeats the same order in every run. The number 42 becomes "k00000042".
const std::vector<std::string> &keys() {
  static const std::vector<std::string> k = [] {
    std::vector<int> n(kKeys);
    for (int i = 0; i < kKeys; ++i)
      n[static_cast<std::size_t>(i)] = i;
    std::shuffle(n.begin(), n.end(), std::mt19937(7));
    std::vector<std::string> out;
    out.reserve(kKeys);
    char b[16];
    for (int v : n) {
      std::snprintf(b, sizeof b, "k%08d", v);
      out.emplace_back(b);
    }
    return out;
  }();
  return k;
}
// Positions in keys(), drawn with repeats from 0 to kKeys - 1, so each read asks for a key of the
// inserted set.
const std::vector<int> &read_order() {
  static const std::vector<int> r = [] {
    std::vector<int> o(kReads);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, kKeys - 1);
    for (int &x : o)
      x = pick(rng);
    return o;
  }();
  return r;
}
const std::string kValue = "0123456789abcdef";

// Keyed by store and operation, as in "sqlite read". main joins the same two words to find an
// entry, so a name changed in a timed() call must change there too.
std::map<std::string, double> &rates() {
  static std::map<std::string, double> r;
  return r;
}

// Borrows the bytes of s without a copy: s must outlive the STR, and the callee must not write
// through it, as the const_cast hides that the string is constant.
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// One record written by the B-tree record writer, as DBwrite hands it a
// record of a B-tree file: the latched descent, the slot, the split.
bool btree_insert(fdesc *fd, const std::string &key, const std::string &data) {
  int status = 0;
  return DBwrite_t25(fd, view(key), view(data), STR{0, nullptr}, 0, &status) == 0;
}

// A failed latch returns before the search, with nothing to release. After the search the latch is
// dropped whether or not the key was found, and status alone decides the result.
bool btree_read(fdesc *fd, const std::string &key) {
  if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return false;
  unsigned char *sp = nullptr;
  int sl = 0, status = 0;
  DBt25search(fd, static_cast<int>(key.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(key.data())), &sp, &sl, &status, LK_READ,
              T25_LOOKUP, 0, 0, nullptr);
  benchmark::DoNotOptimize(sp);
  DBt25unlatch(fd);
  return status == T25_FOUND;
}

fdesc *btree_file() {
  static fdesc *fd = [] {
    // The engine is attached before the file is created and opened.
    engine();
    const std::string path = dir().str() + "/BT";
    do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3);
    auto *f = new fdesc{};
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    if (!DBopen(f, p, &status, 0)) return static_cast<fdesc *>(nullptr);
    return f;
  }();
  return fd;
}

// Each pass of the loop overwrites the stored rate, so the last one stands: 200,000 reads in 0.5 s
// are kept as 400,000 a second. A body that returns false ends the benchmark before its rate is
// stored.
template <class F> void timed(benchmark::State &state, const char *name, int n, F body) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("operation failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates()[name] = n / s;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_btree_insert(benchmark::State &state) {
  fdesc *fd = btree_file();
  timed(state, "btree insert", kKeys, [&] {
    for (const auto &k : keys())
      if (!btree_insert(fd, k, kValue)) return false;
    return true;
  });
}
void BM_btree_read(benchmark::State &state) {
  fdesc *fd = btree_file();
  timed(state, "btree read", kReads, [&] {
    for (int i : read_order())
      if (!btree_read(fd, keys()[static_cast<std::size_t>(i)])) return false;
    return true;
  });
}

sqlite3 *sqlite_db() {
  static sqlite3 *db = [] {
    sqlite3 *d = nullptr;
    sqlite3_open((dir().str() + "/sq.db").c_str(), &d);
    sqlite3_exec(d, "PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB)", nullptr, nullptr,
                 nullptr);
    return d;
  }();
  return db;
}
void BM_sqlite_insert(benchmark::State &state) {
  sqlite3 *db = sqlite_db();
  timed(state, "sqlite insert", kKeys, [&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
    bool ok = true;
    for (const auto &k : keys()) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying; the key list and kValue
      // both outlive the statement.
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      // After a first failure no further row is stepped, and ok stays false to the end.
      ok = ok && sqlite3_step(st) == SQLITE_DONE;
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  });
}
void BM_sqlite_read(benchmark::State &state) {
  sqlite3 *db = sqlite_db();
  sqlite3_stmt *st = nullptr;
  // Prepared once, outside the timed body, so the reads measure binding, stepping and resetting
  // only.
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  timed(state, "sqlite read", kReads, [&] {
    for (int i : read_order()) {
      const auto &k = keys()[static_cast<std::size_t>(i)];
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) return false;
      // The blob pointer is valid only until the statement is reset or stepped again, so it is
      // used first.
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      sqlite3_reset(st);
    }
    return true;
  });
  sqlite3_finalize(st);
}

#ifdef VELMORA_HAVE_LMDB
struct Lmdb {
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
};
Lmdb &lmdb() {
  static Lmdb l = [] {
    Lmdb x;
    mdb_env_create(&x.env);
    // The map size caps how large the database may grow. The raw keys and values alone take 25 MB
    // (9 + 16 bytes, a million times), more than LMDB's default map of 10 MiB holds; this sets 1
    // GiB.
    mdb_env_set_mapsize(x.env, std::size_t{1} << 30);
    // MDB_NOSUBDIR makes the path the data file itself, not a folder; MDB_NOSYNC skips the flush
    // at commit, in step with SQLite's synchronous=OFF.
    mdb_env_open(x.env, (dir().str() + "/lm.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644);
    return x;
  }();
  return l;
}
void BM_lmdb_insert(benchmark::State &state) {
  Lmdb &l = lmdb();
  timed(state, "lmdb insert", kKeys, [&] {
    MDB_txn *txn = nullptr;
    // The handle opened here is kept in l.dbi, and the commit below makes it usable by the later
    // read transactions.
    if (mdb_txn_begin(l.env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &l.dbi) != 0)
      return false;
    for (const auto &k : keys()) {
      MDB_val key{k.size(), const_cast<char *>(k.data())},
          val{kValue.size(), const_cast<char *>(kValue.data())};
      if (mdb_put(txn, l.dbi, &key, &val, 0) != 0) return false;
    }
    return mdb_txn_commit(txn) == 0;
  });
}
void BM_lmdb_read(benchmark::State &state) {
  Lmdb &l = lmdb();
  timed(state, "lmdb read", kReads, [&] {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    for (int i : read_order()) {
      const auto &k = keys()[static_cast<std::size_t>(i)];
      MDB_val key{k.size(), const_cast<char *>(k.data())}, val{};
      if (mdb_get(txn, l.dbi, &key, &val) != 0) {
        mdb_txn_abort(txn);
        return false;
      }
      benchmark::DoNotOptimize(val.mv_data);
    }
    // A read-only transaction has nothing to commit; aborting it just ends its snapshot.
    mdb_txn_abort(txn);
    return true;
  });
}
#endif

// One iteration only: a second would insert the same keys again, which SQLite's primary key
// refuses and the other stores would not treat as new records.
BENCHMARK(BM_btree_insert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_insert)->Iterations(1)->Unit(benchmark::kMillisecond);
#ifdef VELMORA_HAVE_LMDB
BENCHMARK(BM_lmdb_insert)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_btree_read)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_read)->Iterations(3)->Unit(benchmark::kMillisecond);
#ifdef VELMORA_HAVE_LMDB
BENCHMARK(BM_lmdb_read)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto &r = rates();
  for (const char *op : {"insert", "read"}) {
    const double mine = r[std::string("btree ") + op];
    std::printf("btree %s: %.0f/s", op, mine);
    for (const char *other : {"sqlite", "lmdb"}) {
      // A store that was not built in or was filtered out has no entry and is left off the line.
      // With 600,000 a second against 400,000, the ratio printed is 1.50.
      const auto it = r.find(std::string(other) + " " + op);
      if (it != r.end() && it->second > 0)
        std::printf("  %s %.0f/s x_%s=%.2f", other, it->second, other, mine / it->second);
    }
    std::printf("\n");
  }
  return 0;
}
