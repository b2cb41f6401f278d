// A small certificate authority made by the engine's own key, request and
// certificate routines, and the loopback connections the TLS tests bind:
// a server in a forked process, an outside openssl program as a peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"
#include "security_support.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

extern char **environ;

namespace velmora::test {

inline int text_call(const std::string &s) {
  return static_cast<int>(s.size());
}

// Keys, requests and certificates in a folder, all made by the routines
// under test: a CA, a server for "localhost", a server for another host,
// a client, and a self-signed server.
struct Pki {
  static constexpr const char *kPass = "pki pass";
  std::string dir;
  int status = -1;

  std::string key(const std::string &who) const { return dir + "/" + who + ".key"; }
  std::string cert(const std::string &who) const { return dir + "/" + who + ".crt"; }
  std::string req(const std::string &who) const { return dir + "/" + who + ".req"; }

  int make_key(const std::string &who) const {
    std::string prv = key(who), pub = dir + "/" + who + ".pub";
    STR p = file_result(prv), q = file_result(pub);
    return generateKeyPair(&p, &q, SCTX_FORMAT_PEM, 2, 1, 2048, text_call(kPass), kPass, 0, nullptr);
  }
  int make_req(const std::string &who, const std::string &subject) const {
    const std::string k = key(who), out = req(who);
    return createCertReq(text_call(k), k.c_str(), SCTX_FORMAT_PEM, 2, 1, 2, text_call(kPass), kPass,
                         text_call(subject), subject.c_str(), text_call(out), out.c_str(), SCTX_FORMAT_PEM);
  }
  int sign(int action, const std::string &who, const std::string &signer, int days, const std::string &ext) const {
    const std::string r = req(who), k = key(signer), ca = action == 1 ? std::string() : cert(signer),
                      out = cert(who);
    return createCert(action, text_call(r), r.c_str(), text_call(k), k.c_str(), text_call(kPass), kPass,
                      text_call(ca), ca.c_str(), days, text_call(ext), ext.c_str(), text_call(out), out.c_str());
  }
  int entity(const std::string &who, const std::string &subject, int action, const std::string &signer,
             const std::string &ext) const {
    int r = make_key(who);
    if (r == 0) r = make_req(who, subject);
    if (r == 0) r = sign(action, who, signer, 30, ext);
    return r;
  }

  explicit Pki(const TempDir &d) : dir(d.str()) {
    initRandFile((dir + "/.rnd").c_str());
    status = entity("ca", "CN=Velmora Test CA", 1, "ca", "");
    if (status == 0) status = entity("server", "CN=localhost", 3, "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    if (status == 0) status = entity("other", "CN=other.example", 3, "ca", "subjectAltName=DNS:other.example");
    if (status == 0) status = entity("client", "CN=velmora client", 3, "ca", "");
    if (status == 0) status = entity("selfsigned", "CN=localhost", 1, "selfsigned", "");
  }
};

// A context for one side: protocol TLS 1.2 or later, own certificate and
// key when named, the CA when asked.
inline Sctx *make_context(const Pki &pki, const std::string &own, bool with_ca) {
  Sctx *c = nullptr;
  if (createSctx(&c, 0, nullptr) != 0) return nullptr;
  if (!own.empty()) {
    const std::string cert = pki.cert(own), key = pki.key(own);
    addCertificate(text_call(cert), cert.c_str(), 1, SCTX_FORMAT_PEM, 1, c);
    setSctxPrivKey(text_call(key), key.c_str(), SCTX_FORMAT_PEM, SCTX_LOCATION_FILE, text_call(Pki::kPass),
                   Pki::kPass, 0, c);
  }
  if (with_ca) {
    const std::string ca = pki.cert("ca");
    addCertificate(text_call(ca), ca.c_str(), 2, SCTX_FORMAT_PEM, 1, c);
  }
  const std::string rnd = pki.dir + "/.rnd";
  c->random_file = U_makestr(nullptr, text_call(rnd), rnd.c_str());
  return c;
}

inline int rule(Sctx *c, int side, const std::string &name, const std::string &value) {
  return addAuthRule(c, side, text_call(name), name.c_str(), text_call(value), value.c_str());
}

// A listening socket on a free loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until something listens on the port (at most about 10 seconds).
inline bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A server binding per connection in a forked process; each connection's
// result and socket error come back through a pipe.
class ServerProcess {
public:
  ServerProcess(const Listener &l, Sctx *context, int connections) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(p[0]);
      for (int i = 0; i < connections; ++i) {
        const int fd = ::accept(l.fd, nullptr, nullptr);
        socket_object *s = initSocket(fd, context, "", 1);
        int r[2] = {SSLbinding(s, nullptr), s->sslError};
        if (r[0] == 0) {
          SSL_write(s->ssl, "hello\n", 6);
          char b[64];
          while (SSL_read(s->ssl, b, sizeof b) > 0) {
          }
          closeSSL(s->ssl, 1);
          SSL_free(s->ssl);
        }
        ::close(fd);
        if (::write(p[1], r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(2);
      }
      _exit(0);
    }
    ::close(p[1]);
    results_ = p[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (results_ >= 0) ::close(results_);
  }
  // The next connection's {result, socket error}.
  std::pair<int, int> next() {
    int r[2] = {-99, -99};
    if (::read(results_, r, sizeof r) != static_cast<ssize_t>(sizeof r)) return {-98, -98};
    return {r[0], r[1]};
  }

private:
  pid_t pid_ = -1;
  int results_ = -1;
};

// A client binding to the port: its result, socket error, and whether the
// session was resumed; the connection reads the server's greeting (so that
// a session ticket is seen) and is closed.
struct ClientResult {
  int result = -99;
  int error = -99;
  bool resumed = false;
};

inline ClientResult bind_client(Sctx *c, int port, const std::string &host = "localhost",
                                const std::string &request = "") {
  ClientResult out;
  const int fd = dial(port);
  if (fd < 0) return out;
  ++c->refcount; // the socket's own reference, given back by closeSSL
  socket_object *s = initSocket(fd, c, host.c_str(), 0);
  s->peerPort = static_cast<uint32_t>(port);
  out.result = SSLbinding(s, nullptr);
  out.error = s->sslError;
  if (out.result == 0) {
    out.resumed = SSL_session_reused(s->ssl) == 1;
    if (!request.empty()) SSL_write(s->ssl, request.data(), static_cast<int>(request.size()));
    char b[256];
    SSL_read(s->ssl, b, sizeof b);
    closeSSL(s->ssl, 0);
    SSL_free(s->ssl);
  } else {
    --c->refcount;
  }
  ::close(fd);
  KQfree(s);
  return out;
}

// An outside program started with an argument vector; killed at the end.
class Program {
public:
  explicit Program(const std::vector<std::string> &args, bool quiet_stdin = true) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the program's end: its exit status (99 when killed).
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

private:
  pid_t pid_ = -1;
};

// Whether an executable of that name is in one of PATH's folders.
inline bool on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A suite whose tests share one certificate authority and its certificates
// (a Pki), made once for it; a test is skipped where the openssl program
// is missing.
class PkiSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    pki_ = std::make_unique<Pki>(*dir_);
  }
  static void TearDownTestSuite() {
    pki_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (!on_path("openssl")) GTEST_SKIP() << "openssl is not on this machine";
    ASSERT_EQ(pki_->status, 0);
  }
  // The server's key without its pass phrase, for the openssl program.
  static std::string plain_server_key() {
    const std::string out = dir_->str() + "/server.plain.key";
    sh("openssl pkey -in " + pki_->key("server") + " -passin pass:'" + Pki::kPass + "' -out " + out);
    return out;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Pki> pki_;
};

} // namespace velmora::test
