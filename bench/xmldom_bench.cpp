// The XML document library on a 10 MB document: Q7_XDOMOpen (parse) and
// Q7_XDOMOpen followed by Q7_XDOMWrite to a file, in MB/s of the document,
// beside Xerces' own samples at the same settings measured in the same run:
// DOMCount (its own parse time; validation auto, namespaces on) for the
// open, DOMPrint (process wall time; the same parse, pretty print, split
// CDATA sections and discard default content on, no byte-order mark) for
// open plus write, and xmllint --noout (wall time) as a second reference
// for the open. Each reference is the best of three runs. The goal is a
// ratio of at least 0.8 to the samples. VELMORA_XMLDOM_BENCH_MB sets
// another size.
#include "bench_cleanup.h"
#include "ratio_lines.h"
#include "velmora/xmldom.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr double kGoal = 0.8;
constexpr double kMB = 1024.0 * 1024.0;
constexpr int kReferenceRuns = 3;

struct Document {
  std::string path;
  double mb = 0;
};

const Document &document() {
  static const Document doc = [] {
    const char *env = std::getenv("VELMORA_XMLDOM_BENCH_MB");
    const double want = env ? std::atof(env) : 10.0;
    Document d;
    d.path = velmora::bench::folder() + "/orders.xml";
    std::ofstream out(d.path, std::ios::binary);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orders xmlns:x=\"urn:extra\">\n";
    for (long i = 0; text.size() < want * kMB; ++i) {
      text += "  <order id=\"" + std::to_string(i) + "\" status=\"" + (i % 3 ? "open" : "shipped") +
              "\">\n    <customer x:code=\"C" + std::to_string(i % 977) + "\">Customer number " +
              std::to_string(i) + " &amp; sons</customer>\n";
      for (int k = 0; k < 3; ++k)
        text += "    <item sku=\"SKU-" + std::to_string((i * 7 + k) % 10007) + "\" qty=\"" + std::to_string(k + 1) +
                "\">Widget, size " + std::to_string(k) + "</item>\n";
      text += "    <!-- checked --><note><![CDATA[fragile <handle> with care]]></note>\n  </order>\n";
    }
    text += "</orders>\n";
    out << text;
    d.mb = static_cast<double>(text.size()) / kMB;
    return d;
  }();
  return doc;
}

// Runs argv with its standard output into out (when given) and returns the
// wall time in seconds, or a negative value when the program failed.
double run_program(const std::vector<std::string> &args, std::string *out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out)
    *out = text;
  return seconds;
}

// The best of a few runs of a reference program, in seconds; negative when
// it is not installed or fails. With own_time the program's printed "N ms"
// counts instead of the wall time.
double best_of(const std::vector<std::string> &args, bool own_time) {
  double best = -1;
  for (int i = 0; i < kReferenceRuns; ++i) {
    std::string out;
    double t = run_program(args, &out);
    if (t < 0)
      return -1;
    if (own_time) {
      const auto colon = out.find(": ");
      if (colon == std::string::npos)
        return -1;
      t = std::atof(out.c_str() + colon + 2) / 1000.0;
    }
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

void set_reference(benchmark::State &state, const char *name, double seconds) {
  if (seconds <= 0)
    return;
  state.counters[std::string(name) + "_MB/s"] = document().mb / seconds;
}

void BM_XDOMOpen(benchmark::State &state) {
  const Document &doc = document();
  for (auto _ : state) {
    XDOMObject *h = Q7_XDOMOpen(doc.path.c_str(), 0);
    if (!h) {
      state.SkipWithError(U_XMLGetErrMsg());
      return;
    }
    Q7_XDOMClose(h);
  }
  state.counters["MB/s"] = benchmark::Counter(doc.mb * static_cast<double>(state.iterations()) * kMB,
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  set_reference(state, "DOMCount", best_of({"DOMCount", "-v=auto", "-n", doc.path}, true));
  set_reference(state, "xmllint", best_of({"xmllint", "--noout", doc.path}, false));
}

void BM_XDOMOpenWrite(benchmark::State &state) {
  const Document &doc = document();
  const std::string out = velmora::bench::folder() + "/written.xml";
  for (auto _ : state) {
    XDOMObject *h = Q7_XDOMOpen(doc.path.c_str(), 0);
    if (!h || !Q7_XDOMWrite(h, nullptr, out.c_str())) {
      state.SkipWithError(U_XMLGetErrMsg());
      Q7_XDOMClose(h);
      return;
    }
    Q7_XDOMClose(h);
  }
  state.counters["MB/s"] = benchmark::Counter(doc.mb * static_cast<double>(state.iterations()) * kMB,
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  const std::string sample_out = velmora::bench::folder() + "/sample.xml";
  set_reference(state, "DOMPrint",
                best_of({"DOMPrint", "-v=auto", "-n", "-wfpp=on", "-wscs=on", "-wddc=on", "-wbom=off",
                         "-wfile=" + sample_out, doc.path},
                        false));
}

BENCHMARK(BM_XDOMOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_XDOMOpenWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
  using velmora::bench::counter;
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *ours = counter(r, "MB/s");
    if (!ours)
      return std::string();
    std::string line;
    char buf[160];
    for (const char *ref : {"DOMCount", "DOMPrint", "xmllint"}) {
      const double *theirs = counter(r, (std::string(ref) + "_MB/s").c_str());
      if (!theirs)
        continue;
      std::snprintf(buf, sizeof buf, "%s%.1f MB/s beside %s %.1f MB/s: ratio %.2f (goal %.1f)",
                    line.empty() ? "" : "; ", *ours / kMB, ref, *theirs, *ours / kMB / *theirs, kGoal);
      line += buf;
    }
    return line;
  });
}
