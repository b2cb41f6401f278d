// Connections against the loopback server of tests/support, over TCP and
// over the local transport: the first reply's version, packets that arrive
// together, no-wait, late replies of calls that timed out, a full table,
// a local socket path too long for a socket address, and the buffers'
// shrink.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc_args.h"
#include "rpc_internal.h"
#include "rpc_loopback.h"
#include "test_home.h"
#include "velmora/kqrpc.h"

namespace {

using velmora::test::int_arg;
using velmora::test::RpcLoopbackServer;
using velmora::test::string_arg;

class RpcConnections : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    ASSERT_EQ(kqrpc_init(), 0);
    kqrpc_set_encryption_state(0);
    server_ = std::make_unique<RpcLoopbackServer>(GetParam());
  }
  void TearDown() override {
    for (int c : open_)
      kqrpc_close(c);
    server_.reset();
  }
  int connect() {
    int status = -1;
    kqrpc_wait wait{5, 0};
    const int c = kqrpc_connect(server_->host().c_str(), "test", &wait, &status);
    EXPECT_NE(c, 0) << "status " << status;
    EXPECT_EQ(status, 0);
    if (c != 0) open_.push_back(c);
    return c;
  }
  velmora::test::TestHome home_;
  std::unique_ptr<RpcLoopbackServer> server_;
  std::vector<int> open_;
  std::vector<kqrpc_arg> results_ = std::vector<kqrpc_arg>(KQRPC_MAXARGS);
};

TEST_P(RpcConnections, ACallRoundTripsAndTheFirstReplyFixesVersionTwo) {
  const int c = connect();
  ASSERT_NE(c, 0);
  EXPECT_EQ(kqrpc_get_transport(c), GetParam() ? KQRPC_LOCAL : KQRPC_TCP);
  EXPECT_EQ(kqrpc_get_current_version(), 2) << "the server announced version 2";
  std::vector<kqrpc_arg> args = {int_arg(7), string_arg("ab"), string_arg("\xF8\xFE mark bytes")};
  int n = 0;
  kqrpc_wait wait{0, 0};
  ASSERT_EQ(kqrpc_call(c, "echo", 3, args.data(), &n, results_.data(), &wait), 0);
  EXPECT_EQ(wait.seconds, 300) << "a pair of zeros becomes the default wait";
  ASSERT_EQ(n, 3);
  EXPECT_EQ(results_[0].value.i, 7);
  EXPECT_STREQ(results_[1].value.text, "ab");
  EXPECT_STREQ(results_[2].value.text, "\xF8\xFE mark bytes");
  // Later calls go out at version 2, even when the process-wide version
  // was changed meanwhile.
  kqrpc_set_current_version(1);
  ASSERT_EQ(kqrpc_call(c, "count", 2, args.data(), &n, results_.data(), nullptr), 0);
  EXPECT_EQ(kqrpc_get_current_version(), 2);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(results_[0].value.i, 2);
}

TEST_P(RpcConnections, TwoPacketsInOneReceiveGiveTwoReads) {
  const int c = connect();
  ASSERT_NE(c, 0);
  std::vector<kqrpc_arg> args = {int_arg(41), string_arg("twice")};
  ASSERT_EQ(kqrpc_send_packet(c, 0, 2, args.data(), "twice", nullptr), 0);
  int n = 0;
  kqrpc_wait wait{5, 0};
  ASSERT_EQ(kqrpc_read_packet(c, &n, results_.data(), &wait), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(results_[0].value.i, 41);
  // The second packet is already here: read it with no-wait set, which
  // would answer 84000 if the socket had to be asked.
  kqrpc_set_nowaitrcv(c);
  ASSERT_EQ(kqrpc_read_packet(c, &n, results_.data(), &wait), 0);
  EXPECT_EQ(results_[0].value.i, 41);
  EXPECT_STREQ(results_[1].value.text, "twice");
  EXPECT_EQ(kqrpc_read_packet(c, &n, results_.data(), &wait), KQRPC_WOULD_BLOCK) << "nothing more has arrived";
  kqrpc_clear_nowaitrcv(c);
  EXPECT_EQ(kqrpc_get_mode_nonblocking(c), 0);
}

// A call to a stopped server times out; the server goes on and answers it
// late. The packets carry no call number: the connection drops the late
// reply before the next call's own, unless the caller read it himself.
TEST_P(RpcConnections, ALateReplyOfATimedOutCallIsDroppedBeforeTheNextCallsReply) {
  const int c = connect();
  ASSERT_NE(c, 0);
  int n = 0;
  kqrpc_wait shortly{0, 300000}, long_enough{10, 0};
  const auto echo = [&](int32_t v, kqrpc_wait *w) {
    kqrpc_arg a = int_arg(v);
    return kqrpc_call(c, "echo", 1, &a, &n, results_.data(), w);
  };
  server_->pause();
  EXPECT_EQ(echo(1, &shortly), KQRPC_TIMEOUT);
  server_->resume();
  ASSERT_EQ(echo(2, &long_enough), 0);
  EXPECT_EQ(results_[0].value.i, 2) << "the reply of the call that timed out was taken";
  // Two calls time out in a row: both late replies go before the third's.
  server_->pause();
  EXPECT_EQ(echo(3, &shortly), KQRPC_TIMEOUT);
  EXPECT_EQ(echo(4, &shortly), KQRPC_TIMEOUT);
  server_->resume();
  ASSERT_EQ(echo(5, &long_enough), 0);
  EXPECT_EQ(results_[0].value.i, 5);
  // A caller that waits on and reads the late reply himself gets it; the
  // next call is not robbed of its own.
  server_->pause();
  EXPECT_EQ(echo(6, &shortly), KQRPC_TIMEOUT);
  server_->resume();
  ASSERT_EQ(kqrpc_read_packet(c, &n, results_.data(), &long_enough), 0);
  EXPECT_EQ(results_[0].value.i, 6);
  ASSERT_EQ(echo(7, &long_enough), 0);
  EXPECT_EQ(results_[0].value.i, 7);
}

TEST_P(RpcConnections, AClosedConnectionAndBadNumbersAreRefused) {
  const int c = connect();
  ASSERT_NE(c, 0);
  ASSERT_EQ(kqrpc_close(c), 0);
  open_.clear();
  kqrpc_arg a = int_arg(1);
  int n = 0;
  EXPECT_EQ(kqrpc_call(c, "echo", 1, &a, &n, results_.data(), nullptr), KQRPC_BAD_CONNECTION);
  EXPECT_EQ(kqrpc_close(c), KQRPC_BAD_CONNECTION);
  EXPECT_EQ(kqrpc_close(-1), KQRPC_BAD_CONNECTION);
  EXPECT_EQ(kqrpc_set_ssl_flag(c, 1), KQRPC_BAD_CONNECTION);
  EXPECT_EQ(kqrpc_call(c, "echo", KQRPC_MAXARGS + 1, &a, &n, results_.data(), nullptr), KQRPC_BAD_CALL);
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcConnections, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Local" : "Tcp"; });

TEST(RpcConnect, HostTextsAndAFullTable) {
  velmora::test::TestHome home;
  ASSERT_EQ(kqrpc_init(), 0);
  int status = 0;
  EXPECT_EQ(kqrpc_connect("", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_UNKNOWN_HOST);
  EXPECT_EQ(kqrpc_connect("db1:LAN", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_UNKNOWN_HOST) << "the local transport serves this host only";
  EXPECT_EQ(kqrpc_connect_secure(".:LAN", "x", nullptr, &status, 0, 0), 0);
  EXPECT_EQ(status, KQRPC_SSL_NOT_SUPPORTED);
  EXPECT_EQ(kqrpc_connect("no-such-host.invalid", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_UNKNOWN_HOST);
  EXPECT_EQ(kqrpc_connect("127.0.0.1:1", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_CONNECTION_REFUSED);

  // Fill every entry with server-side connections: the next connect finds
  // no slot, and failed connects above left no entry behind.
  std::vector<int> taken;
  for (int i = 1; i < KQRPC_CONNECTIONS; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    const int c = kqrpc_add_connect(pair[0]);
    ASSERT_EQ(c, i);
    taken.push_back(c);
  }
  EXPECT_EQ(kqrpc_get_transport(taken[0]), KQRPC_LOCAL) << "a Unix-domain socket speaks the local transport";
  EXPECT_EQ(kqrpc_add_connect(0), 0);
  EXPECT_EQ(kqrpc_connect("127.0.0.1:1", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_NO_MORE_CONNECTIONS);
  for (int c : taken)
    EXPECT_EQ(kqrpc_close(c), 0);
}

// A home so deep that the local transport's socket path does not fit a
// socket address: the client, the tests' loopback server and the benchmark
// refuse it with status 81034, whose text names the path, never with a path
// cut short.
TEST(RpcConnect, ALocalSocketPathTooLongForASocketAddressIsRefusedByName) {
  velmora::test::TestHome home;
  const std::string deep = home.root() + "/" + std::string(100, 'h');
  std::filesystem::create_directories(deep);
  home.set_registry({"KqHome=" + deep}, true);
  ASSERT_EQ(kqrpc_init(), 0);
  const std::string path = velmora::rpc::local_socket_path(false);
  ASSERT_GT(path.size(), velmora::rpc::kLocalPathMax);
  int status = 0;
  EXPECT_EQ(kqrpc_connect(".:LAN", "x", nullptr, &status), 0);
  EXPECT_EQ(status, KQRPC_SOCKET_PATH_TOO_LONG);
  // The catalogue's text of the status, the path written in its place.
  std::string text;
  {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE/081034");
    std::getline(in, text);
  }
  const std::string form = "<home>/velrpc/<namespace>/kqrpc";
  ASSERT_NE(text.find(form), std::string::npos) << text;
  text.replace(text.find(form), form.size(), path);
  EXPECT_EQ(velmora::rpc::local_path_refusal(path), text);
  try {
    RpcLoopbackServer server(true);
    ADD_FAILURE() << "the loopback server listened on a path cut short";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  const std::string fits = home.home() + "/velrpc/x/kqrpc";
  EXPECT_EQ(velmora::rpc::local_path_refusal(fits), "");
}

// The receive buffer grown by a large packet shrinks back only when the
// next packet is read, never under the values of the last one.
TEST(RpcBuffers, TheReceiveBufferShrinksBeforeTheNextReadOnly) {
  velmora::test::TestHome home;
  ASSERT_EQ(kqrpc_init(), 0);
  RpcLoopbackServer server;
  int status = 0;
  const int c = kqrpc_connect(server.host().c_str(), "x", nullptr, &status);
  ASSERT_NE(c, 0) << status;
  std::string big(20000, 'z');
  kqrpc_arg a = string_arg(big.c_str());
  std::vector<kqrpc_arg> results(KQRPC_MAXARGS);
  int n = 0;
  auto &L = velmora::rpc::lib();
  ASSERT_TRUE(L.send.resize(velmora::rpc::kDefaultBuffer));
  ASSERT_TRUE(L.receive.resize(velmora::rpc::kDefaultBuffer));
  L.send.shrink_count = L.receive.shrink_count = L.pending_shrink = 0;
  for (int i = 0; i < velmora::rpc::kShrinkAfter; ++i) {
    ASSERT_EQ(kqrpc_call(c, "echo", 1, &a, &n, results.data(), nullptr), 0);
    ASSERT_EQ(std::strlen(results[0].value.text), big.size()) << "packet " << i;
    EXPECT_EQ(L.send.size, 24 + 8 + 4 + 20001) << "grown to the packet exactly (the name \"echo\" included), kept through 102 writes";
    EXPECT_GT(L.receive.size, velmora::rpc::kDefaultBuffer) << "still large under the values handed out";
  }
  kqrpc_arg small = int_arg(5);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(kqrpc_call(c, "echo", 1, &small, &n, results.data(), nullptr), 0);
    EXPECT_EQ(results[0].value.i, 5);
  }
  EXPECT_EQ(L.send.size, velmora::rpc::kDefaultBuffer);
  EXPECT_EQ(L.receive.size, velmora::rpc::kDefaultBuffer) << "shrunk before a later packet was read";
  kqrpc_close(c);
}

TEST(RpcMachine, IdentityIsThisHost) {
  char hardware[13], name[25];
  int32_t address = -1;
  ASSERT_EQ(kqrpc_get_machid(hardware, name, &address), 0);
  EXPECT_STREQ(hardware, "010305050301");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h = host;
  EXPECT_EQ(name, h.size() > 24 ? h.substr(h.size() - 24) : h);
  EXPECT_NE(address, 0);
}

} // namespace
