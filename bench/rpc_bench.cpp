// Round trips of the RPC library: a 5-argument call (int32, double, a
// 16-byte string, 32 counted bytes, 4 int32s) to the loopback server's echo,
// over TCP on 127.0.0.1 and over the local transport, beside a plain echo
// of the same packet's bytes through the same socket calls (poll, send,
// poll, recv) to a server that sends back what it reads, in the same run.
// The ratio line gives calls per second over plain echoes per second
// (goal at least 0.7).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ratio_lines.h"
#include "rpc_loopback.h"
#include "test_home.h"
#include "velmora/kqrpc.h"
#include "velmora/le_coding.h"

namespace velmora::rpc {
std::string local_socket_path(bool make_folder);
std::string local_path_refusal(const std::string &path);
} // namespace velmora::rpc

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  char text[17] = "sixteen bytes ok";
  unsigned char bytes[32] = {};
  int32_t ints[4] = {1, 2, 3, 4};
  kqrpc_arg a[5] = {};
  Args() {
    a[0].type = KQRPC_INTEGER;
    a[0].length = 4;
    a[0].value.i = 42;
    a[1].type = KQRPC_DOUBLE;
    a[1].length = 1;
    a[1].value.d = 2.5;
    a[2].type = KQRPC_STRING;
    a[2].length = 16;
    a[2].value.text = text;
    a[3].type = KQRPC_BLOCK;
    a[3].value.block.count = 32;
    a[3].value.block.data = bytes;
    a[4].type = KQRPC_INT_ARRAY;
    a[4].length = 4;
    a[4].value.ints = ints;
  }
};

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, -1) == 1;
}

bool send_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    if (!wait_for(fd, POLLOUT)) return false;
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_all(int fd, unsigned char *p, size_t n) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN)) return false;
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The plain echo's socket, beside the local transport's own.
std::string echo_path() {
  return velmora::rpc::local_socket_path(true) + ".echo";
}

// A server that sends back every packet it reads (header, then body).
class PlainEchoServer {
public:
  explicit PlainEchoServer(bool local) : local_(local) {
    int listener;
    if (local) {
      path_ = echo_path();
      ::unlink(path_.c_str());
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1); // its length checked by the caller
      listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
      addr_un_ = a;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
      addr_in_ = a;
    }
    ::listen(listener, 4);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int s = ::accept(listener, nullptr, nullptr);
      std::vector<unsigned char> buf(1 << 16);
      for (;;) {
        if (!recv_all(s, buf.data(), 24)) ::_exit(0);
        const uint32_t body = local ? velmora::load_le32(&buf[4]) : velmora::load_be32(&buf[4]);
        if (!recv_all(s, buf.data() + 24, body) || !send_all(s, buf.data(), 24 + body)) ::_exit(0);
      }
    }
    ::close(listener);
  }
  ~PlainEchoServer() {
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int connect() {
    fd_ = local_ ? ::socket(AF_UNIX, SOCK_STREAM, 0) : ::socket(AF_INET, SOCK_STREAM, 0);
    const int rc = local_ ? ::connect(fd_, reinterpret_cast<sockaddr *>(&addr_un_), sizeof addr_un_)
                          : ::connect(fd_, reinterpret_cast<sockaddr *>(&addr_in_), sizeof addr_in_);
    return rc == 0 ? fd_ : -1;
  }

private:
  bool local_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string path_;
  sockaddr_in addr_in_{};
  sockaddr_un addr_un_{};
};

void BM_RpcCall(benchmark::State &state) {
  const bool local = state.range(0) == 1;
  velmora::test::TestHome home;
  kqrpc_init();
  // A home whose socket paths do not fit a socket address is refused with
  // the library's own message, before any server starts.
  if (local)
    for (const std::string &path : {velmora::rpc::local_socket_path(true), echo_path()})
      if (const std::string refusal = velmora::rpc::local_path_refusal(path); !refusal.empty()) {
        state.SkipWithError(refusal.c_str());
        return;
      }
  velmora::test::RpcLoopbackServer server(local);
  int status = 0;
  const int c = kqrpc_connect(server.host().c_str(), "bench", nullptr, &status);
  if (c == 0) {
    state.SkipWithError(("connect failed: " + std::to_string(status)).c_str());
    return;
  }
  Args args;
  std::vector<kqrpc_arg> results(KQRPC_MAXARGS);
  int n = 0;
  for (auto _ : state) {
    if (kqrpc_call(c, "echo", 5, args.a, &n, results.data(), nullptr) != 0 || n != 5) {
      state.SkipWithError("call failed");
      break;
    }
  }
  const auto iterations = state.iterations();
  const double seconds_rpc = [&] {
    const auto t0 = Clock::now();
    for (int64_t i = 0; i < iterations; ++i)
      kqrpc_call(c, "echo", 5, args.a, &n, results.data(), nullptr);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }();
  kqrpc_close(c);

  // The same packet's bytes, echoed plainly.
  unsigned char *packet = nullptr;
  int length = 0;
  kqrpc_build_packet(local ? KQRPC_LOCAL : KQRPC_TCP, 0, 5, args.a, "echo", &packet, &length);
  std::vector<unsigned char> out(packet, packet + length), in(static_cast<size_t>(length));
  PlainEchoServer echo(local);
  const int fd = echo.connect();
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < iterations; ++i)
    if (!send_all(fd, out.data(), out.size()) || !recv_all(fd, in.data(), in.size())) break;
  const double seconds_echo = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["calls_per_s"] = static_cast<double>(iterations) / seconds_rpc;
  state.counters["echo_per_s"] = static_cast<double>(iterations) / seconds_echo;
  state.counters["x_echo"] = seconds_echo / seconds_rpc;
  state.SetLabel(local ? "local transport" : "TCP");
}
BENCHMARK(BM_RpcCall)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  return velmora::bench::run_with_ratio_lines(argc, argv, [](const velmora::bench::Run &r) {
    const double *x = velmora::bench::counter(r, "x_echo");
    return x != nullptr ? "calls per second over plain echoes per second " + std::to_string(*x) +
                              " (goal at least 0.7)"
                        : std::string();
  });
}
