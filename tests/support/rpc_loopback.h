// A loopback server for tests of the RPC transport library and of its
// callers: a child process that listens on 127.0.0.1 (or on the local
// transport's socket of the current home) and answers each connection in a
// process of its own through the library's server side (kqrpc_add_connect,
// kqrpc_read_message, kqrpc_unpack_args, kqrpc_send_packet).
//
// The first packet of a connection (the service name, and an int32 1 when
// the client asked for SSL) is answered with one int32 0; the procedure of
// each later request (in any case) says what the server does:
//   "echo"   answers with the request's arguments;
//   "twice"  answers with them twice, both packets in one write;
//   anything else answers with one int32, the number of arguments.
// A server built with a start_ssl routine hands it the connection and its
// socket after the first reply when the client asked for SSL; the routine
// attaches an SSL handle (kqrpc_set_ssl, kqrpc_set_ssl_flag) or returns
// false to drop the connection.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::test {

// A socket listening on 127.0.0.1 at a free port or, local, on the local
// transport's socket of the current home (made anew), with the host text a
// client connects with: "127.0.0.1:port" or ".:LAN". Throws
// std::runtime_error when the socket cannot be bound.
struct LoopbackListener {
  int fd = -1;
  std::string host;
  std::string path; // the local socket's path, else empty
  int port = 0;     // the TCP port, else 0
};
LoopbackListener listen_on_loopback(bool local, int backlog);

class RpcLoopbackServer {
public:
  explicit RpcLoopbackServer(bool local = false, std::function<bool(int connection, int socket)> start_ssl = {});
  ~RpcLoopbackServer();
  RpcLoopbackServer(const RpcLoopbackServer &) = delete;
  RpcLoopbackServer &operator=(const RpcLoopbackServer &) = delete;

  // The host text a client connects with: "127.0.0.1:port" or ".:LAN".
  const std::string &host() const { return host_; }
  int port() const { return port_; }
  // Stops every process of the server (SIGSTOP) and lets them go on
  // (SIGCONT): a server that answers late.
  void pause() const;
  void resume() const;

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
  std::string path_;
};

} // namespace velmora::test
