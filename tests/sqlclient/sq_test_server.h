// A small SQL server for the stub tests: a child process that listens on
// 127.0.0.1 or on the local transport's socket of the current home and
// answers each connection, in a process of its own, through the RPC
// library's server side. The first packet (the service name) is answered
// with one int32 0; every later request is written as one line to a log
// that the test reads (request()), then answered with the packets the
// responder gives for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/kqrpc.h"

namespace velmora::test {

// A value of a reply: an int32, a text or counted bytes.
struct SqValue {
  int type;
  int32_t i;
  std::string bytes;
};
SqValue I(int32_t v);
SqValue T(const std::string &s);
SqValue B(const std::string &s);
using SqReply = std::vector<SqValue>;

// The request's values (the request code last) as the server unpacked
// them: ints in decimal, texts quoted, counted bytes in <hex>, bytes
// outside printable ASCII as \xHH.
std::string describe_request(int count, const void *args);

using SqResponder = std::function<std::vector<SqReply>(const std::vector<SqValue> &request)>;
// A responder that answers in the server's own terms: the connection and
// the unpacked records in, the reply's records out.
using SqRawResponder = std::function<std::vector<kqrpc_arg>(int connection, kqrpc_arg *args, int count)>;

// Called after the first packet of a client that asked for SSL has been
// answered: the test binds SSL to the served connection.
using SqSecureHook = std::function<void(int connection, int socket)>;

class SqTestServer {
public:
  SqTestServer(bool local, SqResponder responder, SqRawResponder raw = {}, SqSecureHook secure = {});
  ~SqTestServer();
  SqTestServer(const SqTestServer &) = delete;
  SqTestServer &operator=(const SqTestServer &) = delete;
  const std::string &host() const { return host_; }
  // The next request line the server logged ("" after 30 seconds).
  std::string request();
  // Stops every process of the server (SIGSTOP) and lets them go on
  // (SIGCONT): a server that answers late.
  void pause() const;
  void resume() const;

private:
  pid_t pid_ = -1;
  int log_ = -1;
  std::string pending_;
  std::string host_;
  std::string path_;
};

} // namespace velmora::test
