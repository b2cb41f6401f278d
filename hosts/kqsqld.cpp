// kqsqld: our SQL server host, answering the server calls of SQL clients
// on other hosts (the "sqlserver" service of the RPC transport) with the
// engine's local server calls.
//
//   kqsqld [-port N]
//
// It listens on 127.0.0.1 (port 0: any free one), prints "port N" on
// standard output when it is ready (standard input and output are then
// /dev/null, also for the served sessions and what they start), and
// answers each connection in a process of its own: the process joins the
// engine, marks itself as a server (so a Logon sets the client's user and
// initialises its SQL environment), serves the connection's requests until
// the client goes and leaves the engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/errlayer.h"
#include "velmora/kqrpc.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/sq_calls.h"

namespace {

constexpr int kBacklog = 64;

// Serves one accepted connection in its own process.
int serve_connection(int socket) {
  // The listener lets the system reap its connection processes; a session
  // waits for the programs it starts (the DDL processor, a shell command),
  // so its own children are reaped by it again.
  ::signal(SIGCHLD, SIG_DFL);
  if (!velmora_attach()) return 1;
  // A session of the engine, as the shell starts one; its account is the
  // one the client's Logon enters.
  init(0);
  kq_init_global_function_pointers();
  kq_init_runtime_environment();
  ISKQdaemon = 1;
  Warnmode = 0; // messages are captured for the client, never shown
  kqrpc_init();
  const int c = kqrpc_add_connect(socket);
  if (c != 0) SQserveConnection(c);
  kq_cleanup_runtime_environment();
  velmora_detach();
  return 0;
}

bool parse(int argc, char **argv, int *port) {
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    if (w != "-port" || i + 1 >= argc) return false;
    char *end = nullptr;
    const long p = std::strtol(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0' || p < 0 || p > 65535) return false;
    *port = static_cast<int>(p);
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  if (!parse(argc, argv, &port)) {
    std::fprintf(stderr, "usage: kqsqld [-port N]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, kBacklog) != 0) {
    std::perror("kqsqld");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  // Whoever started the server may stop reading once it knows the port:
  // the served sessions, and the programs they start, write nowhere.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  ::signal(SIGCHLD, SIG_IGN); // connection processes are reaped as they end
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (::fork() == 0) {
      ::close(listener);
      ::_exit(serve_connection(s));
    }
    ::close(s);
  }
}
