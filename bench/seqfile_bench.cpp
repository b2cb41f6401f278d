// READSEQ and WRITESEQ beside C++ streams: an assembled loop copies a file
// of 100-byte lines line by line
//
//   OPENSEQ "in.txt" TO IN ELSE NULL ; OPENSEQ "out.txt" TO OUT ELSE NULL
//   LOOP : READSEQ L FROM IN ELSE EXIT : WRITESEQ L ON OUT ELSE NULL : REPEAT
//
// beside the floor: std::getline from an ifstream and fwrite of each line
// with its carriage return and line feed, in the same run. ratio_to_floor
// is the statements' time over the floor's; ratio_to_goal that ratio over
// 3, the figure the statements must stay within (at most 1).
// VELMORA_SEQ_BENCH_MB sets another size in megabytes (100 by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "attached_engine.h"
#include "object_assembler.h"
#include "temp_dir.h"
#include "velmora/basic.h"
#include "velmora/errlayer.h"

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;

namespace {

constexpr int kLineSize = 100; // with its line feed
constexpr double kGoal = 3.0;

long megabytes() {
  const char *v = std::getenv("VELMORA_SEQ_BENCH_MB");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n > 0 ? n : 100;
}

std::vector<unsigned char> copy_program() {
  A a;
  auto in = a.temp(), out = a.temp(), line = a.temp();
  const uint32_t top = a.label(), end = a.label();
  a.op(OP_OPENPSEQ, {A::in(a.const_string("in.txt")), A::in(in)});
  a.op(OP_OPENPSEQ, {A::in(a.const_string("out.txt")), A::in(out)});
  a.place(top);
  a.op(OP_READSEQ, {A::in(in), A::in(line)});
  a.op(OP_JUMPF, {A::target(end)});
  a.op(OP_WRITESEQ, {A::in(line), A::in(out)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_CLOSESEQ, {A::in(in)});
  a.op(OP_CLOSESEQ, {A::in(out)});
  a.op(OP_RETURN);
  return a.build();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double floor_seconds(const std::string &folder) {
  const auto t0 = std::chrono::steady_clock::now();
  std::ifstream in(folder + "/in.txt", std::ios::binary);
  FILE *out = std::fopen((folder + "/floor.txt").c_str(), "wb");
  if (!in || out == nullptr) return 0;
  std::string line;
  while (std::getline(in, line)) {
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fclose(out);
  return seconds_since(t0);
}

double statement_seconds(const std::string &folder) {
  velmora::test::write_file(folder + "/COPY", copy_program());
  double s = 0;
  const int rc = velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(4, "COPY", folder.c_str(), &p, &kind) != 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    velmora::execute(p, 0, nullptr, nullptr, 0);
    s = seconds_since(t0);
  });
  return rc == 0 ? s : 0;
}

void BM_ReadseqWriteseqBesideStreams(benchmark::State &state) {
  velmora::test::AttachedEngine engine;
  if (!engine.ok()) {
    state.SkipWithError("the engine did not attach");
    return;
  }
  Warnmode = 1;
  velmora::test::TempDir dir("velmora-bench-seq");
  const long lines = megabytes() * 1000 * 1000 / kLineSize;
  {
    FILE *f = std::fopen((dir.str() + "/in.txt").c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("the input was not made");
      return;
    }
    std::string line(kLineSize - 1, 'x');
    line += '\n';
    for (long i = 0; i < lines; ++i)
      std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  if (chdir(dir.str().c_str()) != 0) {
    state.SkipWithError("no folder");
    return;
  }
  double basic = 0, floor = 0;
  for (auto _ : state) {
    std::filesystem::remove(dir.str() + "/out.txt");
    floor += floor_seconds(dir.str());
    basic += statement_seconds(dir.str());
    if (std::filesystem::file_size(dir.str() + "/out.txt") != std::filesystem::file_size(dir.str() + "/floor.txt")) {
      state.SkipWithError("the copies differ");
      return;
    }
  }
  const double ratio = basic / floor;
  state.counters["ratio_to_floor"] = ratio;
  state.counters["ratio_to_goal"] = ratio / kGoal;
  std::printf("READSEQ and WRITESEQ of %ld lines: %.3f s beside %.3f s from C++; ratio %.3f, to the %.0f figure %.3f\n",
              lines, basic, floor, ratio, kGoal, ratio / kGoal);
}

} // namespace

BENCHMARK(BM_ReadseqWriteseqBesideStreams)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
