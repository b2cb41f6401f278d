// The request engine against real servers on the loopback address:
// python's http.server returns a file byte for byte; openssl s_server
// -WWW, with a certificate of an authority made for the run, returns a
// page over a verified connection, directly and through the scripted
// proxy's CONNECT tunnel, and a context without the authority is refused;
// the server's certificate must name the URL's host unless a PeerName rule
// names others; a secure request without a context is verified against the
// system's trusted roots and never sent in clear.
// Each test is skipped, saying why, when its program is not on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../security/pki_support.h"
#include "rpc_loopback.h"
#include "scripted_http.h"
#include "velmora/http_request.h"
#include "velmora/protolog.h"

extern char **environ;

namespace {

using velmora::test::on_path;
using velmora::test::Pki;
using velmora::test::TempDir;

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string take(STR s) {
  std::string out = s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length) : "";
  KQfree(s.data);
  return out;
}

// An outside server started in a folder, killed at the end.
class Server {
public:
  Server(const std::vector<std::string> &args, const std::string &folder) {
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (folder + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

struct Fetched {
  int result = -1;
  int status = 0;
  std::string body;
};

Fetched fetch(const std::string &url, Sctx *context) {
  http_request *r = nullptr;
  Fetched f;
  if (createRequest(text(url), text("GET"), context, &r) != 0) return f;
  STR headers{0, nullptr}, body{0, nullptr};
  f.result = submitRequest(r, 5000, text(""), &headers, &body);
  f.status = r->statusCode;
  take(headers);
  f.body = take(body);
  freeRequest(r);
  return f;
}

// Every byte value, and more than one read's worth.
std::string binary_page() {
  std::string page;
  for (int round = 0; round < 400; ++round)
    for (int b = 0; b < 256; ++b)
      page.push_back(static_cast<char>(b));
  return page;
}

TEST(HttpEngineServers, PythonHttpServerReturnsTheFileByteForByte) {
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not on this machine";
  TempDir dir;
  const std::string page = binary_page();
  std::ofstream(dir.str() + "/page.bin", std::ios::binary) << page;
  const int port = velmora::test::free_port();
  Server server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}, dir.str());
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(velmora::test::wait_listening(port));
  const Fetched f = fetch("http://127.0.0.1:" + std::to_string(port) + "/page.bin", nullptr);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.size(), page.size());
  EXPECT_TRUE(f.body == page);
}

class HttpEngineTls : public velmora::test::PkiSuite {
protected:
  void SetUp() override {
    PkiSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string key = plain_server_key();
    std::ofstream(dir_->str() + "/page.html") << "<p>secure page</p>\n";
    port_ = velmora::test::free_port();
    server_ = std::make_unique<Server>(std::vector<std::string>{"openssl", "s_server", "-quiet", "-WWW", "-4", "-accept",
                                                                std::to_string(port_), "-cert", pki_->cert("server"),
                                                                "-key", key},
                                       dir_->str());
    ASSERT_TRUE(velmora::test::wait_listening(port_));
  }
  void TearDown() override {
    server_.reset();
    setProxyDefault(text("PROXY_NAME"), text(""));
    velmora::net::drop_kept_hosts();
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/page.html"; }
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpEngineTls, VerifiedGetDirectAndThroughTheProxyTunnel) {
  Sctx *context = velmora::test::make_context(*pki_, "", true);
  ASSERT_NE(context, nullptr);
  Fetched f = fetch(url(), context);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "<p>secure page</p>\n");

  velmora::test::ScriptedProxy proxy;
  ASSERT_EQ(setProxyDefault(text("PROXY_NAME"), text("127.0.0.1")), 0);
  ASSERT_EQ(setProxyDefault(text("PROXY_PORT"), text(std::to_string(proxy.port()))), 0);
  f = fetch(url(), context);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.body, "<p>secure page</p>\n");
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "localhost:" + std::to_string(port_));
  freeSctx(context);
}

// Without a PeerName rule the server's certificate must name the URL's
// host, also through a proxy's tunnel, where the connection itself goes to
// the proxy (whose name, "localhost" for 127.0.0.1, the certificate gives);
// a rule's names take the place of the URL's host.
TEST_F(HttpEngineTls, TheUrlsHostIsCheckedThroughTheProxyTunnelUnlessARuleNamesOthers) {
  velmora::test::ScriptedProxy proxy;
  ASSERT_EQ(setProxyDefault(text("PROXY_NAME"), text("127.0.0.1")), 0);
  ASSERT_EQ(setProxyDefault(text("PROXY_PORT"), text(std::to_string(proxy.port()))), 0);
  // The certificate names localhost and 127.0.0.1; the URL names 127.0.0.2.
  const std::string other_host = "https://127.0.0.2:" + std::to_string(port_) + "/page.html";
  Sctx *context = velmora::test::make_context(*pki_, "", true);
  ASSERT_NE(context, nullptr);
  Fetched f = fetch(other_host, context);
  EXPECT_EQ(f.result, 3);
  EXPECT_EQ(f.body, "");
  ASSERT_EQ(velmora::test::rule(context, 2, "PeerName", "localhost"), 0);
  f = fetch(other_host, context);
  EXPECT_EQ(f.result, 0) << "a rule's name replaces the URL's host";
  EXPECT_EQ(f.body, "<p>secure page</p>\n");
  freeSctx(context);
}

// A secure request made without a context gets the default one: the
// server is verified against the system's trusted roots (which do not hold
// the test's authority) and nothing of the request goes out in clear.
TEST_F(HttpEngineTls, ASecureRequestWithoutAContextIsVerifiedAndNeverSentInClear) {
  Fetched f = fetch(url(), nullptr);
  EXPECT_EQ(f.result, 3);
  EXPECT_EQ(f.status, 0);
  // A listener that only records what arrives.
  const velmora::test::LoopbackListener l = velmora::test::listen_on_loopback(false, 1);
  const int listener = l.fd;
  std::string received;
  std::thread recorder([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char b[4096];
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 1000) == 1) {
      const ssize_t got = ::recv(c, b, sizeof b, 0);
      if (got <= 0) break;
      received.append(b, static_cast<size_t>(got));
    }
    ::close(c);
  });
  f = fetch("https://127.0.0.1:" + std::to_string(l.port) + "/secret", nullptr);
  recorder.join();
  ::close(listener);
  EXPECT_NE(f.result, 0);
  EXPECT_EQ(received.find("/secret"), std::string::npos) << received;
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0], '\x16') << "a TLS handshake record";
}

TEST_F(HttpEngineTls, ServerNotVerifiedWithoutTheAuthority) {
  Sctx *context = velmora::test::make_context(*pki_, "", false);
  ASSERT_NE(context, nullptr);
  const Fetched f = fetch(url(), context);
  EXPECT_EQ(f.result, 3);
  EXPECT_EQ(f.body, "");
  freeSctx(context);
}

} // namespace
