// The extension-function frame and the socket functions, run as BASIC
// programs: argument coercions and their warnings, STATUS() equal to the
// value, a server and a client exchanging lines over loopback, time-outs
// that keep the outputs, closing twice, copies of socket values holding the
// connection until the last one goes, options, a server program answering
// python's HTTP client, and a secure connection to openssl s_server checked
// by its peer name.
#include "ext_support.h"

#include "../security/pki_support.h"
#include "velmora/fmtmask.h"
#include "velmora/netsocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

using namespace velmora::test;

namespace {

constexpr char kFM = '\xFE', kVM = '\xFD';

// The port of a listening socket value, from its information.
int port_of(const std::string &info) {
  size_t a = info.find(kVM), b = info.find(kVM, a + 1), c = info.find(kVM, b + 1);
  return std::stoi(info.substr(b + 1, c - b - 1));
}

class ExtSockets : public ExtTest {
protected:
  // A listening socket on a port the system chose: {status, port}.
  std::pair<int, int> listen(Vars &v, size_t server) {
    v.set(0, "127.0.0.1");
    v.set(1, 0);
    v.set(2, 5);
    const int rc = value(OP_INITSERVERSOCKET, {v[0], v[1], v[2], v[server]});
    if (rc != 0) return {rc, 0};
    v.set(1, 1);
    EXPECT_EQ(value(OP_GETSOCKETINFORMATION, {v[server], v[1], v[3]}), 0);
    return {rc, port_of(v.text(3))};
  }
  int open(Vars &v, int port, size_t into) {
    v.set(0, "127.0.0.1");
    v.set(1, port);
    v.set(2, 1);
    v.set(3, 2000);
    return value(OP_OPENSOCKET, {v[0], v[1], v[2], v[3], v[into]});
  }
  int accept(Vars &v, size_t server, size_t address, size_t name, size_t into) {
    v.set(1, 1);
    v.set(2, 2000);
    return value(OP_ACCEPTCONNECTION, {v[server], v[1], v[2], v[address], v[name], v[into]});
  }
  int write(Vars &v, size_t s, const std::string &data, size_t length) {
    v.set(0, data);
    v.set(1, 1000);
    v.set(2, 1);
    return value(OP_WRITESOCKET, {v[s], v[0], v[1], v[2], v[length]});
  }
  int read(Vars &v, size_t s, int timeout, size_t data, size_t length) {
    v.set(1, 0);
    v.set(2, timeout);
    v.set(3, 1);
    return value(OP_READSOCKET, {v[s], v[data], v[1], v[2], v[3], v[length]});
  }
  int close(Vars &v, size_t s) { return value(OP_CLOSESOCKET, {v[s]}); }
};

TEST_F(ExtSockets, ArgumentsAreCoercedAsTheFrameSays) {
  Vars v(4);
  // Integers: text parsed and truncated toward zero, non-numeric text 0
  // after its warning, unassigned 0 after its warning.
  const struct {
    std::string given;
    int expect;
  } numbers[] = {{"12.9", 12}, {"-12.9", -12}, {"", 0}, {"7", 7}};
  for (const auto &n : numbers) {
    v.set(0, n.given);
    EXPECT_EQ(value(OP_GETSOCKETERRORMESSAGE, {v[0], v[1]}), 0);
    EXPECT_EQ(v.text(1), socketErrorText(n.expect)) << n.given;
  }
  v.set(0, "abc");
  EXPECT_EQ(value(OP_GETSOCKETERRORMESSAGE, {v[0], v[1]}), 0);
  EXPECT_TRUE(warned_with(KQMSG_NOT_NUMERIC));
  EXPECT_EQ(v.text(1), "No error");
  rel_var(v[2]);
  EXPECT_EQ(value(OP_GETSOCKETERRORMESSAGE, {v[2], v[1]}), 0);
  EXPECT_TRUE(warned_with(KQMSG_UNASSIGNED_NUM) || warned_with(KQMSG_UNASSIGNED_NAMED_NUM));
  v.set(0, 999);
  EXPECT_EQ(value(OP_GETSOCKETERRORMESSAGE, {v[0], v[1]}), 0);
  EXPECT_EQ(v.text(1), "Invalid socket error code.");

  // Text: a double at PRECISION, an unassigned value "" after its warning.
  velmora::set_basic_precision(4);
  vdesc third{};
  third.type = VD_DOUBLE;
  third.w0.dval = 1.0 / 3.0;
  v.set(0, "PROXY_NAME");
  EXPECT_EQ(value(OP_SETHTTPDEFAULT, {v[0], &third}), 0);
  EXPECT_EQ(value(OP_GETHTTPDEFAULT, {v[0], v[1]}), 0);
  EXPECT_EQ(v.text(1), "0.3333");
  warned.clear();
  rel_var(v[2]);
  EXPECT_EQ(value(OP_SETHTTPDEFAULT, {v[0], v[2]}), 0);
  EXPECT_TRUE(warned_with(KQMSG_UNASSIGNED_TEXT) || warned_with(KQMSG_UNASSIGNED_NAMED_TEXT));
  EXPECT_EQ(value(OP_GETHTTPDEFAULT, {v[0], v[1]}), 0);
  EXPECT_EQ(v.text(1), "");

  // The SQL null where an integer is wanted, and an object where text is
  // wanted, end the program with 40022.
  vdesc null{};
  null.type = VD_SQLNULL;
  EXPECT_EQ(call(OP_GETSOCKETERRORMESSAGE, {&null, v[1]}).fatal, KQMSG_BAD_TYPE);
  Vars s(5);
  ASSERT_EQ(listen(s, 4).first, 0);
  EXPECT_EQ(call(OP_SETSOCKETMAP, {s[4]}).fatal, KQMSG_BAD_TYPE);
}

TEST_F(ExtSockets, ServerAndClientExchangeLinesAndCopiesHoldTheConnection) {
  // 4 server, 5 client, 6 accepted, 7 address, 8 name, 9 data, 10 length,
  // 11 copy of the accepted socket, 12 copy of a closed value.
  Vars v(13);
  const auto [rc, port] = listen(v, 4);
  ASSERT_EQ(rc, 0);
  ASSERT_GT(port, 0);
  ASSERT_EQ(open(v, port, 5), 0);
  EXPECT_EQ(v[5]->type, VD_SOCKET);
  ASSERT_EQ(accept(v, 4, 7, 8, 6), 0);
  EXPECT_EQ(v.text(7), "127.0.0.1");

  EXPECT_EQ(write(v, 5, "hello server\n", 10), 0);
  EXPECT_EQ(v.text(10), "i13");
  EXPECT_EQ(read(v, 6, 1000, 9, 10), 0);
  EXPECT_EQ(v.text(9), "hello server\n");
  EXPECT_EQ(write(v, 6, "hello client\n", 10), 0);
  EXPECT_EQ(read(v, 5, 1000, 9, 10), 0);
  EXPECT_EQ(v.text(9), "hello client\n");

  // No data within the time-out: 16, the outputs keep their values.
  EXPECT_EQ(read(v, 6, 200, 9, 10), SOCKERR_TIMED_OUT);
  EXPECT_EQ(v.text(9), "hello client\n");
  EXPECT_EQ(v.text(10), "i13");

  // A copy holds the connection: closing the original leaves it usable.
  move(v[6], v[11]);
  auto *object = static_cast<socket_object *>(v[6]->w0.obj);
  EXPECT_EQ(object->refs, 2);
  EXPECT_EQ(close(v, 6), 0);
  EXPECT_EQ(close(v, 6), 10) << "a second close of the same value";
  v.set(10, 77);
  EXPECT_EQ(write(v, 6, "x", 10), 10);
  EXPECT_EQ(v.text(10), "i0") << "the length output of a write on a closed value";
  move(v[6], v[12]);
  EXPECT_EQ(close(v, 12), 10) << "a copy of a closed value is closed";
  EXPECT_EQ(object->refs, 1);
  EXPECT_EQ(write(v, 11, "still here\n", 10), 0);
  EXPECT_EQ(read(v, 5, 1000, 9, 10), 0);
  EXPECT_EQ(v.text(9), "still here\n");
  // The last holder goes: the peer sees the connection end.
  EXPECT_EQ(close(v, 11), 0);
  EXPECT_EQ(read(v, 5, 1000, 9, 10), SOCKERR_SHUT_DOWN);
  EXPECT_EQ(v.text(9), "still here\n");

  // Outputs holding the integer 0 are left alone by an accept.
  ASSERT_EQ(open(v, port, 5), 0) << "storing a new socket releases the old one";
  v.set(7, 0);
  v.set(8, 0);
  ASSERT_EQ(accept(v, 4, 7, 8, 6), 0);
  EXPECT_EQ(v.text(7), "i0");
  EXPECT_EQ(v.text(8), "i0");
  EXPECT_EQ(v[6]->type, VD_SOCKET);
}

TEST_F(ExtSockets, OptionsAndMissingSockets) {
  Vars v(10);
  const auto [rc, port] = listen(v, 4);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(open(v, port, 5), 0);
  // The first option stays set when a later one is unknown.
  v.set(0, std::string("KEEPALIVE") + kVM + "1" + kFM + "BOGUS" + kVM + "1");
  EXPECT_EQ(value(OP_SETSOCKETOPTIONS, {v[5], v[0]}), SOCKERR_UNKNOWN_OPTION);
  v.set(0, std::string("LINGER") + kVM + "1" + kVM + "5");
  EXPECT_EQ(value(OP_SETSOCKETOPTIONS, {v[5], v[0]}), 0);
  v.set(0, std::string("KEEPALIVE") + kFM + "LINGER");
  EXPECT_EQ(value(OP_GETSOCKETOPTIONS, {v[5], v[0], v[6]}), 0);
  EXPECT_EQ(v.text(6), std::string("KEEPALIVE") + kVM + "1" + kFM + "LINGER" + kVM + "1" + kVM + "5");

  // An operand that holds no socket: 10 (the outputs untouched), and 101
  // for a secure open without a context.
  v.set(7, "kept");
  v.set(8, 3);
  EXPECT_EQ(read(v, 8, 100, 7, 9), 10);
  EXPECT_EQ(v.text(7), "kept");
  EXPECT_EQ(value(OP_GETSOCKETOPTIONS, {v[8], v[0], v[7]}), 10);
  EXPECT_EQ(value(OP_CLOSESOCKET, {v[8]}), 10);
  v.set(1, 0);
  EXPECT_EQ(value(OP_GETSOCKETMAP, {v[8], v[7]}), 10);
  v.set(0, "127.0.0.1");
  v.set(1, port);
  v.set(2, 1);
  v.set(3, 1000);
  v.set(9, 0);
  EXPECT_EQ(value(OP_OPENSECURESOCKET, {v[0], v[1], v[2], v[3], v[7], v[9]}), 101);
  EXPECT_EQ(v.text(7), "kept");
  // A port where nobody listens is refused.
  Listener l;
  const int closed_port = l.port;
  ::close(l.fd);
  l.fd = -1;
  v.set(1, closed_port);
  EXPECT_EQ(value(OP_OPENSOCKET, {v[0], v[1], v[2], v[3], v[7]}), SOCKERR_REFUSED);
}

// Starts python's HTTP client against the port; its output goes to out.
pid_t start_python(int port, const std::string &out) {
  const std::string script = "import http.client\n"
                             "c = http.client.HTTPConnection('127.0.0.1', " +
                             std::to_string(port) +
                             ", timeout=60)\n"
                             "c.request('GET', '/page')\n"
                             "r = c.getresponse()\n"
                             "print(r.status, r.reason, r.read().decode())\n";
  std::vector<char *> argv{const_cast<char *>("python3"), const_cast<char *>("-c"),
                           const_cast<char *>(script.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST_F(ExtSockets, AServerProgramAnswersPythonsHttpClient) {
  Vars v(12);
  const auto [rc, port] = listen(v, 4);
  ASSERT_EQ(rc, 0);
  const std::string out = dir.str() + "/python.out";
  const pid_t pid = start_python(port, out);
  ASSERT_GT(pid, 0);
  // A loaded machine can take seconds to start the interpreter: the waits
  // are generous, a prompt client costs nothing.
  v.set(1, 1);
  v.set(2, 60000);
  ASSERT_EQ(value(OP_ACCEPTCONNECTION, {v[4], v[1], v[2], v[7], v[8], v[6]}), 0);
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    ASSERT_EQ(read(v, 6, 60000, 9, 10), 0);
    request += v.text(9);
  }
  EXPECT_EQ(request.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(write(v, 6, "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 10), 0);
  EXPECT_EQ(close(v, 6), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(TempDir::read(out), "200 OK hello world\n");
}

TEST_F(ExtSockets, SecureSocketToOpensslServerChecksThePeerName) {
  TempDir keys("velmora-ext-pki");
  Pki pki(keys);
  ASSERT_EQ(pki.status, 0);
  Listener l;
  const int port = l.port;
  ::close(l.fd);
  l.fd = -1;
  Program server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki.cert("server"), "-key",
                  pki.key("server"), "-pass", std::string("pass:") + Pki::kPass, "-www"});
  ASSERT_TRUE(wait_listening(port));

  // 4 the context; a CA certificate and a trusted peer name on the client side.
  Vars v(12);
  auto context = [&](const std::string &peer) {
    v.set(0, "");
    EXPECT_EQ(value(OP_CREATESECURITYCONTEXT, {v[4], v[0]}), 0);
    v.set(0, pki.cert("ca"));
    v.set(1, 2);
    v.set(2, 1);
    v.set(3, 1);
    EXPECT_EQ(value(OP_ADDCERTIFICATE, {v[0], v[1], v[2], v[3], v[4]}), 0);
    v.set(1, 2);
    v.set(0, "PeerName");
    v.set(2, peer);
    EXPECT_EQ(value(OP_ADDAUTHENTICATIONRULE, {v[4], v[1], v[0], v[2]}), 0);
  };
  auto open_secure = [&] {
    v.set(0, "localhost");
    v.set(1, port);
    v.set(2, 1);
    v.set(3, 5000);
    return value(OP_OPENSECURESOCKET, {v[0], v[1], v[2], v[3], v[5], v[4]});
  };
  context("localhost");
  ASSERT_EQ(open_secure(), 0);
  EXPECT_EQ(write(v, 5, "GET / HTTP/1.0\r\n\r\n", 10), 0);
  EXPECT_EQ(read(v, 5, 5000, 9, 10), 0);
  EXPECT_EQ(v.text(9).rfind("HTTP/1.0 200", 0), 0u) << v.text(9);
  v.set(1, 1);
  EXPECT_EQ(value(OP_GETSOCKETINFORMATION, {v[5], v[1], v[6]}), 0);
  EXPECT_NE(v.text(6).find(std::string(1, kVM) + "secure" + kVM), std::string::npos) << v.text(6);
  EXPECT_EQ(close(v, 5), 0);

  context("other.example");
  v.set(5, "untouched");
  EXPECT_EQ(open_secure(), 104) << "a server whose name is not trusted";
  EXPECT_EQ(v.text(5), "untouched");
}

} // namespace
