/*
 * Runs a scripted RPC server in forked processes and hands the test a text line for each request.
 * The constructor opens the listener and a pipe, then forks an accept loop, which forks again for
 * each connection; serve() unpacks a request, writes its line to the pipe and sends what the
 * responder returns. request() reads those lines in the test's process. The responders run on
 * copies made by fork, so what they change stays invisible to the test. All server processes share
 * one process group, through which they are paused, resumed and killed.
 */
#include "sq_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rpc_loopback.h"
#include "velmora/kqrpc.h"

namespace velmora::test {

// A text or block keeps i at 0, so a responder may read i of any value without checking its type.
SqValue I(int32_t v) { return SqValue{KQRPC_INTEGER, v, {}}; }
SqValue T(const std::string &s) { return SqValue{KQRPC_STRING, 0, s}; }
SqValue B(const std::string &s) { return SqValue{KQRPC_BLOCK, 0, s}; }

namespace {

// The backslash is escaped too, so an escape cannot be confused with literal text, and an escaped
// newline cannot break a log line in two.
std::string shown(const unsigned char *p, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      out += static_cast<char>(p[i]);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", p[i]);
      out += b;
    }
  }
  return out;
}

// The records point into the reply's strings, so the reply must stay alive and unchanged until the
// packet is sent.
std::vector<kqrpc_arg> as_args(SqReply &reply) {
  std::vector<kqrpc_arg> out;
  for (SqValue &v : reply) {
    kqrpc_arg a{};
    a.type = v.type;
    if (v.type == KQRPC_INTEGER) {
      a.length = 1;
      a.value.i = v.i;
    } else if (v.type == KQRPC_STRING) {
      a.length = static_cast<int32_t>(v.bytes.size());
      a.value.text = v.bytes.data();
    } else {
      a.length = static_cast<int32_t>(v.bytes.size());
      a.value.block.count = a.length;
      a.value.block.data = reinterpret_cast<unsigned char *>(v.bytes.data());
    }
    out.push_back(a);
  }
  return out;
}

void serve(int socket, int log, const SqResponder &responder, const SqRawResponder &raw,
           const SqSecureHook &secure) {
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
    // The service name is answered but not logged, so the first line a test reads is its own first
    // request.
    if (first) {
      first = false;
      kqrpc_arg zero{};
      zero.type = KQRPC_INTEGER;
      zero.length = 1;
      if (kqrpc_send_packet(c, 0, 1, &zero, nullptr, nullptr) != 0) return;
      // The hook must follow the answer, which still travels without SSL. Two values in the first
      // packet mark a client that asked for it.
      if (count == 2 && secure) secure(c, socket);
      continue;
    }
    const std::string line = describe_request(count, args.data()) + "\n";
    // Logging comes before answering, so once a call has returned, its line is already in the
    // pipe.
    if (::write(log, line.data(), line.size()) < 0) return;
    // A raw responder takes precedence, and the plain one is then not called.
    if (raw) {
      std::vector<kqrpc_arg> out = raw(c, args.data(), count);
      if (kqrpc_send_packet(c, 0, static_cast<int>(out.size()), out.data(), nullptr, nullptr) != 0) return;
      continue;
    }
    std::vector<SqValue> request;
    for (int i = 0; i < count; ++i) {
      const kqrpc_arg &a = args[static_cast<std::size_t>(i)];
      if (a.type == KQRPC_INTEGER)
        request.push_back(I(a.value.i));
      else if (a.type == KQRPC_STRING)
        request.push_back(T(std::string(a.value.text, static_cast<std::size_t>(a.length))));
      else
        request.push_back(B(std::string(reinterpret_cast<char *>(a.value.block.data),
                                        static_cast<std::size_t>(a.value.block.count))));
    }
    // A responder may give several packets for one request, or none, in which case the client is
    // left waiting.
    for (SqReply &reply : responder(request)) {
      std::vector<kqrpc_arg> out = as_args(reply);
      if (kqrpc_send_packet(c, 0, static_cast<int>(out.size()), out.data(), nullptr, nullptr) != 0) return;
    }
  }
}

} // namespace

std::string describe_request(int count, const void *list) {
  const auto *args = static_cast<const kqrpc_arg *>(list);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const kqrpc_arg &a = args[i];
    if (!out.empty()) out += ' ';
    if (a.type == KQRPC_INTEGER) {
      out += std::to_string(a.value.i);
    } else if (a.type == KQRPC_STRING) {
      out += "'" + shown(reinterpret_cast<const unsigned char *>(a.value.text), a.length) + "'";
    } else if (a.type == KQRPC_BLOCK) {
      out += "<";
      for (int k = 0; k < a.value.block.count; ++k) {
        // Room for two hex digits and the ending zero.
        char b[4];
        std::snprintf(b, sizeof b, "%02X", a.value.block.data[k]);
        out += b;
      }
      out += ">";
    } else {
      out += "?" + std::to_string(a.type);
    }
  }
  return out;
}

SqTestServer::SqTestServer(bool local, SqResponder responder, SqRawResponder raw, SqSecureHook secure) {
  // The listener exists before the fork, so a client can connect at once, even if the child has
  // not reached accept().
  LoopbackListener l = listen_on_loopback(local, 16);
  const int listener = l.fd;
  host_ = std::move(l.host);
  path_ = std::move(l.path);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // Parent and child both call setpgid, so the group exists whichever runs first. Ignoring SIGCHLD
  // spares the accept loop from reaping connection processes.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    ::signal(SIGCHLD, SIG_IGN);
    for (;;) {
      const int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) continue;
      if (::fork() == 0) {
        ::close(listener);
        serve(s, fds[1], responder, raw, secure);
        ::_exit(0);
      }
      ::close(s);
    }
  }
  ::setpgid(pid_, pid_);
  ::close(listener);
  ::close(fds[1]);
  // With its own write end closed, the test reads end of file once all server processes are gone.
  log_ = fds[0];
}

void SqTestServer::pause() const {
  // The negative id signals the whole group, connection processes included.
  if (pid_ > 0) ::kill(-pid_, SIGSTOP);
}

void SqTestServer::resume() const {
  if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

SqTestServer::~SqTestServer() {
  // SIGKILL also ends a stopped group, so a test that fails between pause() and resume() leaves
  // nothing running.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (log_ >= 0) ::close(log_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string SqTestServer::request() {
  for (;;) {
    // One read may bring several lines or part of one; the remainder waits in pending_ for the
    // next call.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{log_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::read(log_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

} // namespace velmora::test
