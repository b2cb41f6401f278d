// B-tree scans and index maintenance.
//
// BM_BtreeScan: a type-25 file of 100,000 records of 100 bytes, scanned
// from its first key to its end with DBscant25 (plain scan, key and
// record). The floor is a pread of every 8192-byte node of the file in
// file order into one buffer: x_floor is the scan's time over the floor's.
//
// BM_RewriteIndexed / BM_RewritePlain: the same record rewritten again and
// again with only its unindexed field changed, in a file whose field 2
// (20 values) is a multivalued secondary index, and in the same file
// without the index. The merge of equal values must make no index change,
// so x_plain (indexed over plain) stays near 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "temp_dir.h"
#include "velmora/btree.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"

namespace {

// Measures a full B-tree scan against raw reads of the same file, and record rewrites with an
// index against rewrites without one. The files are built on first use and kept in statics,
// because the benchmark library may call a benchmark several times with growing iteration counts.
// Each file carries an ok flag that is set only after its last building step, and the benchmarks
// check it before they start. The indexed rewrite divides by plain_ns, which the plain rewrite
// leaves behind, so the plain one has to run first.
constexpr int kRecords = 100000;
constexpr int kNode = 8192;

velmora::test::AttachedEngine &engine() {
  static auto *e = new velmora::test::AttachedEngine;
  return *e;
}

velmora::test::TempDir &dir() {
  static auto *d = new velmora::test::TempDir("velmora-btbench");
  return *d;
}

STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The path is copied into KQmalloc memory for DBopen; it is freed here only when the open fails.
bool open_file(fdesc &fd, const std::string &path) {
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, p, &status, 0)) return true;
  KQfree(p);
  return false;
}

bool make_btree(const std::string &path) {
  return do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3) == 0;
}

struct Scanned {
  fdesc fd{};
  std::string path;
  bool ok = false;
};

Scanned &scanned() {
  static auto *s = [] {
    auto *f = new Scanned;
    engine();
    f->path = dir().str() + "/SCAN";
    if (!make_btree(f->path) || !open_file(f->fd, f->path)) return f;
    const std::string data(100, 'x');
    char id[16];
    for (int i = 0; i < kRecords; ++i) {
      // 7919 shares no factor with 100,000, so each i gives a different key, out of key order: 1
      // gives K0007919 and 13 gives K0002947. The largest product, 99,999 * 7919, is about 792
      // million and fits an int.
      std::snprintf(id, sizeof id, "K%07d", (i * 7919) % kRecords);
      int status = 0;
      if (DBwrite(&f->fd, str_of(id), str_of(data), 0, &status) != 0) return f;
    }
    f->ok = true;
    return f;
  }();
  return *s;
}

// Average seconds for one pass over the nodes, which start at byte 1024. A file of 25,600 bytes
// gives three reads, at 1024, 9216 and 17,408; a partial node at the end is not read. Returns 0 if
// the file cannot be examined, and the caller then reports no x_floor.
double floor_seconds(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> b(kNode);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r)
    for (off_t at = 1024; at + kNode <= st.st_size; at += kNode)
      benchmark::DoNotOptimize(::pread(fd, b.data(), kNode, at));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kRounds;
  ::close(fd);
  return s;
}

void BM_BtreeScan(benchmark::State &state) {
  Scanned &s = scanned();
  if (!s.ok) {
    state.SkipWithError("file not made");
    return;
  }
  const double floor = floor_seconds(s.path);
  long n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    STR k{0, nullptr}, r{0, nullptr};
    // The first call names the file to start the scan; the later ones pass null to go on with it.
    // Any nonzero result ends the loop, be it the end or an error, so the count below is what
    // shows a scan cut short.
    int rc = DBscant25(&s.fd, &k, &r, 0, 0, &s.fd, nullptr);
    while (rc == 0) {
      ++n;
      benchmark::DoNotOptimize(r.data);
      rc = DBscant25(nullptr, &k, &r, 0, 0, &s.fd, nullptr);
    }
  }
  // n runs over all iterations: three scans must have given 300,000 records.
  if (n != static_cast<long>(kRecords) * static_cast<long>(state.iterations()))
    state.SkipWithError("records lost");
  state.counters["records"] = kRecords;
  state.counters["floor_ms"] = floor * 1e3;
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  if (floor > 0) state.counters["x_floor"] = each / floor;
}
BENCHMARK(BM_BtreeScan)->Unit(benchmark::kMillisecond);

struct Rewritten {
  fdesc fd{};
  bool ok = false;
};

// Slot 0 holds the plain file, slot 1 the indexed one. The slot is filled before the building
// starts, so a failed build is not tried again: later calls get the same object with ok still
// false.
Rewritten &rewritten(bool indexed) {
  static Rewritten *files[2] = {nullptr, nullptr};
  Rewritten *&f = files[indexed ? 1 : 0];
  if (f != nullptr) return *f;
  f = new Rewritten;
  engine();
  const std::string path = dir().str() + (indexed ? "/IDX" : "/PLAIN");
  if (!make_btree(path) || !open_file(f->fd, path)) return *f;
  if (indexed) {
    const std::string ixpath = path + ".I0";
    if (!make_btree(ixpath)) return *f;
    // Zeroed memory leaves the members not set below at zero.
    auto *ix = static_cast<idxdesc *>(KQcalloc(1, sizeof(idxdesc)));
    if (!open_file(ix->ix_fd, ixpath)) return *f;
    ix->ix_dict = static_cast<unsigned char *>(KQmalloc(2));
    std::memcpy(ix->ix_dict, "2", 2);
    ix->ix_dictlen = 1;
    ix->ix_kind = 'D';
    std::memcpy(ix->ix_flags, "MYNN", 4);
    std::strcpy(ix->ix_name, "V");
    ix->ix_namelen = 1;
    // The index is linked to the file only once its own file is open and its descriptor is filled
    // in.
    f->fd.fd_indexes = ix;
  }
  f->ok = true;
  return *f;
}

// Only the first field depends on n. Field 2 is the same in every record: value0, value37 and so
// on to value703, joined by 0xFD and parted from field 1 by 0xFE.
std::string record_of(long n) {
  std::string values;
  for (int v = 0; v < 20; ++v)
    values += (v ? "\xFD" : "") + std::string("value") + std::to_string(v * 37);
  return "n" + std::to_string(n) + "\xFE" + values;
}

void rewrite(benchmark::State &state, bool indexed) {
  Rewritten &f = rewritten(indexed);
  if (!f.ok) {
    state.SkipWithError("file not made");
    return;
  }
  long n = 0;
  int status = 0;
  const std::string id = "R1";
  std::string rec = record_of(n++);
  // Puts the record in place first, so that the writes in the loop replace an existing one.
  DBwrite(&f.fd, str_of(id), str_of(rec), 0, &status);
  for (auto _ : state) {
    // A new n makes each record differ from the last. Building the text is timed too, equally for
    // both files.
    rec = record_of(n++);
    if (DBwrite(&f.fd, str_of(id), str_of(rec), 0, &status) != 0) state.SkipWithError("write failed");
  }
}

// Nanoseconds per plain rewrite, from the latest call of BM_RewritePlain; while it is 0, x_plain
// is left out.
double plain_ns = 0;

void BM_RewritePlain(benchmark::State &state) {
  const auto t0 = std::chrono::steady_clock::now();
  rewrite(state, false);
  plain_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
             static_cast<double>(state.iterations());
}
BENCHMARK(BM_RewritePlain);

void BM_RewriteIndexed(benchmark::State &state) {
  const auto t0 = std::chrono::steady_clock::now();
  rewrite(state, true);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  if (plain_ns > 0) state.counters["x_plain"] = ns / plain_ns;
}
BENCHMARK(BM_RewriteIndexed);

} // namespace

BENCHMARK_MAIN();
