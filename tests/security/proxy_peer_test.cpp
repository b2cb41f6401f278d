// The proxy tunnel over a socket pair whose far end plays the proxy, and
// the match of certificate names against trusted-name patterns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "security_support.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"

namespace {

using velmora::test::CapturedLog;
using velmora::test::TempDir;

// A socket object on one end of a pair; the test speaks for the proxy on
// the other.
class Tunnel {
public:
  // The target is kept by pointer, not copied, so its text must outlive the tunnel. The socket
  // object gets fd_[0]; fd_[1] stays with the test as the proxy's end.
  explicit Tunnel(const char *target) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
    url_.host = const_cast<char *>(target);
    host_.name = const_cast<char *>("proxy.test");
    host_.port = 3128;
    host_.through_proxy = 1;
    host_.url = &url_;
    socket_.sock = fd_[0];
  }
  ~Tunnel() {
    close(fd_[0]);
    close(fd_[1]);
  }
  // Call this before connect(): the pair buffers the reply, so proxy_connect finds it waiting and
  // one thread can play both ends without blocking.
  void answer(const std::string &reply) { EXPECT_EQ(write(fd_[1], reply.data(), reply.size()), (ssize_t)reply.size()); }
  int connect() { return proxy_connect(&socket_, &host_); }
  // What the proxy was sent (without waiting).
  std::string request() {
    // Without O_NONBLOCK the read would hang when nothing was sent. Here it fails at once and
    // gives "", which the refusal test relies on.
    fcntl(fd_[1], F_SETFL, O_NONBLOCK);
    char buffer[512];
    const ssize_t n = read(fd_[1], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  http_host host_{};

private:
  int fd_[2] = {-1, -1};
  http_url url_{};
  socket_object socket_{};
};

TEST(ProxyTunnel, StatusOfTheProxyDecides) {
  TempDir dir;
  CapturedLog log(dir, 4);
  {
    Tunnel t("bank.test:8443");
    t.answer("HTTP/1.0 200 Connection established\r\n\r\n");
    EXPECT_EQ(t.connect(), 0);
    EXPECT_EQ(t.request(), "CONNECT bank.test:8443 HTTP/1.1 \r\n\r\n");
  }
  {
    // A target without a port gets 443 in the request, while 8443 above stays as given. The
    // lower-case protocol name is accepted, so it is the 407 that makes the result 1.
    Tunnel t("bank.test");
    t.answer("http/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
    EXPECT_EQ(t.connect(), 1);
    EXPECT_EQ(t.request(), "CONNECT bank.test:443 HTTP/1.1 \r\n\r\n");
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("Successfully connected to proxy server proxy.test:3128"), std::string::npos);
  EXPECT_NE(text.find("Received error from proxy server\n"), std::string::npos);
  struct Row {
    const char *reply, *message;
  } rows[] = {{"SMTP 200 ok\r\n", "Unrecognized protocol from proxy"},
              {"HTTP/1.1\r\n", "Error parsing status from proxy"},
              {"   \r\n", "Error parsing response from proxy"}};
  // The log keeps growing over the rows, but the three messages differ, so an earlier row cannot
  // satisfy a later check.
  for (const Row &r : rows) {
    Tunnel t("bank.test:0");
    t.answer(r.reply);
    EXPECT_EQ(t.connect(), 1) << r.reply;
    EXPECT_NE(log.text().find(r.message), std::string::npos) << r.message;
  }
}

TEST(ProxyTunnel, HostThatWouldAddHeaderLinesIsRefused) {
  for (const char *target : {"a\r\nX: y", "a\nb:443", "a b"}) {
    Tunnel t(target);
    // A good reply is already waiting, so the failure can come only from the host text.
    t.answer("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(t.connect(), 1) << target;
    EXPECT_EQ(t.request(), "") << target;
  }
  Tunnel none("x");
  none.host_.url = nullptr;
  EXPECT_EQ(none.connect(), 1);
}

TEST(PeerNames, PatternTable) {
  // % stands for any run of characters and _ for exactly one: web_1 takes web01 but not web001. A
  // backslash makes the next character literal, letter case is ignored, and the whole name must
  // match.
  struct Row {
    const char *pattern, *name;
    int matched;
  } rows[] = {
      {"%.velmora.test", "www.velmora.test", 1},
      {"%.VELMORA.test", "Mail.Velmora.TEST", 1},
      {"%.velmora.test", "velmora.test.evil", 0},
      {"%.velmora.test", "wwwvelmora.test", 0},
      {"HOST3N", "host3n", 1},
      {"HOST3N", "HOST123", 0},
      {"HOST3N", "HOST333", 0},
      {"web_1", "web01", 1},
      {"web_1", "web001", 0},
      {"100\\%", "100%", 1},
      {"100\\%", "1000", 0},
      {"exact.name", "exact.name", 1},
      {"exact.name", "exact.names", 0},
      {"%", "anything.at.all", 1},
  };
  for (const Row &r : rows) EXPECT_EQ(peer_name_match(r.pattern, r.name), r.matched) << r.pattern << " " << r.name;
}

} // namespace
