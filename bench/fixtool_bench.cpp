// A full check of a hashed file with the check-and-repair library (every
// group walked item by item with fixtool_StartGroup and fixtool_NextItem,
// each item measured, the block map filled, as kqfixfile does) beside the
// floor, reading the same file from start to end with pread in group-size
// blocks, in the same run. ratio_to_floor is the check's time over the
// floor's; ratio_to_goal that ratio over 2, the figure the check must stay
// within (at most 1).
//
// The file: 2 KB groups of 15 records of 100 bytes, every eighth group with
// an overflow block after the groups, 1 GB in all; VELMORA_FIXTOOL_BENCH_MB
// sets another size in megabytes. Both read the file from the page cache
// (it was just written).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/fixtool.h"

namespace fx = velmora::fixtool;
using namespace velmora::test;

namespace {

constexpr double kGoal = 2.0;
constexpr int kPerGroup = 15;

long megabytes() {
  const char *v = std::getenv("VELMORA_FIXTOOL_BENCH_MB");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n > 0 ? n : 1024;
}

struct BenchFile {
  TempDir dir{"velmora-fixbench"};
  HashedFileSpec spec;
  std::string path;
  std::int64_t size = 0;

  BenchFile() {
    spec.layout = 3;
    spec.revision = 0x10C;
    spec.separation = 4;
    const std::int64_t G = spec.group_size();
    spec.modulus = megabytes() * 1024 * 1024 / G * 8 / 9; // room for the overflow blocks
    path = dir.str() + "/BIG";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto header = build_header(spec);
    header.resize(static_cast<std::size_t>(spec.data_start()), 0);
    out.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<std::vector<unsigned char>> overflow;
    int k = 0;
    for (std::int64_t g = 0; g < spec.modulus; ++g) {
      TestGroup tg;
      tg.primary = spec.data_start() + g * G;
      tg.blocks.emplace_back();
      for (int i = 0; i < kPerGroup; ++i) {
        TestItem it;
        it.key = "K" + std::to_string(g) + "." + std::to_string(i);
        it.data = std::string(100, 'r');
        tg.blocks[0].push_back(it);
      }
      TestItem tail;
      tail.free = true;
      tg.blocks[0].push_back(tail);
      if (g % 8 == 0) {
        tg.overflow.push_back(overflow_offset(spec, k++));
        TestItem it;
        it.key = "O" + std::to_string(g);
        it.data = std::string(100, 'o');
        tg.blocks.push_back({it});
      }
      auto images = build_group(spec, tg);
      out.write(reinterpret_cast<const char *>(images[0].data()), G);
      if (images.size() > 1) overflow.push_back(std::move(images[1]));
    }
    for (const auto &b : overflow)
      out.write(reinterpret_cast<const char *>(b.data()), G);
    size = static_cast<std::int64_t>(out.tellp());
  }
};

BenchFile &file() {
  static auto *f = new BenchFile;
  return *f;
}

void BM_FullCheck(benchmark::State &state) {
  BenchFile &f = file();
  std::int64_t records = 0;
  for (auto _ : state) {
    if (fixtool_OpenFile("BIG", f.dir.str().c_str(), 0) != FIXTOOL_OK || fixtool_ReadHeader() != FIXTOOL_OK) {
      state.SkipWithError("the file does not open");
      return;
    }
    fx::describe_from_header(255);
    const std::int64_t m = fx::modulus();
    for (std::int64_t g = 1; g <= m; ++g) {
      if (fx::walk().group != g && fixtool_StartGroup(g, 1) != FIXTOOL_OK) continue;
      for (;;) {
        STR key{}, data{};
        benchmark::DoNotOptimize(fixtool_MeasureItem(&key, &data));
        if (fixtool_NextItem() != FIXTOOL_OK || fx::walk().group != g) break;
      }
    }
    records = fx::walk().records;
    fixtool_CloseDescriptor();
    fixtool_FreeBuffers();
    fixtool_CloseFile();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_PreadFloor(benchmark::State &state) {
  BenchFile &f = file();
  const int h = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> block(static_cast<std::size_t>(f.spec.group_size()));
  for (auto _ : state) {
    for (std::int64_t at = 0; at < f.size; at += f.spec.group_size())
      benchmark::DoNotOptimize(::pread(h, block.data(), block.size(), at));
  }
  ::close(h);
  state.SetBytesProcessed(state.iterations() * f.size);
}

BENCHMARK(BM_PreadFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
  double floor = 0;
  return velmora::bench::run_with_ratio_lines(argc, argv, [&](const velmora::bench::Run &r) -> std::string {
    const double t = r.GetAdjustedRealTime();
    if (r.benchmark_name().find("PreadFloor") != std::string::npos) {
      floor = t;
      return "";
    }
    if (floor <= 0) return "";
    const double ratio = t / floor;
    return "ratio_to_floor " + std::to_string(ratio) + ", ratio_to_goal " + std::to_string(ratio / kGoal) +
           " (goal: within " + std::to_string(kGoal) + " times the floor)";
  });
}
