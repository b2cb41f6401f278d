// 100 MB over a loopback TCP connection through writeSocket and readSocket
// (a socket made by initializeServerSocket, openSocket and
// acceptConnection, 64 KB a call, with a time-out, so that each call also
// waits with poll), beside plain send and recv of the same bytes in the
// same sizes on a connection made with the system calls, in the same run.
// The ratio line gives the plain time over ours (goal at least 0.8).
// VELMORA_SOCKET_BENCH_MB sets another size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_cleanup.h"
#include "loopback_socket.h"
#include "ratio_lines.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"

namespace {

constexpr double kGoal = 0.8;
constexpr int kChunk = 65536;
constexpr int kTimeout = 10000; // ms
constexpr long kMegabyte = 1L << 20;

double g_plain_seconds = 0;

long bytes_to_send() {
  const char *v = std::getenv("VELMORA_SOCKET_BENCH_MB");
  const long mb = v != nullptr ? std::atol(v) : 0;
  return (mb > 0 ? mb : 100) * kMegabyte;
}

STR text(const char *s) {
  return STR{static_cast<int32_t>(std::char_traits<char>::length(s)),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

// The seconds one transfer of total bytes takes: a forked child sends
// (each process has its own socket state), the caller receives.
template <typename Send, typename Receive> double transfer(long total, Send send, Receive receive) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t writer = fork();
  if (writer == 0) {
    long sent = 0;
    while (sent < total) {
      const int n = send(static_cast<int>(std::min<long>(kChunk, total - sent)));
      if (n <= 0) break;
      sent += n;
    }
    _exit(sent == total ? 0 : 1);
  }
  long got = 0;
  while (writer > 0 && got < total) {
    const int n = receive();
    if (n <= 0) break;
    got += n;
  }
  if (writer > 0) waitpid(writer, nullptr, 0);
  if (got != total) std::fprintf(stderr, "only %ld of %ld bytes arrived\n", got, total);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PlainSendRecv(benchmark::State &state) {
  const long total = bytes_to_send();
  std::vector<unsigned char> out(kChunk, 'x'), in(kChunk);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const int client = velmora::test::dial(ntohs(a.sin_port));
  const int server = ::accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    g_plain_seconds = transfer(
        total,
        [&](int size) {
          return static_cast<int>(::send(client, out.data(), static_cast<size_t>(size), MSG_NOSIGNAL));
        },
        [&] { return static_cast<int>(::recv(server, in.data(), in.size(), 0)); });
    state.SetIterationTime(g_plain_seconds);
  }
  state.counters["MB_per_s"] = static_cast<double>(total) / kMegabyte / g_plain_seconds;
  ::close(client);
  ::close(server);
  ::close(listener);
}

void BM_WriteSocketReadSocket(benchmark::State &state) {
  const long total = bytes_to_send();
  std::vector<unsigned char> out(kChunk, 'x');
  socket_object *listener = initializeServerSocket(text("127.0.0.1"), 0, 1, nullptr);
  socket_object *client = listener != nullptr
                              ? openSocket(text("127.0.0.1"), static_cast<int>(listener->localPort), 1,
                                           kTimeout, nullptr, nullptr)
                              : nullptr;
  socket_object *server =
      client != nullptr ? acceptConnection(listener, 0, kTimeout, nullptr, nullptr) : nullptr;
  if (server == nullptr) {
    state.SkipWithError(socketErrorText(g_socketError));
    closeSocket(client);
    closeSocket(listener);
    return;
  }
  STR buffer{0, nullptr};
  double seconds = 0;
  for (auto _ : state) {
    seconds = transfer(
        total,
        [&](int size) {
          int sent = 0;
          return writeSocket(client, STR{size, out.data()}, kTimeout, 0, &sent);
        },
        [&] { return readSocket(server, &buffer, kChunk, kTimeout, 0); });
    state.SetIterationTime(seconds);
  }
  KQfree(buffer.data);
  state.counters["MB_per_s"] = static_cast<double>(total) / kMegabyte / seconds;
  state.counters["x_plain"] = seconds > 0 ? g_plain_seconds / seconds : 0;
  closeSocket(server);
  closeSocket(client);
  closeSocket(listener);
}

BENCHMARK(BM_PlainSendRecv)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSocketReadSocket)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) -> std::string {
    if (const double *x = velmora::bench::counter(r, "x_plain"))
      return "plain send and recv time over ours " + std::to_string(*x) + " (goal at least " +
             std::to_string(kGoal) + ")";
    return "";
  });
}
