// Sockets over loopback: a listening and an accepted socket echo data; the
// errors of a closed port, an unanswered connect, a silent and a closed
// peer; options by name and as defaults; the information text and NLS
// maps; references held by two values.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "loopback_socket.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"
#include "velmora/nlstext.h"

namespace {

STR text(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

std::string str(const STR &s) {
  return s.data != nullptr
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

// A counted string the socket routines fill, freed at the end.
struct Owned {
  STR s{0, nullptr};
  ~Owned() { KQfree(s.data); }
};

// A listening socket on a loopback port the system chose, a client
// connected to it and the accepted end.
struct Connection {
  socket_object *server = initializeServerSocket(text("127.0.0.1"), 0, 5, nullptr);
  socket_object *client = nullptr;
  socket_object *accepted = nullptr;
  Owned peer_address, peer_host;
  Connection() {
    if (server == nullptr) return;
    client = openSocket(text("127.0.0.1"), static_cast<int>(server->localPort), 1, 2000, nullptr, nullptr);
    if (client != nullptr) accepted = acceptConnection(server, 0, 2000, &peer_address.s, &peer_host.s);
  }
  ~Connection() {
    closeSocket(accepted);
    closeSocket(client);
    closeSocket(server);
  }
  bool ok() const { return server != nullptr && client != nullptr && accepted != nullptr; }
};

// NLS on while the object lives; the socket default map put back.
struct NlsOn {
  NlsOn() { NLSon = 1; }
  ~NlsOn() {
    setSocketMap(text("NONE"));
    NLSon = 0;
  }
};

TEST(Sockets, ListeningAndAcceptedSocketsEcho) {
  Connection c;
  ASSERT_TRUE(c.ok()) << g_socketError << " " << socketErrorText(g_socketError);
  EXPECT_NE(c.server->localPort, 0u);
  EXPECT_EQ(str(c.peer_address.s), "127.0.0.1");
  EXPECT_EQ(c.accepted->serverSide, 1);
  EXPECT_EQ(c.client->peerPort, c.server->localPort);
  EXPECT_STREQ(c.client->peerAddr, "127.0.0.1");

  int sent = 0;
  EXPECT_EQ(writeSocket(c.client, text("ping over loopback"), 1000, 0, &sent), 18);
  EXPECT_EQ(sent, 18);
  Owned in;
  ASSERT_EQ(readSocket(c.accepted, &in.s, 0, 1000, 0), 18);
  EXPECT_EQ(str(in.s), "ping over loopback");
  EXPECT_EQ(writeSocket(c.accepted, in.s, 1000, 0, &sent), 18);
  Owned back;
  ASSERT_EQ(readSocket(c.client, &back.s, 4, 1000, 0), 4); // at most the maximum asked
  EXPECT_EQ(str(back.s), "ping");
  EXPECT_EQ(g_socketError, 0);
}

TEST(Sockets, ClosedPortIsRefused) {
  const int port = velmora::test::free_port();
  ASSERT_GT(port, 0);
  // A blocking connect, and one that waits with a time-out: both see the
  // refusal when they open.
  for (int timeout : {0, 2000}) {
    EXPECT_EQ(openSocket(text("127.0.0.1"), port, 1, timeout, nullptr, nullptr), nullptr) << timeout;
    EXPECT_EQ(g_socketError, 39) << timeout;
  }
  EXPECT_STREQ(socketErrorText(39), "The attempt to connect was forcefully rejected.");
}

TEST(Sockets, UnansweredConnectTimesOut) {
  // A listener whose queue is full drops further connection requests.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n), 0);
  const int port = ntohs(a.sin_port);
  const int queued = velmora::test::dial(port);
  ASSERT_GE(queued, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openSocket(text("127.0.0.1"), port, 1, 2000, nullptr, nullptr), nullptr);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(g_socketError, 16);
  EXPECT_GE(waited.count(), 1900);
  EXPECT_LT(waited.count(), 10000);
  ::close(queued);
  ::close(listener);
}

TEST(Sockets, SilentPeerTimesOutAndClosedPeerEndsTheData) {
  Connection c;
  ASSERT_TRUE(c.ok());
  Owned in;
  EXPECT_EQ(readSocket(c.accepted, &in.s, 0, 200, 0), 0);
  EXPECT_EQ(g_socketError, 16);
  EXPECT_EQ(in.s.length, 0);
  closeSocket(c.client);
  c.client = nullptr;
  EXPECT_EQ(readSocket(c.accepted, &in.s, 0, 2000, 0), 0);
  EXPECT_EQ(g_socketError, 14);
  EXPECT_EQ(c.accepted->state, SOCKET_OPEN); // the socket stays open for its holder
}

TEST(Sockets, OptionsByName) {
  Connection c;
  ASSERT_TRUE(c.ok());
  socket_object *s = c.client;
  int v = -1, v2 = -1;
  EXPECT_EQ(setSocketOption(s, text("KEEPALIVE"), 1, 0), 0);
  EXPECT_EQ(s->optKeepAlive, 1);
  EXPECT_EQ(getSocketOption(s, "keepalive", &v, &v2), 0);
  EXPECT_NE(v, 0);
  for (const char *name : {"KEEP", "", "KEEPALIVES", "TYPE"}) { // TYPE can be read, not set
    EXPECT_EQ(setSocketOption(s, text(name), 1, 0), -1) << name;
    EXPECT_EQ(g_socketError, 21) << name;
  }
  EXPECT_EQ(getSocketOption(s, "KEEP", &v, &v2), -1);
  EXPECT_EQ(g_socketError, 21);
  EXPECT_EQ(getSocketOption(s, "type", &v, &v2), 0);
  EXPECT_EQ(v, SOCK_STREAM);

  const int before = s->sndBufSize;
  EXPECT_EQ(setSocketOption(s, text("SNDBUF"), 4095, 0), 0); // ignored on a socket
  EXPECT_EQ(s->sndBufSize, before);
  EXPECT_EQ(setSocketOption(s, text("linger"), 1, 7), 0);
  EXPECT_EQ(getSocketOption(s, "LINGER", &v, &v2), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(v2, 7);
  EXPECT_EQ(s->lingerTime, 7);

  // As a default 4095 is raised to 4096 and reaches sockets made later; 0
  // unsets it.
  EXPECT_EQ(setSocketOption(nullptr, text("SNDBUF"), 4095, 0), 0);
  {
    Connection later;
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later.client->sndBufSize, 4096);
    EXPECT_EQ(later.accepted->sndBufSize, 4096);
  }
  EXPECT_EQ(setSocketOption(nullptr, text("SNDBUF"), 0, 0), 0);
  Connection unset;
  ASSERT_TRUE(unset.ok());
  EXPECT_NE(unset.client->sndBufSize, 4096);
}

TEST(Sockets, InformationTextAndMaps) {
  const char vm = static_cast<char>(0xFD);
  {
    Connection c;
    ASSERT_TRUE(c.ok());
    Owned info;
    ASSERT_EQ(getSocketInformation(c.accepted, 0, &info.s), 0);
    EXPECT_EQ(str(info.s), std::string("open") + vm + "127.0.0.1" + vm + std::to_string(c.client->localPort) +
                               vm + "non-secure" + vm + "blocking");
    EXPECT_EQ(setSocketMap(text("NONE")), -1); // NLS off
    EXPECT_EQ(g_socketError, 41);
  }
  NlsOn nls;
  EXPECT_EQ(setSocketMap(text("NO SUCH MAP")), -1);
  EXPECT_EQ(g_socketError, 41);
  ASSERT_EQ(setSocketMap(text("NONE")), 0);
  Connection c;
  ASSERT_TRUE(c.ok());
  Owned info, map;
  ASSERT_EQ(getSocketInformation(c.client, 1, &info.s), 0);
  EXPECT_EQ(str(info.s), std::string("open") + vm + "127.0.0.1" + vm + std::to_string(c.client->localPort) +
                             vm + "non-secure" + vm + "blocking" + vm + "NONE");
  ASSERT_EQ(getSocketMap(c.accepted, &map.s), 0);
  EXPECT_EQ(str(map.s), "NONE");
}

TEST(Sockets, DataPassesThroughTheSocketMap) {
  NlsOn nls;
  ASSERT_EQ(setSocketMap(text("UTF8")), 0);
  Connection c;
  ASSERT_TRUE(c.ok());
  // A field mark leaves as its UTF-8 form and comes back as the mark.
  const unsigned char mark[] = {'a', 0xFE, 'b'};
  int sent = 0;
  EXPECT_EQ(writeSocket(c.client, STR{3, const_cast<unsigned char *>(mark)}, 1000, 0, &sent), 5);
  unsigned char wire[16] = {};
  ASSERT_EQ(::recv(c.accepted->sock, wire, sizeof wire, 0), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(wire), 5), "a\xEF\xA3\xBE"
                                                            "b");
  ASSERT_EQ(::send(c.accepted->sock, wire, 5, 0), 5);
  Owned in;
  ASSERT_EQ(readSocket(c.client, &in.s, 0, 1000, 0), 3);
  EXPECT_EQ(str(in.s), std::string(reinterpret_cast<const char *>(mark), 3));
}

TEST(Sockets, ErrorTexts) {
  EXPECT_STREQ(socketErrorText(0), "No error");
  EXPECT_STREQ(socketErrorText(16),
               "The virtual circuit was terminated due to a time-out or other failure. The "
               "application should close the socket as it is no longer usable.");
  EXPECT_STREQ(socketErrorText(41), "NLS map not found or unmapped characters encountered.");
  EXPECT_STREQ(socketErrorText(104), "Server authentication failure.");
  for (int n : {42, 100, 109, -1})
    EXPECT_STREQ(socketErrorText(n), "Invalid socket error code.") << n;
}

TEST(Sockets, ObjectHeldByTwoValuesClosesAtTheSecondRelease) {
  Connection c;
  ASSERT_TRUE(c.ok());
  c.client->refs = 2; // a copied value
  closeSocket(c.client);
  int sent = 0;
  EXPECT_EQ(writeSocket(c.client, text("still open"), 1000, 0, &sent), 10);
  Owned in;
  EXPECT_EQ(readSocket(c.accepted, &in.s, 0, 1000, 0), 10);
  closeSocket(c.client);
  c.client = nullptr;
  EXPECT_EQ(readSocket(c.accepted, &in.s, 0, 1000, 0), 0);
  EXPECT_EQ(g_socketError, 14);
}

} // namespace
