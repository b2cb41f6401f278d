// XPath and XSLT through the XML document library as a document grows from
// 1,000 to 100,000 elements (an orders root, each order an element with an
// id attribute and one item element of text):
//   Count         Q7_XDOMEvaluate of "count(//*)" on a document just opened
//                 (the view of the document built, then the count)
//   Transform     Q7_XDOMTransform of a style sheet listing every order's id
//                 to a text, on a document just opened
//   LocateChange  a loop of Q7_XDOMLocate of one order by its id, then
//                 Q7_XDOMSetNodeValue of that order's item text; each change
//                 makes the next locate build the view again
// Each prints its time per element (per element and turn of the loop) and,
// for the larger documents, its ratio to the 1,000-element figure (goal:
// within 2, that is linear time). VELMORA_XPATH_BENCH_ELEMENTS sets the
// larger size.
#include "bench_cleanup.h"
#include "ratio_lines.h"
#include "velmora/xmldom.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr double kGoal = 2.0;
constexpr int kSmall = 1000;
constexpr int kLoopTurns = 20;
constexpr int kRuns = 3;

// The per-element figure of each benchmark at kSmall elements.
std::map<std::string, double> &small_figures() {
  static std::map<std::string, double> figures;
  return figures;
}

int large_size() {
  const char *env = std::getenv("VELMORA_XPATH_BENCH_ELEMENTS");
  return env ? std::max(kSmall, std::atoi(env)) : 100000;
}

// A document of about elements elements: the root and (elements - 1) / 2
// orders of two elements each.
std::string document_text(int elements) {
  std::string text = "<orders>";
  const int orders = (elements - 1) / 2;
  for (int i = 0; i < orders; ++i)
    text += "<order id='" + std::to_string(i) + "'><item>widget " + std::to_string(i) + "</item></order>";
  text += "</orders>";
  return text;
}

int element_count(int elements) { return 1 + 2 * ((elements - 1) / 2); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Records the per-element time of the run (ns) and its ratio to the small
// document's.
void report(benchmark::State &state, const char *name, double ns_per_element) {
  const int elements = static_cast<int>(state.range(0));
  state.counters["ns_per_element"] = ns_per_element;
  if (elements == kSmall)
    small_figures()[name] = ns_per_element;
  else if (auto it = small_figures().find(name); it != small_figures().end())
    state.counters["x_small"] = ns_per_element / it->second;
}

XDOMObject *open_document(benchmark::State &state, const std::string &text) {
  XDOMObject *doc = Q7_XDOMOpen(text.c_str(), 1);
  if (!doc)
    state.SkipWithError(U_XMLGetErrMsg());
  return doc;
}

void BM_Count(benchmark::State &state) {
  const std::string text = document_text(static_cast<int>(state.range(0)));
  const std::string want = std::to_string(element_count(static_cast<int>(state.range(0))));
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    XDOMObject *doc = open_document(state, text);
    if (!doc)
      return;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const char *count = Q7_XDOMEvaluate(doc, "count(//*)", "");
    best = std::min(best, seconds_since(t0));
    state.PauseTiming();
    const bool right = count && want == count;
    Q7_XDOMClose(doc);
    state.ResumeTiming();
    if (!right) {
      state.SkipWithError("the count is wrong");
      return;
    }
  }
  report(state, "Count", best * 1e9 / element_count(static_cast<int>(state.range(0))));
}

void BM_Transform(benchmark::State &state) {
  static const char sheet[] = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                              "<xsl:output method='text'/>"
                              "<xsl:template match='/'><xsl:for-each select='//order'>"
                              "<xsl:value-of select='@id'/><xsl:text>,</xsl:text></xsl:for-each></xsl:template>"
                              "</xsl:stylesheet>";
  const std::string text = document_text(static_cast<int>(state.range(0)));
  const std::size_t orders = static_cast<std::size_t>((state.range(0) - 1) / 2);
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    XDOMObject *doc = open_document(state, text);
    if (!doc)
      return;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const char *out = static_cast<const char *>(Q7_XDOMTransform(doc, sheet, 1, 1, nullptr));
    best = std::min(best, seconds_since(t0));
    state.PauseTiming();
    std::size_t commas = 0;
    for (const char *p = out; p && *p; ++p)
      commas += *p == ',';
    Q7_XDOMClose(doc);
    state.ResumeTiming();
    if (commas != orders) {
      state.SkipWithError(out ? "the transform lists the wrong orders" : U_XMLGetErrMsg());
      return;
    }
  }
  report(state, "Transform", best * 1e9 / element_count(static_cast<int>(state.range(0))));
}

void BM_LocateChange(benchmark::State &state) {
  const int elements = static_cast<int>(state.range(0));
  const std::string text = document_text(elements);
  const int orders = (elements - 1) / 2;
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    XDOMObject *doc = open_document(state, text);
    if (!doc)
      return;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bool right = true;
    for (int turn = 0; turn < kLoopTurns && right; ++turn) {
      const int id = static_cast<int>((static_cast<long>(turn) * 7919) % orders);
      const std::string path = "/orders/order[@id='" + std::to_string(id) + "']/item/text()";
      XDOMObject *found = Q7_XDOMLocate(doc, path.c_str(), "");
      right = found && Q7_XDOMSetNodeValue(found, "changed") == 0;
      Q7_XDOMClose(found);
    }
    const double seconds = seconds_since(t0);
    state.PauseTiming();
    const char *changed = Q7_XDOMEvaluate(doc, "count(//item[.='changed'])", "");
    right = right && changed && std::atoi(changed) > 0;
    Q7_XDOMClose(doc);
    state.ResumeTiming();
    if (!right) {
      state.SkipWithError("a locate or a change failed");
      return;
    }
    best = std::min(best, seconds);
  }
  report(state, "LocateChange", best * 1e9 / kLoopTurns / element_count(elements));
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(kSmall)->Arg(large_size()); }

BENCHMARK(BM_Count)->Apply(sizes)->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transform)->Apply(sizes)->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateChange)->Apply(sizes)->Iterations(kRuns)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  using velmora::bench::counter;
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *ns = counter(r, "ns_per_element");
    if (!ns)
      return std::string();
    char line[200];
    const double *x = counter(r, "x_small");
    if (!x) {
      std::snprintf(line, sizeof line, "%.1f ns per element", *ns);
      return std::string(line);
    }
    std::snprintf(line, sizeof line, "%.1f ns per element, x%.2f of the %d-element figure (%.2f of the goal %.0f)",
                  *ns, *x, kSmall, *x / kGoal, kGoal);
    return std::string(line);
  });
}
