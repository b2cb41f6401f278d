/*
 * Forks a server process that forks again for each accepted connection, so each connection starts
 * from the library state the server had at its fork. The listener is bound and listening before
 * the first fork, so a client can connect as soon as the constructor returns. Each handler treats
 * its first packet as the greeting, answers later ones by procedure name, and ends when a library
 * call reports failure. Server and handlers share one process group, which lets the parent stop,
 * continue and kill them together.
 */
#include "rpc_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/kqrpc.h"

namespace velmora::rpc {
std::string local_socket_path(bool make_folder);
std::string local_path_refusal(const std::string &path);
} // namespace velmora::rpc

namespace velmora::test {

namespace {

// Answers one connection until the client goes away.
void serve(int socket, const std::function<bool(int, int)> &start_ssl) {
  kqrpc_init();
  const int c = kqrpc_add_connect(socket);
  if (c == 0) return;
  std::vector<kqrpc_arg> args(KQRPC_MAXARGS);
  bool first = true;
  for (;;) {
    int count = 0, length = 0, name_length = 0, n = 0;
    unsigned char *body = nullptr;
    if (kqrpc_read_message(c, &count, &body, &length, &name_length, nullptr) != 0) return;
    if (kqrpc_unpack_args(kqrpc_get_transport(c), body, length, &n, count, name_length, args.data()) != 0) return;
    std::string procedure;
    // The name is unpacked as one more block behind the arguments: with count 2 it is args[2].
    if (name_length > 0)
      procedure.assign(reinterpret_cast<const char *>(args[count].value.block.data),
                       static_cast<std::size_t>(name_length));
    for (char &ch : procedure)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    kqrpc_arg reply{};
    reply.type = KQRPC_INTEGER;
    reply.length = 4;
    if (first) {
      first = false;
      reply.value.i = 0;
      if (kqrpc_send_packet(c, 0, 1, &reply, nullptr, nullptr) != 0) return;
      // SSL needs exactly two arguments, the second an integer 1. The plain reply has already gone
      // out, so the handshake follows it.
      const bool secure = count == 2 && args[1].type == KQRPC_INTEGER && args[1].value.i == 1;
      if (secure && (!start_ssl || !start_ssl(c, socket))) return;
      continue;
    }
    if (procedure == "echo") {
      if (kqrpc_send_packet(c, 0, count, args.data(), nullptr, nullptr) != 0) return;
    } else if (procedure == "twice") {
      unsigned char *packet = nullptr;
      int size = 0;
      if (kqrpc_build_packet(kqrpc_get_transport(c), 0, count, args.data(), nullptr, &packet, &size) != 0) return;
      // Copied before packet is pointed at the second build; the single write then carries both
      // replies.
      std::vector<unsigned char> both(packet, packet + size);
      if (kqrpc_build_packet(kqrpc_get_transport(c), 0, count, args.data(), nullptr, &packet, &size) != 0) return;
      both.insert(both.end(), packet, packet + size);
      if (kqrpc_write_message(c, nullptr, both.data(), static_cast<int>(both.size())) != 0) return;
    } else {
      reply.value.i = count;
      if (kqrpc_send_packet(c, 0, 1, &reply, nullptr, nullptr) != 0) return;
    }
  }
}

} // namespace

LoopbackListener listen_on_loopback(bool local, int backlog) {
  LoopbackListener out;
  if (local) {
    out.path = rpc::local_socket_path(true);
    sockaddr_un a{};
    if (out.path.empty()) throw std::runtime_error("no local socket path");
    // Checked before the unlink, so nothing is removed at a refused path. The unlink itself is
    // needed because bind fails on a path that already exists.
    if (const std::string refusal = rpc::local_path_refusal(out.path); !refusal.empty())
      throw std::runtime_error(refusal);
    ::unlink(out.path.c_str());
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, out.path.c_str(), out.path.size() + 1);
    out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(out.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    out.host = ".:LAN";
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(out.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    // sin_port was left 0, so the system chose the port at bind and it has to be read back.
    socklen_t n = sizeof a;
    ::getsockname(out.fd, reinterpret_cast<sockaddr *>(&a), &n);
    out.port = ntohs(a.sin_port);
    out.host = "127.0.0.1:" + std::to_string(out.port);
  }
  ::listen(out.fd, backlog);
  return out;
}

RpcLoopbackServer::RpcLoopbackServer(bool local, std::function<bool(int, int)> start_ssl) {
  LoopbackListener l = listen_on_loopback(local, 64);
  const int listener = l.fd;
  host_ = std::move(l.host);
  path_ = std::move(l.path);
  port_ = l.port;
  // Both sides of the fork call setpgid, so the group exists whichever process runs first.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::signal(SIGCHLD, SIG_IGN); // handlers are reaped as they end
    for (;;) {
      const int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) continue;
      if (::fork() == 0) {
        ::close(listener);
        serve(s, start_ssl);
        ::_exit(0);
      }
      ::close(s);
    }
  }
  ::setpgid(pid_, pid_);
  ::close(listener);
}

void RpcLoopbackServer::pause() const {
  // After a failed fork pid_ is -1, and without this test the signal would go to process 1.
  if (pid_ > 0) ::kill(-pid_, SIGSTOP);
}

void RpcLoopbackServer::resume() const {
  if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

RpcLoopbackServer::~RpcLoopbackServer() {
  // The group kill takes the handlers too; only the server is this process's child to wait for.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

} // namespace velmora::test
