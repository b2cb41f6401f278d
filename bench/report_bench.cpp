// LIST of five columns over a hashed file to a hold file, through the row
// loop and the report writer (qengine, RecordDispatch, ReportRow), beside
// its floor measured in the same run: a bare DBscan of the same file's
// records that writes the same five columns with fprintf (x_floor: the
// listing's time over the floor's; the goal is 3 or below).
//
// 100,000 records by default, the short setting CI runs;
// VELMORA_REPORT_BENCH_RECORDS sets another count (1000000 for the figure
// the goal is stated for).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../query/report/report_internal.h"
#include "attached_engine.h"
#include "folder_hold_store.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "temp_dir.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/print.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"

namespace {

constexpr int kDefaultRecords = 100000;
// Sets the modulus from the record count: the default 100000 records give 100000 / 13 + 1 = 7693
// groups. The added 1 keeps the modulus above zero for counts below 13.
constexpr int kRecordsPerGroup = 13;
constexpr int kUnit = 1, kChannel = 2;
// Both benchmarks read these two arrays, so the listing and its floor lay out the same columns;
// entry c belongs to field c + 1 of the record.
const int kWidths[5] = {12, 10, 10, 8, 6};
const char kJust[5] = {'L', 'L', 'R', 'L', 'R'};

// atoi yields 0 for text that is no number, so an unset, non-numeric, zero or negative setting
// falls back to the default.
int record_count() {
  const char *n = std::getenv("VELMORA_REPORT_BENCH_RECORDS");
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : kDefaultRecords;
}

// Copies the bytes into a KQmalloc buffer that outlives s. The extra byte keeps the request above
// zero for empty text; no terminator is stored, so the length alone bounds the string.
STR owned(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  std::memcpy(r.data, s.data(), s.size());
  return r;
}

struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-rbench"};
  fdesc fd{};
  int records = record_count();
  bool ok = false;
  Env() {
    velmora::test::HashedFileSpec spec;
    spec.type = 2;
    spec.layout = 3;
    spec.separation = 4;
    spec.modulus = records / kRecordsPerGroup + 1;
    const std::string path = dir.str() + "/CUST";
    velmora::test::RecordFileWriter w(path, spec);
    static const char *cities[] = {"Boston", "Denver", "Leeds", "Lyon", "Oslo"};
    for (int i = 0; i < records; ++i) {
      char k[16], rec[128];
      // Record 7 gets the key C0000007, and its first, second, fourth and fifth fields are
      // Customer 7, Leeds, 19007 and H7.
      std::snprintf(k, sizeof k, "C%07d", i);
      const int n = std::snprintf(rec, sizeof rec, "Customer %d\xFE%s\xFE%d\xFE%d\xFE%c%d", i, cities[i % 5],
                                  (i * 3719) % 100000, 19000 + i % 3000, 'A' + i % 26, i % 1000);
      w.add(k, std::string(rec, static_cast<size_t>(n)));
    }
    w.write();
    ok = velmora::bench::open_for_hold_listings(fd, path, dir.str(), kUnit);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, and then shared, so
// both read the same file.
Env &env() {
  static auto *e = new Env;
  return *e;
}

// Stays 0 until the floor has run; the listing then leaves out x_floor.
double g_floor_ns = 0;

// The same five columns written with fprintf from a bare scan.
void BM_DBscan_fprintf(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  velmora::bench::LoopClock clock;
  int counted = 0;
  for (auto _ : state) {
    FILE *out = std::fopen("floor.txt", "w");
    DBscanhandle h{};
    STR id{}, rec{};
    counted = 0;
    // The second argument steers the scan: 1 starts it, 0 fetches the next record, and -1 after
    // the loop ends it, all on one handle.
    for (int r = DBscan(&env().fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0;
         r = DBscan(&env().fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
      const char *p = reinterpret_cast<const char *>(rec.data), *end = p + rec.length;
      for (int c = 0; c < 5; ++c) {
        const char *e = static_cast<const char *>(std::memchr(p, 0xFE, static_cast<size_t>(end - p)));
        // The last field has no mark after it and runs to the record's end. Once p reaches end,
        // further columns come out blank.
        if (e == nullptr) e = end;
        // The precision stops fprintf at the field's end, since the bytes carry no terminator. The
        // width only pads: Customer 12345 takes 14 characters in a column of 12.
        std::fprintf(out, kJust[c] == 'L' ? "%-*.*s " : "%*.*s ", kWidths[c], static_cast<int>(e - p), p);
        p = e < end ? e + 1 : end;
      }
      std::fputs("\r\n", out);
      ++counted;
    }
    DBscan(&env().fd, -1, &id, &rec, 0, 0, nullptr, &h);
    std::fclose(out);
  }
  g_floor_ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
}

void BM_LIST_to_hold_file(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  velmora::bench::LoopClock clock;
  int counted = 0;
  for (auto _ : state) {
    queryblock *q = NewQueryBlock(nullptr);
    velmora::query::CompileContext &cx = velmora::query::compile_context();
    // The context points at this iteration's block, so it is cleared again once the block is
    // freed.
    cx.stmt = cx.block = q;
    stmthdr *h = q->header;
    h->kind = STMT_LIST;
    h->print_unit = kChannel;
    h->column_spacing = 1;
    h->break_levels = 1;
    h->within_field = -1;
    h->line_width = 80;
    tableref table{};
    table.fd = &env().fd;
    table.column_record = 1;
    q->tables = &table;
    q->table_count = 1;
    coldesc cols[5]{};
    // tail holds the address of the link to fill next, which appends the columns in order without
    // a special case for the first; the memset leaves the last next null.
    outcol **tail = &q->outcols;
    for (int c = 0; c < 5; ++c) {
      cols[c].tref = &table;
      cols[c].kind = COL_FIELD;
      cols[c].loc = c + 1;
      cols[c].just = kJust[c];
      cols[c].mv = 'S';
      auto *o = static_cast<outcol *>(KQmalloc(sizeof(outcol)));
      std::memset(o, 0, sizeof *o);
      o->column = &cols[c];
      o->width = kWidths[c];
      // Width followed by justification, as in 12L for the first column and 10R for the third.
      o->format = owned(std::to_string(kWidths[c]) + kJust[c]);
      *tail = o;
      tail = &o->next;
    }
    // The counter is global, so it is zeroed to make the figure read after qengine belong to this
    // run alone.
    StmtRecordCount = 0;
    if (qengine(q) != 0) return state.SkipWithError("row loop failed");
    counted = StmtRecordCount;
    // Closing the channel inside the loop counts towards the listing's time, as fclose does in the
    // floor's.
    Pclose(kChannel);
    ReportRelease(h);
    velmora::query::release_row_state(q);
    for (int c = 0; c < 5; ++c)
      ClearColumnValue(&cols[c]);
    // The table is a local variable, not heap memory, so the block drops its pointer before being
    // freed.
    q->tables = nullptr;
    FreeStmtContext(q);
    cx.stmt = cx.block = nullptr;
  }
  const double ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
  if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
  state.counters["goal"] = 3;
}

} // namespace

// Registered first so that it runs first and leaves g_floor_ns ready for the listing's ratio.
BENCHMARK(BM_DBscan_fprintf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LIST_to_hold_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
