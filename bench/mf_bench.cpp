// Managed file handles on their hot path: a read through a handle that is
// open costs MFcheck (no system call) plus the read itself; compared with a
// plain read, and with the reopen path when six files share a table of four.
//
// System calls of the cached path, counted with
//   strace -c -f ./bench_mf_bench --benchmark_filter=ManagedReadCached
// show read(2) once per iteration and lseek(2) only for the rewind every
// 2048 reads, the same as the plain read; the unit test
// ManagedFiles.ACachedManagedReadMakesNoOtherSystemCall proves it under
// strict seccomp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_cleanup.h"
#include "velmora/mf.h"
#include "velmora/netfile.h"

namespace {

constexpr int kBlock = 512;
constexpr int kFileSize = 1 << 20;

std::string make_file(const std::filesystem::path &dir, const std::string &name) {
  auto p = dir / name;
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  std::vector<char> data(kFileSize, 'v');
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
  return p.string();
}

struct BenchDir {
  BenchDir() {
    std::string tmpl = velmora::bench::folder() + "/mf-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void BM_PlainRead(benchmark::State &state) {
  BenchDir dir;
  std::string p = make_file(dir.path, "plain");
  int fd = ::open(p.c_str(), O_RDONLY);
  char buf[kBlock];
  int64_t at = 0;
  for (auto _ : state) {
    if (at == kFileSize) {
      ::lseek(fd, 0, SEEK_SET);
      at = 0;
    }
    benchmark::DoNotOptimize(::read(fd, buf, kBlock));
    at += kBlock;
  }
  ::close(fd);
}
BENCHMARK(BM_PlainRead);

void BM_ManagedReadCached(benchmark::State &state) {
  BenchDir dir;
  std::string p = make_file(dir.path, "managed");
  velmora::storage::mf_table_init(50);
  MF mf{};
  if (MFopen(&mf, p.data(), MF_READ, 1) != 0) std::abort();
  char buf[kBlock];
  int64_t at = 0;
  for (auto _ : state) {
    if (MFcheck(&mf) != 0) std::abort();
    if (at == kFileSize) {
      netlseekdisp(mf.mf_fd, 0, 0, SEEK_SET, 1);
      at = 0;
    }
    benchmark::DoNotOptimize(netread(mf.mf_fd, buf, kBlock));
    at += kBlock;
  }
  MFclose(&mf);
}
BENCHMARK(BM_ManagedReadCached);

// Six files read in turn through a table of four: every check reopens.
void BM_ManagedReadReopening(benchmark::State &state) {
  BenchDir dir;
  velmora::storage::mf_table_init(4);
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i)
    paths.push_back(make_file(dir.path, "r" + std::to_string(i)));
  std::vector<MF> mf(6);
  for (int i = 0; i < 6; ++i)
    if (MFopen(&mf[i], paths[i].data(), MF_READ, 1) != 0) std::abort();
  char buf[kBlock];
  int i = 0;
  for (auto _ : state) {
    MF &m = mf[i];
    if (MFcheck(&m) != 0) std::abort();
    if (netread(m.mf_fd, buf, kBlock) != kBlock) netlseekdisp(m.mf_fd, 0, 0, SEEK_SET, 1);
    i = (i + 1) % 6;
  }
  for (auto &m : mf)
    MFclose(&m);
  velmora::storage::mf_table_init(50);
}
BENCHMARK(BM_ManagedReadReopening);

} // namespace

BENCHMARK_MAIN();
