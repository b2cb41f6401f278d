// Record writes to a replicated file beside the same writes to a file that
// is not replicated, in the same run: 100-byte records with the ids 1 to N
// into two hashed files made alike, replication on, while a forked process
// stands in for replication process 1 and drains the ring as kqdrlogd
// does (QDRread_data, each record appended to a file). x_plain is the
// replicated writes' time over the plain ones' (goal 1.3 or below). The
// short default count suits a quick run; VELMORA_REPL_BENCH_RECORDS sets
// another (a longer run).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "attached_engine.h"
#include "ratio_lines.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/replication.h"
#include "velmora/service.h"

namespace {

constexpr int kRecordSize = 100;
constexpr double kGoal = 1.3;

int records() {
  const char *v = std::getenv("VELMORA_REPL_BENCH_RECORDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20'000;
}

STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

struct Env {
  velmora::test::AttachedEngine engine{"QDRMODE 1\nQDRBLKS 64\n"};
  velmora::test::TempDir dir{"velmora-replbench"};
  pid_t drainer = -1;
  double plain_ns = 0;

  Env() {
    velmora::ms_set_word(DBshmseg, MS_REPL_STATE, 1);
    const std::string out = dir.str() + "/drained";
    drainer = fork();
    if (drainer == 0) {
      std::FILE *f = std::fopen(out.c_str(), "wb");
      unsigned char rec[QDR_RECORD_MAX];
      while (velmora::ms_entry(DBshmseg, MS_REPL_MAILBOX1, 0) != 1) {
        bool any = false;
        while (QDRread_data(rec) == 1) {
          std::fwrite(rec, 1, velmora::load_le32(rec + QDR_LENGTH), f);
          any = true;
        }
        if (!any) QDRnapms(1);
      }
      std::fclose(f);
      _exit(0);
    }
    velmora::ms_set_word(DBshmseg, MS_QDRLOG_PID, static_cast<uint32_t>(drainer));
  }
  ~Env() {
    QDRset_shm_message(1, 0, 0, 0, 1);
    if (drainer > 0) waitpid(drainer, nullptr, 0);
  }
};

Env &env() {
  static auto *e = new Env;
  return *e;
}

// A hashed file of 2 KB groups with room for the records; replicated
// under the number given (0: not replicated).
bool make_file(const std::string &path, int n, int number) {
  const int modulus = n / 12 + 1;
  if (do_mkdb(path.c_str(), 18, static_cast<uint32_t>(modulus), 0, 4, 20, 50, 80, 800, 0, "1", 0, 0644, 3) != 0)
    return false;
  return number == 0 || QDRset_header_info(path.c_str(), 1, number) == 0;
}

// Writes the records once into a new file; nanoseconds a write.
double write_all(const std::string &path, int number, benchmark::State &state) {
  const int n = records();
  if (!make_file(path, n, number)) {
    state.SkipWithError("file not made");
    return 0;
  }
  int status = 0;
  fdesc *fd = QDRopen(path.c_str(), 0, &status);
  if (fd == nullptr) {
    state.SkipWithError("file not opened");
    return 0;
  }
  const std::string data(kRecordSize, 'r');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i)
    if (DBwrite(fd, str_of(std::to_string(i)), str_of(data), 0, &status) != 0) state.SkipWithError("write failed");
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  DBclose(fd);
  KQfree(fd);
  std::filesystem::remove(path);
  return ns / n;
}

void BM_writes(benchmark::State &state) {
  Env &e = env();
  if (!e.engine.ok() || e.drainer < 0) {
    state.SkipWithError("engine not attached");
    return;
  }
  const bool replicated = state.range(0) != 0;
  double ns = 0;
  int round = 0;
  for (auto _ : state)
    ns += write_all(e.dir.str() + (replicated ? "/REPL" : "/PLAIN") + std::to_string(round++),
                    replicated ? 7 : 0, state);
  ns /= round > 0 ? round : 1;
  if (!replicated) e.plain_ns = ns;
  state.counters["writes_per_s"] = ns > 0 ? 1e9 / ns : 0;
  if (replicated && e.plain_ns > 0) {
    state.counters["x_plain"] = ns / e.plain_ns;
    state.counters["of_goal"] = ns / e.plain_ns / kGoal;
  }
}
BENCHMARK(BM_writes)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  const int rc = velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *x = velmora::bench::counter(r, "x_plain");
    return x != nullptr ? "replicated over plain: " + std::to_string(*x) + " (goal " + std::to_string(kGoal) + ")"
                        : std::string();
  });
  delete &env();
  return rc;
}
