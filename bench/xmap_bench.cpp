// The mapping engine reading a document of 100,000 order elements into
// records: Q7_XDOMOpen of the text, Q7_XMAPOpen (which reads every record)
// and Q7_XMAPReadNext to the end, in records per second, beside the parse
// floor measured in the same run: Q7_XDOMOpen of the same text and an XPath
// walk over its order elements (Q7_XDOMEvaluate of "count(/orders/order)";
// the XPath engine sorts the nodes of a step taken from many nodes into
// document order one by one, so a deeper walk measures that sort rather
// than the parse). The goal is at most twice the floor's
// time (a ratio of at least 0.5). VELMORA_XMAP_BENCH_ORDERS sets another
// count.
#include "ratio_lines.h"
#include "velmora/xmldom.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr double kGoal = 0.5;
constexpr int kRuns = 5;

long order_count() {
  const char *env = std::getenv("VELMORA_XMAP_BENCH_ORDERS");
  return env ? std::atol(env) : 100000;
}

const std::string &document() {
  static const std::string text = [] {
    std::string t = "<?xml version=\"1.0\"?>\n<orders>\n";
    for (long i = 0; i < order_count(); ++i) {
      t += "  <order id=\"" + std::to_string(i) + "\"><customer>Customer " + std::to_string(i % 977) +
           "</customer>";
      for (int k = 0; k < 3; ++k)
        t += "<item sku=\"S" + std::to_string((i * 7 + k) % 10007) + "\" qty=\"" + std::to_string(k + 1) + "\"/>";
      t += "</order>\n";
    }
    return t + "</orders>\n";
  }();
  return text;
}

const char kMapping[] = "<Q7XMAP><TABLECLASSMAP MapName=\"ORDER\" StartNode=\"/orders/order\" TableName=\"ORDERS\">"
                        "<ColumnMap Column=\"@ID\" Node=\"@id\"/><ColumnMap Column=\"CUSTOMER\" Node=\"customer\"/>"
                        "<ColumnMap Column=\"SKU\" Node=\"item,@sku\"/><ColumnMap Column=\"QTY\" Node=\"item,@qty\"/>"
                        "</TABLECLASSMAP></Q7XMAP>";

// The dictionary the engine would give: the record ID and three fields.
const std::map<std::string, int> kFields = {{"@ID", 0}, {"CUSTOMER", 1}, {"SKU", 2}, {"QTY", 3}};

void *open_dictionary(const char *) { return const_cast<std::map<std::string, int> *>(&kFields); }
int read_item(void *, const char *column, int *multivalued, char **, int *length) {
  const auto it = kFields.find(column);
  if (it == kFields.end())
    return -2;
  *multivalued = it->second >= 2;
  *length = 0;
  return it->second;
}
void close_dictionary(void *) {}

void register_engine() {
  Q7_XMLInitial(&open_dictionary, &read_item, &close_dictionary, nullptr, nullptr, nullptr);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One read of the document through the map: the records read, or -1.
long read_once(XDOMObject *mapping) {
  XDOMObject *doc = Q7_XDOMOpen(document().c_str(), 1);
  char *first = nullptr;
  XMAPObject *map = doc ? Q7_XMAPOpen(doc, mapping, &first, 0xFE, 0xFD, 0xFC, 0x80, XMAP_MODE_READ) : nullptr;
  long records = map ? 0 : -1;
  char *record = nullptr;
  while (map && Q7_XMAPReadNext(map, "ORDER", &record) == 0)
    ++records;
  Q7_XMAPClose(map);
  Q7_XDOMClose(doc);
  return records;
}

// The parse floor: open the document and walk its orders with XPath.
bool floor_once() {
  XDOMObject *doc = Q7_XDOMOpen(document().c_str(), 1);
  if (!doc)
    return false;
  const char *count = Q7_XDOMEvaluate(doc, "count(/orders/order)", nullptr);
  benchmark::DoNotOptimize(count);
  Q7_XDOMClose(doc);
  return count != nullptr;
}

// Both are timed in turns, the best of a few runs each, so that neither
// pays alone for a cold heap or a busy moment of the machine.
void BM_XMAPReadNext(benchmark::State &state) {
  register_engine();
  XDOMObject *mapping = Q7_XDOMOpen(kMapping, 1);
  double ours = -1;
  double floor = -1;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (read_once(mapping) != order_count()) {
        state.SkipWithError(U_XMLGetErrMsg());
        break;
      }
      const double t = seconds_since(start);
      ours = ours < 0 || t < ours ? t : ours;
      start = std::chrono::steady_clock::now();
      if (!floor_once()) {
        state.SkipWithError(U_XMLGetErrMsg());
        break;
      }
      const double f = seconds_since(start);
      floor = floor < 0 || f < floor ? f : floor;
    }
  }
  Q7_XDOMClose(mapping);
  if (ours > 0 && floor > 0) {
    state.counters["records/s"] = static_cast<double>(order_count()) / ours;
    state.counters["floor_records/s"] = static_cast<double>(order_count()) / floor;
  }
}

BENCHMARK(BM_XMAPReadNext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv) {
  using velmora::bench::counter;
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *ours = counter(r, "records/s");
    const double *floor = counter(r, "floor_records/s");
    if (!ours || !floor)
      return std::string();
    char buf[200];
    std::snprintf(buf, sizeof buf, "%.0f records/s beside the parse floor (open and XPath walk) %.0f records/s: "
                  "ratio %.2f (goal %.1f)", *ours, *floor, *ours / *floor, kGoal);
    return std::string(buf);
  });
}
