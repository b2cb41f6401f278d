// Record-lock load: N processes each take and release 100,000 update locks
// on random record IDs of one file, as the file layer takes them (READ latch
// with the lock, latch let go; READ latch again, latch and lock given back).
// A refused request is asked again at once, so no process sleeps in a lock
// wait; the refusals are counted. Compare locks per second for 1 and 8
// processes. The program makes a temporary engine home of its own.
#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr int kLocksPerProcess = 100000;
constexpr int kIdSpace = 1000000;

STR id_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// One process's share; returns the number of refusals it met.
int run_process(unsigned seed) {
  if (shminit(1) != 0) return -1;
  fdesc f{};
  f.fd_ino = 4242;
  f.fd_dev = 3;
  f.fd_type = 18;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, kIdSpace - 1);
  int refusals = 0;
  for (int n = 0; n < kLocksPerProcess; ++n) {
    const int k = pick(rng);
    const std::string key = "ORD" + std::to_string(k);
    const int64_t group = int64_t{2048} * (k % 1009 + 1);
    int rc;
    while ((rc = DBrsemp(&f, group, id_of(key), LK_READ | LK_READU, 0)) > 0)
      ++refusals;
    if (rc != 0) return -1;
    DBrsemv(&f, group, id_of(""), LK_READ);
    if (DBrsemp(&f, group, id_of(key), LK_READ, LK_WAIT) != 0) return -1;
    if (DBrsemv(&f, group, id_of(key), LK_READ | LK_KIND_MASK) != 0) return -1;
  }
  return refusals;
}

void BM_RecordLocks(benchmark::State &state) {
  const int procs = static_cast<int>(state.range(0));
  long refusals = 0;
  bool failed = false;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    for (int p = 0; p < procs; ++p) {
      if (fork() == 0) {
        close(fds[0]);
        velmora::start_new_group(); // a session of its own, with its own signature
        int r = run_process(1234u + static_cast<unsigned>(p));
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
      }
    }
    close(fds[1]);
    for (int p = 0; p < procs; ++p) {
      int r = -1;
      if (read(fds[0], &r, sizeof r) != sizeof r || r < 0)
        failed = true;
      else
        refusals += r;
    }
    close(fds[0]);
    while (wait(nullptr) > 0) {
    }
  }
  if (failed) state.SkipWithError("a process failed a lock request");
  state.counters["locks_per_second"] = benchmark::Counter(
      double(procs) * kLocksPerProcess * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refusals"] = double(refusals);
}
BENCHMARK(BM_RecordLocks)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A temporary home, registry store and IPC namespace for the run.
struct BenchHome {
  std::filesystem::path root;
  std::string ns;
  BenchHome() {
    char tmpl[] = "/tmp/velmora-lockbench-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root / "home");
    std::ofstream(root / "home/.kqconfig") << "RLTABSZ 200\n";
    std::ofstream(root / "registry") << "[SOFTWARE\\Orvik\\Velmora\\CurrentVersion]\nKqHome="
                                     << (root / "home").string()
                                     << "\nEventLog=" << (root / "events.log").string() << "\n";
    ns = "lb" + std::to_string(getpid());
    setenv("VELMORA_REGISTRY", (root / "registry").c_str(), 1);
    setenv("VELMORA_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("TEMP", root.c_str(), 1);
  }
  ~BenchHome() {
    velmora_detach();
    velmora::os::ipc_purge(ns);
    std::filesystem::remove_all(root);
  }
};

} // namespace

int main(int argc, char **argv) {
  BenchHome home;
  if (!velmora_attach() || shminit(1) != 0) {
    std::fprintf(stderr, "lock_bench: unable to attach the engine\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
