// New files: the ways of writing the empty groups of a new file (one write
// per group, large writes of many groups, the area reserved with fallocate
// and then written group by group), each followed by what matters after
// creation: 2 KB block writes at random group offsets of the new file, as
// record writes make them. File creation keeps the way under which these
// later writes are fastest (kCreateGroupFill in velmora/filecreate.h).
//
// Each run makes a file of 40,000 groups of 2 KB (80 MB) on the temporary
// folder's file system, times its creation (create_ms), then times the
// pwrites. The summary prints each way's write rate, its ratio to the
// fastest way (the floor: a plain pwrite loop into the best-laid file) and
// the rate asked for (several times 85,000 a second, measured at about
// 461,000 a second for a file written group by group).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/filecreate.h"

namespace {

using velmora::storage::GroupFill;

constexpr int kGroup = 2048;
constexpr std::int64_t kGroups = 40000;
constexpr double kAskedRate = 461000.0;

const char *name_of(GroupFill how) {
  switch (how) {
  case GroupFill::ByGroup:
    return "group by group";
  case GroupFill::OneWrite:
    return "one large write";
  case GroupFill::Fallocate:
    return "fallocate + groups";
  }
  return "?";
}

std::map<GroupFill, double> &rates() {
  static std::map<GroupFill, double> r;
  return r;
}

void later_writes(benchmark::State &state, GroupFill how) {
  velmora::test::TempDir dir("velmora-cbench");
  const std::string path = dir.str() + "/F";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  std::vector<unsigned char> group(kGroup, 0);
  group[4] = kGroup & 0xFF;
  group[5] = kGroup >> 8;
  group[10] = 0x02;
  const auto t0 = std::chrono::steady_clock::now();
  if (!velmora::storage::write_empty_groups(fd, kGroup, kGroups, group, how)) {
    state.SkipWithError("cannot write the groups");
    ::close(fd);
    return;
  }
  const double create_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 gen(11);
  std::vector<unsigned char> block(kGroup, 0x5A);
  for (auto _ : state) {
    const std::int64_t g = gen() % kGroups;
    if (::pwrite(fd, block.data(), kGroup, static_cast<off_t>(kGroup + g * kGroup)) != kGroup) {
      state.SkipWithError("pwrite failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["create_ms"] = create_ms;
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rates()[how] = 0; // filled from the reported rate below
}

class Summary : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      const double secs =
          r.GetAdjustedRealTime() * r.iterations / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const double rate = secs > 0 ? static_cast<double>(r.iterations) / secs : 0;
      for (GroupFill how : {GroupFill::ByGroup, GroupFill::OneWrite, GroupFill::Fallocate})
        if (r.benchmark_name().find(name_tag(how)) != std::string::npos) rates()[how] = rate;
    }
  }
  static std::string name_tag(GroupFill how) {
    switch (how) {
    case GroupFill::ByGroup:
      return "/by_group";
    case GroupFill::OneWrite:
      return "/one_write";
    case GroupFill::Fallocate:
      return "/fallocate";
    }
    return "";
  }
};

BENCHMARK_CAPTURE(later_writes, by_group, GroupFill::ByGroup)
    ->Iterations(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(later_writes, one_write, GroupFill::OneWrite)
    ->Iterations(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(later_writes, fallocate, GroupFill::Fallocate)
    ->Iterations(200000)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double best = 0;
  for (const auto &[how, rate] : rates())
    best = std::max(best, rate);
  std::printf("\n%-20s %14s %14s %14s\n", "empty groups", "2 KB writes/s", "to fastest", "to 461,000/s");
  for (const auto &[how, rate] : rates())
    std::printf("%-20s %14.0f %14.2f %14.2f%s\n", name_of(how), rate, best > 0 ? rate / best : 0,
                rate / kAskedRate,
                how == velmora::storage::kCreateGroupFill ? "  (file creation's way)" : "");
  benchmark::Shutdown();
  return 0;
}
