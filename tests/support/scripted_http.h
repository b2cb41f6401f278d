// A scripted HTTP server on the loopback address for tests and benchmarks
// of HTTP clients: each request it receives is answered by the next reply
// of its script (status line, headers and a counted, chunked or multipart
// body, written in pieces with a pause between them, then the connection
// kept or closed), and every request is recorded with the number of the
// connection it came on. The scripted proxy is the same server answering
// CONNECT: it records the request, says "200 Connection established" and
// relays bytes between the client and the named target from then on.
//
// A request is whole at the end of its headers plus its Content-Length.
// When the script runs out the server closes the connection without an
// answer, unless it was made to repeat its last reply. All of it runs on
// one thread of the server's own, stopped and joined by the destructor.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

struct ScriptedReply {
  std::vector<std::string> pieces; // written in turn
  int pause_ms = 0;                // between two pieces
  bool close = false;              // the connection is closed after the reply
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A reply with a counted body (Content-Length added after the headers).
ScriptedReply counted_reply(const std::string &status_line, const HeaderList &headers, const std::string &body);
// A reply with Transfer-Encoding: chunked, each chunk written as a piece
// of its own, then the zero chunk.
ScriptedReply chunked_reply(const std::string &status_line, const HeaderList &headers,
                            const std::vector<std::string> &chunks);
// A multipart/mixed reply without a length: the parts, then the closing
// boundary.
ScriptedReply multipart_reply(const std::string &status_line, const std::string &boundary,
                              const std::vector<std::string> &parts);
// The bytes as given, in one piece.
ScriptedReply raw_reply(const std::string &bytes, bool close = false);

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection accepted
  std::string text;    // request line, headers and body as received
  std::string method;  // of the request line
  std::string target;  // of the request line
  std::string body;
  // The first value of the header (name without regard to case); empty
  // when there is none.
  std::string header(const std::string &name) const;
  bool has_header(const std::string &name) const;
};

class ScriptedHttpServer {
public:
  explicit ScriptedHttpServer(std::vector<ScriptedReply> script = {}, bool repeat_last = false);
  virtual ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer &) = delete;
  ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

  // Appends a reply to the script.
  void add(ScriptedReply reply);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string &path = "/") const;
  // Every request received so far, oldest first.
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Whether requests are recorded (on at the start; a benchmark turns it
  // off so that the record does not grow with every request).
  void set_recording(bool on) { recording_ = on; }

protected:
  // Makes CONNECT requests open a tunnel (the scripted proxy).
  void tunnel_connect() { tunnels_ = true; }

private:
  struct Connection;
  void serve();
  void take_requests(Connection &c);
  bool answer(Connection &c, const ScriptedReply &reply);
  bool open_tunnel(Connection &c, const ReceivedRequest &request);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  bool repeat_last_ = false;
  std::atomic<bool> tunnels_{false};
  std::atomic<bool> recording_{true};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_; // grows at its end only: its replies stay put
  size_t next_ = 0;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

// The scripted proxy: answers CONNECT with a tunnel to the target, and
// every other request (an absolute URL through the proxy) from its script.
class ScriptedProxy : public ScriptedHttpServer {
public:
  explicit ScriptedProxy(std::vector<ScriptedReply> script = {}) : ScriptedHttpServer(std::move(script)) {
    tunnel_connect();
  }
};

} // namespace velmora::test
