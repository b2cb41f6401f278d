// Remote record reads of 100-byte records from a hashed file that kqnetd
// serves on loopback through its own file layer, beside bare RPC round
// trips to the same server carrying the same sizes (a 2-byte id out, a
// 100-byte value back, answered without the file layer), in the same run.
// The ratio line gives the bare time over the remote read's (goal at least
// 0.7). VELMORA_REMOTE_BENCH_READS sets another number of reads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_cleanup.h"
#include "hashed_file_builder.h"
#include "ratio_lines.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/file_services.h"
#include "velmora/kqrpc.h"
#include "velmora/kqstr.h"
#include "velmora/netconn.h"
#include "velmora/netfile.h"

// Both benchmarks talk to one child server, which the first call of setup() starts on a freshly
// written file and which is stopped at program exit. The bare benchmark leaves its total time in
// g_bare_seconds, and the remote read benchmark divides that by its own total, so the bare one has
// to run first. Each finds its connection with netfile on the same host and path, and makes the
// same number of calls over the same cycle of ids. A server that did not report a port leaves port
// at 0, and both benchmarks are then skipped with an error.
extern "C" void netDBclose(fdesc *fd);

namespace {

constexpr double kGoal = 0.7;
constexpr int kRecordSize = 100;
constexpr int kRecords = 50;
constexpr int kBareCode = 98; // a code kqnetd answers from its canned reply

// Seconds for the whole run of bare calls, not for one; it stays 0 until BM_BareRoundTrip has
// finished its loop.
double g_bare_seconds = 0;

// An unset, non-numeric, zero or negative value falls back to 20000. Both benchmarks take their
// count from here, so the ratio of their totals is also the ratio per call.
long reads() {
  const char *v = std::getenv("VELMORA_REMOTE_BENCH_READS");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n > 0 ? n : 20000;
}

// Two bytes for k from 0 to 99: 0 gives "A0", 49 gives "E9". The writer and both loops build ids
// here, so the reads ask for ids that were written.
std::string id_of(int k) {
  return std::string(1, static_cast<char>('A' + k / 10)) + static_cast<char>('0' + k % 10);
}

// The benchmark's home, file and server, made once.
struct Setup {
  std::unique_ptr<velmora::test::TestHome> home;
  std::string root;
  pid_t server = -1;
  int port = 0;
  Setup() {
    home = std::make_unique<velmora::test::TestHome>();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home->home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    Warnmode = 1;
    root = home->root() + "/served";
    std::filesystem::create_directories(root);
    velmora::test::HashedFileSpec spec;
    spec.type = 18;
    spec.modulus = 31;
    spec.separation = 4;
    velmora::test::RecordFileWriter w(root + "/F", spec);
    for (int k = 0; k < kRecords; ++k)
      w.add(id_of(k), std::string(kRecordSize, static_cast<char>('a' + k % 26)));
    w.write();
    // The canned value in hex, two digits a byte: 100 times "61" makes 200 digits for 100 bytes,
    // the size of a stored record.
    std::string hex;
    for (int i = 0; i < kRecordSize; ++i)
      hex += "61";
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string program = std::string(VELMORA_BUILD_DIR) + "/hosts/kqnetd";
    const std::string reply = std::to_string(kBareCode) + "=b:" + hex;
    server = ::fork();
    // The child leads a process group of its own, so that the destructor can signal the whole
    // group through the negative pid. Its standard output becomes the pipe on which the parent
    // waits for the port line.
    if (server == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "-root", root.c_str(), "-reply", reply.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads a byte at a time up to the newline, at most 63 characters, so the zeroed array stays
    // terminated. If the program cannot be started, the child exits, the pipe ends and the empty
    // line leaves port at 0. That end is seen only because the parent has closed its own write
    // end.
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n')
      ++n;
    ::close(out[0]);
    if (std::sscanf(line, "port %d", &port) != 1) port = 0;
  }
  // Runs before the members are destroyed, so the server has been stopped and reaped while home
  // still exists.
  ~Setup() {
    if (server > 0) {
      ::kill(-server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

Setup &setup() {
  static Setup s;
  return s;
}

// The bare calls go over the connection the remote reads use, identified
// as theirs is: the server answers nothing before an identify it accepts.
void BM_BareRoundTrip(benchmark::State &state) {
  Setup &s = setup();
  const std::string path = s.host() + "!/F";
  const int connection = s.port > 0 ? netfile(path.c_str()) : 0;
  if (connection <= 0) {
    state.SkipWithError("kqnetd cannot be reached");
    return;
  }
  const int c = netconns[connection].handle;
  std::vector<kqrpc_arg> args(3), reply(KQRPC_MAXARGS);
  const long n = reads();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      std::string id = id_of(static_cast<int>(i % kRecords));
      args[0] = kqrpc_arg{};
      args[0].type = KQRPC_INTEGER;
      args[0].length = 1;
      args[0].value.i = 1;
      args[1] = kqrpc_arg{};
      // The block points into id, which therefore has to live until the call returns.
      args[1].type = KQRPC_BLOCK;
      args[1].length = args[1].value.block.count = static_cast<int32_t>(id.size());
      args[1].value.block.data = reinterpret_cast<unsigned char *>(id.data());
      args[2] = kqrpc_arg{};
      args[2].type = KQRPC_INTEGER;
      args[2].length = 1;
      args[2].value.i = kBareCode;
      int count = 0;
      kqrpc_wait wait{0, 0};
      // A good reply carries exactly two values; anything else ends the loop early.
      if (kqrpc_call(c, " ", 3, args.data(), &count, reply.data(), &wait) != 0 || count != 2) {
        state.SkipWithError("bare call failed");
        break;
      }
    }
    g_bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(g_bare_seconds);
  }
  state.counters["calls_per_s"] = g_bare_seconds > 0 ? static_cast<double>(n) / g_bare_seconds : 0;
}

void BM_RemoteRead(benchmark::State &state) {
  Setup &s = setup();
  const std::string path = s.host() + "!/F";
  const int connection = s.port > 0 ? netfile(path.c_str()) : 0;
  if (connection <= 0) {
    state.SkipWithError("kqnetd cannot be reached");
    return;
  }
  fdesc fd{};
  fd.fd_mf.mf_conn = static_cast<uint16_t>(connection);
  // This copy is freed here only when the open fails.
  char *text = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(text, path.c_str(), path.size() + 1);
  int status = 0;
  if (netDBopen(&fd, text, &status, 0) == 0) {
    KQfree(text);
    state.SkipWithError("the remote open failed");
    return;
  }
  const long n = reads();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      std::string id = id_of(static_cast<int>(i % kRecords));
      const STR r = netDBread(&fd, STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data())},
                              &status);
      if (status != 0 || r.length != kRecordSize) {
        state.SkipWithError("a remote read failed");
        KQfree(r.data);
        break;
      }
      KQfree(r.data);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
  }
  netDBclose(&fd);
  state.counters["reads_per_s"] = seconds > 0 ? static_cast<double>(n) / seconds : 0;
  // Bare 0.8 s against remote 1.0 s gives 0.8, which meets the goal; a higher figure means less
  // cost added by the file layer.
  state.counters["x_bare"] = seconds > 0 ? g_bare_seconds / seconds : 0;
}

// One iteration holds the whole run of calls, timed by hand. Registration order puts the bare run
// ahead of the remote one that needs its time.
BENCHMARK(BM_BareRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    if (const double *x = velmora::bench::counter(r, "x_bare"))
      return "bare RPC round trip time over the remote read's " + std::to_string(*x) + " (goal at least " +
             std::to_string(kGoal) + ")";
    // A row without the x_bare counter, such as the bare run's, gets no line.
    return "";
  });
}
