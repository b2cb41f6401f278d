// Runs a program's benchmarks with the usual console table and, after each
// run's row, a line of its own: the ratio to the floor beside the figure
// asked for, where the program gives one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

using Run = benchmark::BenchmarkReporter::Run;

// line gives the text printed after a run's row (nothing when empty).
inline int run_with_ratio_lines(int argc, char **argv, std::function<std::string(const Run &)> line) {
  benchmark::Initialize(&argc, argv);
  struct Reporter : benchmark::ConsoleReporter {
    std::function<std::string(const Run &)> line;
    void ReportRuns(const std::vector<Run> &runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto &r : runs)
        if (const std::string text = line(r); !text.empty()) std::printf("  %s\n", text.c_str());
    }
  } reporter;
  reporter.line = std::move(line);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The value of a run's counter, or nothing.
inline const double *counter(const Run &r, const char *name) {
  const auto it = r.counters.find(name);
  return it == r.counters.end() ? nullptr : &it->second.value;
}

} // namespace velmora::bench
