// Kept-alive GETs per second against the scripted HTTP server: the
// request engine (`submitRequest` of one request over its kept
// connection), beside a minimal client sending the same request bytes with
// the same socket calls (poll before each send and recv, one connection),
// and beside curl fetching the same URL over one kept connection, all in
// the same run against the same server. The ratio lines give the engine's
// rate over the minimal client's (goal at least 0.7) and over curl's.
// The minimal client and the engine each take the best of three rounds.
// VELMORA_HTTP_BENCH_GETS sets another number of GETs (default 2000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_cleanup.h"
#include "loopback_socket.h"
#include "ratio_lines.h"
#include "scripted_http.h"
#include "velmora/http_request.h"

namespace {

constexpr double kGoal = 0.7;
constexpr int kTimeout = 10000; // ms
constexpr int kRounds = 3;      // the minimal client and the engine: the best of three rounds
const std::string kBody(512, 'b');

double g_minimal_rate = 0;
double g_curl_rate = 0;

int gets() {
  const char *v = std::getenv("VELMORA_HTTP_BENCH_GETS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 2000;
}

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

velmora::test::ScriptedHttpServer &server() {
  static velmora::test::ScriptedHttpServer s(
      {velmora::test::counted_reply("HTTP/1.1 200 OK", {{"Content-Type", "text/plain"}}, kBody)}, true);
  s.set_recording(false);
  return s;
}

const std::string &url() {
  static const std::string u = server().url("/page");
  return u;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kTimeout) == 1;
}

// One GET of the minimal client: the request bytes sent, the response read
// up to its headers and its counted body.
bool minimal_get(int fd, const std::string &request, std::string &in) {
  if (!wait_for(fd, POLLOUT) ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  in.clear();
  char buffer[16384];
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      const size_t length = at != std::string::npos ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
      if (in.size() >= end + 4 + length) return true;
    }
    if (!wait_for(fd, POLLIN)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
}

void BM_MinimalClient(benchmark::State &state) {
  setHTTPVersionDefault(text("1.1"));
  http_request *r = nullptr;
  createRequest(text(url()), text("GET"), nullptr, &r);
  STR built = buildRequest(r, text(""));
  const std::string request(reinterpret_cast<const char *>(built.data), static_cast<size_t>(built.length));
  KQfree(built.data);
  freeRequest(r);
  const int fd = velmora::test::dial(server().port());
  std::string in;
  const int n = gets();
  for (auto _ : state) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i)
        if (!minimal_get(fd, request, in)) {
          state.SkipWithError("the minimal client's GET failed");
          break;
        }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (best == 0 || seconds < best) best = seconds;
    }
    state.SetIterationTime(best);
    g_minimal_rate = n / best;
  }
  ::close(fd);
  state.counters["GETs_per_s"] = g_minimal_rate;
}

void BM_Curl(benchmark::State &state) {
  const int n = gets();
  const std::string glob = url() + "?[1-" + std::to_string(n) + "]";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      execlp("curl", "curl", "-s", glob.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl is not on this machine or failed");
      break;
    }
    state.SetIterationTime(seconds);
    g_curl_rate = n / seconds;
  }
  state.counters["GETs_per_s"] = g_curl_rate;
}

void BM_SubmitRequestKeptAlive(benchmark::State &state) {
  setHTTPVersionDefault(text("1.1"));
  http_request *r = nullptr;
  createRequest(text(url()), text("GET"), nullptr, &r);
  const int n = gets();
  double rate = 0;
  for (auto _ : state) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        STR headers{0, nullptr}, body{0, nullptr};
        const int result = submitRequest(r, kTimeout, text(""), &headers, &body);
        const bool whole = result == 0 && body.length == static_cast<int32_t>(kBody.size());
        KQfree(headers.data);
        KQfree(body.data);
        if (!whole) {
          state.SkipWithError("a submit failed");
          break;
        }
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (best == 0 || seconds < best) best = seconds;
    }
    state.SetIterationTime(best);
    rate = n / best;
  }
  freeRequest(r);
  velmora::net::drop_kept_hosts();
  state.counters["GETs_per_s"] = rate;
  state.counters["x_minimal"] = g_minimal_rate > 0 ? rate / g_minimal_rate : 0;
  state.counters["x_curl"] = g_curl_rate > 0 ? rate / g_curl_rate : 0;
}

BENCHMARK(BM_MinimalClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitRequestKeptAlive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    const double *x = velmora::bench::counter(r, "x_minimal");
    const double *c = velmora::bench::counter(r, "x_curl");
    if (x == nullptr) return "";
    return "engine GETs per second over the minimal client's " + std::to_string(*x) + " (goal at least " +
           std::to_string(kGoal) + "), over curl's " + std::to_string(c != nullptr ? *c : 0);
  });
}
