// LIST of four columns TOXML TO a file, beside the same LIST in columns to
// a hold file measured in the same run (its floor): both through the row
// loop and the report writer; the TOXML run through the statement driver's
// hook as well (map set-up, column preparation and tree, document head,
// one element tree a record, the root's end). x_columns is the TOXML
// listing's time over the columnar one's; the goal is 2 or below.
//
// 100,000 records by default; VELMORA_TOXML_BENCH_RECORDS sets another
// count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../query/report/report_internal.h"
#include "attached_engine.h"
#include "folder_hold_store.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "query_bench_file.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/compile_context.h"
#include "velmora/print.h"
#include "velmora/query_block.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/query_xml_hooks.h"

namespace {

// Times LIST statements whose query structures are filled in by hand instead of parsed from text.
// Both benchmarks go through run_list, where the TOXML case adds flags, an output name and the
// start and finish hooks around the same engine call. The columnar benchmark runs first and leaves
// its time per listing in g_columns_ns; the TOXML one divides by it to get x_columns, which main
// prints. Both list the one file that env() builds on first use.
constexpr int kDefaultRecords = 100000;
constexpr int kColumns = 4;
constexpr int kUnit = 1, kChannel = 2;
// These three tables run in parallel: entry c describes field c + 1 of a record, so AMOUNT is
// field 3, 10 wide and right-justified.
const int kWidths[kColumns] = {12, 10, 10, 8};
const char kJust[kColumns] = {'L', 'L', 'R', 'L'};
const char *const kNames[kColumns] = {"NAME", "CITY", "AMOUNT", "CODE"};
constexpr double kGoal = 2.0;

// Copies the text into a KQmalloc block, to be freed with KQfree. The closing zero byte is not
// counted in the length.
STR owned(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  std::memcpy(r.data, s.data(), s.size());
  r.data[s.size()] = 0;
  return r;
}

// The members are set up in the order declared, so the engine, the folder and the record count are
// ready when the constructor writes the file. ok stays false if the file cannot be opened for the
// listings.
struct Env {
  velmora::test::AttachedEngine engine;
  velmora::test::TempDir dir{"velmora-xbench"};
  fdesc fd{};
  int records = velmora::bench::records_from_env("VELMORA_TOXML_BENCH_RECORDS", kDefaultRecords);
  bool ok = false;
  Env() {
    const std::string path = dir.str() + "/CUST";
    velmora::test::RecordFileWriter w(path, velmora::bench::query_file_spec(records, 3));
    static const char *cities[] = {"Boston", "Denver", "Leeds", "Lyon", "Oslo"};
    for (int i = 0; i < records; ++i) {
      char k[16], rec[128];
      // Record 7 gets the key C0000007 and the fields Customer 7, Leeds, 26033 and H7, with the
      // byte FE between them.
      std::snprintf(k, sizeof k, "C%07d", i);
      const int n = std::snprintf(rec, sizeof rec, "Customer %d\xFE%s\xFE%d\xFE%c%d", i, cities[i % 5],
                                  (i * 3719) % 100000, 'A' + i % 26, i % 1000);
      w.add(k, std::string(rec, static_cast<size_t>(n)));
    }
    w.write();
    ok = velmora::bench::open_for_hold_listings(fd, path, dir.str(), kUnit);
  }
};

// The benchmarks first call this before their clocks start, so building the file is not timed.
Env &env() {
  static auto *e = new Env;
  return *e;
}

// Stays 0 if the columnar benchmark was filtered out; x_columns is then not set.
double g_columns_ns = 0;

// One LIST statement of the four columns; xml: TOXML TO "<dir>/bench".
int run_list(bool xml) {
  queryblock *q = NewQueryBlock(nullptr);
  velmora::query::CompileContext &cx = velmora::query::compile_context();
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
  table.name = owned("CUST");
  table.column_record = 1;
  q->tables = &table;
  q->table_count = 1;
  coldesc cols[kColumns]{};
  // tail points at the link to fill next, so the columns are chained in table order without a
  // special case for the first.
  outcol **tail = &q->outcols;
  for (int c = 0; c < kColumns; ++c) {
    cols[c].tref = &table;
    cols[c].kind = COL_FIELD;
    cols[c].loc = c + 1;
    cols[c].just = kJust[c];
    cols[c].mv = 'S';
    auto *o = static_cast<outcol *>(KQmalloc(sizeof(outcol)));
    // Zeroing also sets next to null, which ends the list after the last column.
    std::memset(o, 0, sizeof *o);
    o->column = &cols[c];
    o->width = kWidths[c];
    o->value_mark = 'S';
    o->name = owned(kNames[c]);
    // Gives the width followed by the justification, such as 12L for NAME or 10R for AMOUNT.
    o->format = owned(std::to_string(kWidths[c]) + kJust[c]);
    *tail = o;
    tail = &o->next;
  }
  const auto &hooks = velmora::hooks::query_xml();
  if (xml) {
    q->xml_flags = QB_XML | QB_XML_TO;
    // The name is given without an ending; the file measured afterwards is bench.xml.
    q->xml_output = owned(env().dir.str() + "/bench");
    if (hooks.start == nullptr || hooks.start(q) != 0) return -1;
  }
  // The counter is a global, so it is reset before the engine runs and copied before the clean-up
  // calls.
  StmtRecordCount = 0;
  if (qengine(q) != 0) return -1;
  const int counted = StmtRecordCount;
  if (xml) hooks.finish(q, counted);
  Pclose(kChannel);
  ReportRelease(h);
  velmora::query::release_row_state(q);
  // The columns and the table live on this stack frame, so what they hold is released here by
  // hand.
  for (int c = 0; c < kColumns; ++c)
    ClearColumnValue(&cols[c]);
  KQfree(table.name.data);
  // Cleared first so that FreeStmtContext does not get a block pointing at the local table.
  q->tables = nullptr;
  FreeStmtContext(q);
  cx.stmt = cx.block = nullptr;
  return counted;
}

void BM_LIST_columns_to_hold_file(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  velmora::bench::LoopClock clock;
  int counted = 0;
  for (auto _ : state)
    if ((counted = run_list(false)) < 0) return state.SkipWithError("listing failed");
  g_columns_ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
}

void BM_LIST_TOXML_to_file(benchmark::State &state) {
  if (!env().ok) return state.SkipWithError("file not made");
  velmora::bench::LoopClock clock;
  int counted = 0;
  for (auto _ : state)
    if ((counted = run_list(true)) < 0) return state.SkipWithError("TOXML listing failed");
  const double ns = clock.ns_per_op(state);
  state.counters["records"] = counted;
  std::error_code ec;
  // Passing ec makes a missing file come back as an error code instead of an exception.
  state.counters["xml_bytes"] = static_cast<double>(std::filesystem::file_size(env().dir.str() + "/bench.xml", ec));
  // For example, 900 ms for TOXML over 600 ms for columns gives 1.5, within the goal of 2.
  if (g_columns_ns > 0) state.counters["x_columns"] = ns / g_columns_ns;
  state.counters["goal"] = kGoal;
}

} // namespace

// This one must stay registered first, as the TOXML run needs its time. Real time is used so that
// waiting on file output counts.
BENCHMARK(BM_LIST_columns_to_hold_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LIST_TOXML_to_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "x_columns");
    // The columnar run has no x_columns and yields an empty string.
    if (x == nullptr) return {};
    char line[128];
    std::snprintf(line, sizeof line, "TOXML over columns: %.2f (goal %.1f)", *x, kGoal);
    return line;
  });
}
