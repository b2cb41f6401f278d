// Sockets against real outside programs: a server socket answers curl and
// python's http.client; a secure server socket answers openssl s_client; a
// secure socket talks to openssl s_server. The certificates come from a
// small authority made for the run. Each test is skipped, saying why, when
// its program is not on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../security/pki_support.h"
#include "velmora/netsocket.h"

// Runs one connection per test between the library's sockets and a spawned program, then compares
// what each end received. Client starts the program with its streams tied to files, so its output
// can be read back once it has ended. In the server tests the listener exists before the program
// starts, because its chosen port goes into the program's arguments. The openssl server instead
// gets a port picked beforehand and must be listening before the library connects.
extern char **environ;

namespace {

using velmora::test::on_path;
using velmora::test::Pki;
using velmora::test::TempDir;

// The result borrows the string's bytes without copying, so the string must outlive every use of
// it.
STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// An outside program with its output in a file and its input from a file
// (or nothing); killed when still running at the end.
class Client {
public:
  Client(const std::vector<std::string> &args, const std::string &out, const std::string &in = "/dev/null") {
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn leaves pid_ at -1, which makes started() false and turns wait() and the
    // destructor into no-ops.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Client() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child so that no zombie stays behind for the rest of the test run.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ends (within about ten seconds), else -1.
  int wait() {
    // 1000 polls 10 ms apart give the ten seconds. On running out, pid_ stays set and the
    // destructor kills the program.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be reused, so the destructor must not signal it.
        pid_ = -1;
        // A program ended by a signal has no exit status; 99 keeps it distinct from success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

// Reads from a socket until the text holds `until` or the peer stops.
std::string read_until(socket_object *s, const std::string &until, size_t body = 0) {
  std::string got;
  STR buffer{0, nullptr};
  for (int i = 0; i < 100; ++i) {
    const size_t end = got.find(until);
    // With a 4-byte marker found at 50 and body 3, reading goes on until 57 bytes are held.
    if (end != std::string::npos && got.size() >= end + until.size() + body) break;
    const int n = readSocket(s, &buffer, 0, 5000, 0);
    if (n <= 0) break;
    got.append(reinterpret_cast<const char *>(buffer.data), static_cast<size_t>(n));
  }
  KQfree(buffer.data);
  return got;
}

// Writes all of the text, continuing partial writes.
bool write_all(socket_object *s, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    int sent = 0;
    // Offers only the unsent rest: after 5 of 13 bytes, the next call gets 8 bytes starting at
    // offset 5.
    if (writeSocket(s,
                    STR{static_cast<int32_t>(text.size() - done),
                        reinterpret_cast<unsigned char *>(const_cast<char *>(text.data() + done))},
                    5000, 0, &sent) <= 0)
      return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// The Content-Length of 17 counts the body with its newline; change both together.
const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
                           "Connection: close\r\n\r\nanswered by kq 1\n";

// A listening socket on a loopback port and the one connection a client
// program makes to it, answered with kReply.
std::string serve_one(const std::vector<std::string> &client_args, const std::string &out,
                      std::string *request) {
  // Port 0 lets the system choose a free port, which is then read from localPort.
  socket_object *server = initializeServerSocket(text("127.0.0.1"), 0, 5, nullptr);
  if (server == nullptr) return "no server";
  std::vector<std::string> args = client_args;
  for (auto &a : args) {
    // Only the first PORT in each argument is replaced, so a script may name it just once.
    const size_t at = a.find("PORT");
    if (at != std::string::npos) a.replace(at, 4, std::to_string(server->localPort));
  }
  Client client(args, out);
  // Skips the ten-second accept when the program never started.
  socket_object *peer = client.started() ? acceptConnection(server, 0, 10000, nullptr, nullptr) : nullptr;
  if (peer != nullptr) {
    *request = read_until(peer, "\r\n\r\n");
    // The body may arrive after the headers. The blank line takes 4 bytes and "x=1" takes 3, so
    // fewer than 7 bytes from the blank line's start means reading on.
    if (request->find("Content-Length: 3") != std::string::npos &&
        request->size() < request->find("\r\n\r\n") + 7)
      *request += read_until(peer, "x=1");
    write_all(peer, kReply);
    closeSocket(peer);
  }
  closeSocket(server);
  // Waiting for the exit first ensures that the output file is complete when read.
  const int status = client.wait();
  return status == 0 ? TempDir::read(out) : "client status " + std::to_string(status);
}

TEST(SocketClients, ServerSocketAnswersCurl) {
  if (!on_path("curl")) GTEST_SKIP() << "curl is not on this machine";
  TempDir dir;
  std::string request;
  const std::string printed = serve_one({"curl", "-s", "--max-time", "10", "http://127.0.0.1:PORT/hello?x=1"},
                                        dir.str() + "/out", &request);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(request.rfind("GET /hello?x=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(printed, "answered by kq 1\n");
}

TEST(SocketClients, ServerSocketAnswersPythonHttpClient) {
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not on this machine";
  TempDir dir;
  std::string request;
  const std::string script = "import http.client\n"
                             "c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=10)\n"
                             "c.request('POST', '/form', body='x=1')\n"
                             "r = c.getresponse()\n"
                             "print(r.status, r.read().decode(), end='')\n";
  const std::string printed = serve_one({"python3", "-c", script}, dir.str() + "/out", &request);
  EXPECT_EQ(request.rfind("POST /form HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\n\r\nx=1"), std::string::npos) << request;
  // Python's print puts the space between status and body, and end='' keeps it from adding a
  // second newline.
  EXPECT_EQ(printed, "200 answered by kq 1\n");
}

class SecureSockets : public velmora::test::PkiSuite {};

TEST_F(SecureSockets, SecureServerSocketAnswersOpensslClient) {
  Sctx *context = velmora::test::make_context(*pki_, "server", false);
  ASSERT_NE(context, nullptr);
  socket_object *server = initializeServerSocket(text("127.0.0.1"), 0, 5, context);
  ASSERT_NE(server, nullptr);
  const std::string input = dir_->str() + "/client.in", out = dir_->str() + "/client.out";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // client opens it as its input.
  std::ofstream(input) << "hello server\n";
  // -quiet limits the output to the data received, which the exact comparison below needs, and
  // keeps s_client running after its input ends, so it can still get the answer.
  Client client({"openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", pki_->cert("ca"),
                 "-verify_hostname", "localhost", "-connect",
                 "127.0.0.1:" + std::to_string(server->localPort)},
                out, input);
  socket_object *peer = acceptConnection(server, 0, 10000, nullptr, nullptr);
  ASSERT_NE(peer, nullptr) << g_socketError << " " << socketErrorText(g_socketError);
  EXPECT_EQ(peer->secure, 1);
  EXPECT_EQ(read_until(peer, "\n"), "hello server\n") << g_socketError << " " << TempDir::read(out + ".err");
  EXPECT_TRUE(write_all(peer, "hello client\n"));
  // Closing the connection is what lets s_client finish; waiting for it before this would use up
  // the full ten seconds.
  closeSocket(peer);
  closeSocket(server);
  client.wait();
  EXPECT_EQ(TempDir::read(out), "hello client\n");
  freeSctx(context);
}

TEST_F(SecureSockets, SecureSocketTalksToOpensslServer) {
  const int port = velmora::test::free_port();
  Client server({"openssl", "s_server", "-quiet", "-rev", "-4", "-accept", std::to_string(port), "-cert",
                 pki_->cert("server"), "-key", plain_server_key()},
                dir_->str() + "/server.out");
  ASSERT_TRUE(velmora::test::wait_listening(port));
  Sctx *context = velmora::test::make_context(*pki_, "", true);
  ASSERT_NE(context, nullptr);
  socket_object *s = openSocket(text("localhost"), port, 1, 5000, context, nullptr);
  ASSERT_NE(s, nullptr) << g_socketError << " " << socketErrorText(g_socketError);
  EXPECT_TRUE(write_all(s, "hello kq\n"));
  // "hello kq" reversed is "qk olleh"; a search is used because a line end may follow it.
  EXPECT_NE(read_until(s, "qk olleh").find("qk olleh"), std::string::npos);
  STR info{0, nullptr};
  ASSERT_EQ(getSocketInformation(s, 0, &info), 0);
  const std::string shown(reinterpret_cast<const char *>(info.data), static_cast<size_t>(info.length));
  KQfree(info.data);
  const char vm = static_cast<char>(0xFD);
  EXPECT_EQ(shown, std::string("open") + vm + "127.0.0.1" + vm + std::to_string(port) + vm + "secure" + vm +
                       "blocking");
  closeSocket(s);
  freeSctx(context);
}

} // namespace
