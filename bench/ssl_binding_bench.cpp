// Client SSL bindings against "openssl s_server -www" on the loopback,
// beside "openssl s_time -new" on the same server in the same run: each
// connection is a binding (TCP connect, handshake, the server verified), a
// request for the server's page and its reply. Full handshakes run with the
// session cache off (Q7SSLCACHE 1: the SSL_CTX is still reused, as s_time
// reuses its own); resumed ones with it on. The ratio lines give our full
// rate over s_time's (goal at least 0.8) and the resumed rate over the full
// one (goal at least 3). VELMORA_SSL_BENCH_SECONDS sets s_time's seconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_cleanup.h"
#include "loopback_socket.h"
#include "ratio_lines.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

// Measures how many TLS connections a second the client binding code makes against a local openssl
// server. main creates a key and certificate, starts the server, polls it until a connect
// succeeds, runs the benchmarks and then ends the server. The benchmarks hand their results on
// through globals: the s_time rate goes into g_stime_rate, the full run divides by it and leaves
// g_full_rate, and the resumed run divides by that. A ratio whose base was not measured comes out
// as 0.
extern char **environ;

namespace {

using velmora::test::dial;
using velmora::test::free_port;

constexpr double kToolGoal = 0.8;
constexpr double kResumeGoal = 3.0;
constexpr const char *kRequest = "GET / HTTP/1.0\r\n\r\n";

int g_port = 0;
double g_stime_rate = 0;
double g_full_rate = 0;

int seconds_of_stime() {
  const char *v = std::getenv("VELMORA_SSL_BENCH_SECONDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  // An unset, non-numeric, zero or negative setting gives 5 seconds.
  return n > 0 ? n : 5;
}

std::string path_of(const char *name) {
  return velmora::bench::folder() + "/" + name;
}

// Starts a program found on PATH with its standard output in the file out, which is truncated
// first, and input and errors on /dev/null. argv borrows the strings of args, which outlive the
// call. Returns the child's pid, or -1 when it could not be started; the caller reaps it with
// wait_for.
pid_t spawn(const std::vector<std::string> &args, const std::string &out) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks until the child ends. One killed by a signal has no exit code and gives -1.
int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The client context: the server's self-signed certificate as its CA.
Sctx *client_context() {
  Sctx *c = nullptr;
  createSctx(&c, 0, nullptr);
  const std::string ca = path_of("server.crt"), rnd = path_of(".rnd");
  // A self-signed certificate is its own issuer, so loading it as a CA lets the server's
  // certificate verify.
  addCertificate(static_cast<int>(ca.size()), ca.c_str(), 2, SCTX_FORMAT_PEM, 1, c);
  initRandFile(rnd.c_str());
  c->random_file = U_makestr(nullptr, static_cast<int>(rnd.size()), rnd.c_str());
  return c;
}

// One connection: binding, request, reply; true when all went well.
bool one_connection(Sctx *c, bool *resumed) {
  const int fd = dial(g_port);
  // No reference has been taken yet, so there is nothing to give back here.
  if (fd < 0) return false;
  ++c->refcount; // the socket's reference, given back by closeSSL
  socket_object *s = initSocket(fd, c, "localhost", 0);
  s->peerPort = static_cast<uint32_t>(g_port);
  const bool bound = SSLbinding(s, nullptr) == 0;
  if (bound) {
    *resumed = SSL_session_reused(s->ssl) == 1;
    SSL_write(s->ssl, kRequest, static_cast<int>(std::strlen(kRequest)));
    char buffer[16384];
    // Reads the page to its end and drops it. Under TLS 1.3 session tickets arrive after the
    // handshake, so it is these reads that take them in for a later resumption.
    while (SSL_read(s->ssl, buffer, sizeof buffer) > 0) {
    }
    closeSSL(s->ssl, 0);
    SSL_free(s->ssl);
  } else {
    // closeSSL is not reached when the binding fails, so the reference taken above is given back
    // by hand.
    --c->refcount;
  }
  ::close(fd);
  KQfree(s);
  return bound;
}

void BM_OpensslStime(benchmark::State &state) {
  const int secs = seconds_of_stime();
  const std::string out = path_of("s_time.out");
  for (auto _ : state) {
    const pid_t pid = spawn({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(g_port), "-new", "-www",
                             "/", "-time", std::to_string(secs)},
                            out);
    wait_for(pid);
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(out.c_str(), "r"), std::fclose);
    char line[512];
    long n = 0, real = 0;
    // A later matching line replaces the rate of an earlier one. For example, 3000 connections in
    // 6 real seconds give 500 a second.
    while (f && std::fgets(line, sizeof line, f.get()))
      if (std::sscanf(line, "%ld connections in %ld real seconds", &n, &real) == 2 && real > 0)
        g_stime_rate = static_cast<double>(n) / static_cast<double>(real);
    // The reported time is the nominal run length, so starting the tool and reading its output do
    // not count.
    state.SetIterationTime(static_cast<double>(secs));
  }
  state.counters["conn_per_s"] = g_stime_rate;
}

void bindings(benchmark::State &state, const char *cache, bool expect_resumed) {
  setenv("Q7SSLCACHE", cache, 1);
  Sctx *c = client_context();
  bool resumed = false;
  one_connection(c, &resumed); // the SSL_CTX (and a session) cached
  long failures = 0, resumptions = 0;
  // The clock starts after the warm-up connection. Wall time is used because part of each
  // handshake runs in the server process, which this process's CPU time would miss.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one_connection(c, &resumed)) ++failures;
    if (resumed) ++resumptions;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  state.counters["conn_per_s"] = rate;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["resumed"] = static_cast<double>(resumptions);
  // A run sets either x_full or x_tool, and main picks the ratio line by which one is present.
  // With s_time at 500 a second, 450 full bindings give x_tool 0.9; 1800 resumed ones then give
  // x_full 4.
  if (expect_resumed) {
    state.counters["x_full"] = g_full_rate > 0 ? rate / g_full_rate : 0;
  } else {
    g_full_rate = rate;
    state.counters["x_tool"] = g_stime_rate > 0 ? rate / g_stime_rate : 0;
  }
  freeSctx(c);
}

void BM_FullBindings(benchmark::State &state) {
  bindings(state, "1", false);
}

void BM_ResumedBindings(benchmark::State &state) {
  bindings(state, "3", true);
}

// The registration order matters: each benchmark after the first divides by a rate that an earlier
// one stored.
BENCHMARK(BM_OpensslStime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullBindings)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumedBindings)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  const std::string key = path_of("server.key"), cert = path_of("server.crt"), junk = path_of("openssl.out");
  // Without -nodes the key would be encrypted and need a passphrase. The subject is the same host
  // name that one_connection passes to initSocket.
  const pid_t made = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-subj", "/CN=localhost", "-days", "2"},
                           junk);
  // The wait also makes sure both files are written before the server and client contexts load
  // them.
  if (made < 0 || wait_for(made) != 0) {
    std::fprintf(stderr, "cannot make the server's certificate with the openssl tool\n");
    return 1;
  }
  g_port = free_port();
  const pid_t server = spawn({"openssl", "s_server", "-accept", std::to_string(g_port), "-cert", cert, "-key", key,
                              "-www", "-quiet"},
                             junk);
  bool up = false;
  // Up to 200 tries with 50 ms pauses allow the server about ten seconds to start listening. The
  // probe connection is closed without a handshake.
  for (int i = 0; i < 200 && !up; ++i) {
    const int fd = dial(g_port);
    up = fd >= 0;
    if (up) ::close(fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = 1;
  if (up) {
    rc = velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
      if (const double *x = velmora::bench::counter(r, "x_tool"))
        return "full bindings over s_time -new " + std::to_string(*x) + " (goal at least " +
               std::to_string(kToolGoal) + ")";
      if (const double *x = velmora::bench::counter(r, "x_full"))
        return "resumed bindings over full ones " + std::to_string(*x) + " (goal at least " +
               std::to_string(kResumeGoal) + ")";
      return std::string();
    });
  } else {
    std::fprintf(stderr, "openssl s_server did not start\n");
  }
  // The server is ended and reaped even when it never accepted a connection.
  if (server > 0) {
    ::kill(server, SIGTERM);
    wait_for(server);
  }
  return rc;
}
