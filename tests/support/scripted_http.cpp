// The scripted HTTP server and proxy (scripted_http.h): one thread polls
// the listening socket, a wake pipe and every connection; a connection in
// a tunnel relays to its partner.
#include "scripted_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <list>

namespace velmora::test {

namespace {

constexpr size_t kReadChunk = 65536;

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Loops because send may take only part of the bytes. An error ends it silently, and MSG_NOSIGNAL
// keeps a client that has gone away from killing the test with SIGPIPE.
void send_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Leaves out the blank line that ends the headers, so that callers can append a length or encoding
// header first.
std::string header_block(const std::string &status_line, const HeaderList &headers) {
  std::string out = status_line + "\r\n";
  for (const auto &[name, value] : headers)
    out += name + ": " + value + "\r\n";
  return out;
}

// The header's value in a request's header text, or null when absent.
bool find_header(const std::string &text, const std::string &name, std::string *value) {
  const std::string wanted = lower(name) + ":";
  // Starting at the first line break skips the request line. For "GET / HTTP/1.1", "Host: a" and a
  // blank line, at is 14 and end is 23; the one header is read from 16 to 23, then at equals end
  // and the loop stops.
  size_t at = text.find("\r\n");
  const size_t end = text.find("\r\n\r\n");
  while (at != std::string::npos && at < end) {
    const size_t line_start = at + 2;
    const size_t line_end = text.find("\r\n", line_start);
    const std::string line = text.substr(line_start, line_end - line_start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      size_t v = wanted.size();
      while (v < line.size() && line[v] == ' ')
        ++v;
      if (value != nullptr) *value = line.substr(v);
      return true;
    }
    at = line_end;
  }
  return false;
}

int connect_to(const std::string &host, const std::string &port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  return fd;
}

} // namespace

// A client connection. Setting closed only marks it: serve closes the descriptors and erases the
// entry at the end of its pass, because owners still points at it until then.
struct ScriptedHttpServer::Connection {
  int fd = -1;
  int id = 0;
  int partner = -1; // the target of a tunnel
  // Bytes received that do not yet make a whole request.
  std::string in;
  bool closed = false;
};

ScriptedReply counted_reply(const std::string &status_line, const HeaderList &headers, const std::string &body) {
  ScriptedReply r;
  r.pieces.push_back(header_block(status_line, headers) + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
  return r;
}

ScriptedReply chunked_reply(const std::string &status_line, const HeaderList &headers,
                            const std::vector<std::string> &chunks) {
  ScriptedReply r;
  // The pause gives a client the chance to read the pieces separately.
  r.pause_ms = 20;
  r.pieces.push_back(header_block(status_line, headers) + "Transfer-Encoding: chunked\r\n\r\n");
  for (const std::string &c : chunks) {
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes give "1a". An empty string in chunks would be written
    // as the zero chunk and end the body early.
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    r.pieces.push_back(size + c + "\r\n");
  }
  r.pieces.push_back("0\r\n\r\n");
  return r;
}

ScriptedReply multipart_reply(const std::string &status_line, const std::string &boundary,
                              const std::vector<std::string> &parts) {
  ScriptedReply r;
  r.pause_ms = 20;
  // With no length and close left false, the closing boundary is the client's only sign that the
  // body has ended.
  r.pieces.push_back(status_line + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n");
  for (const std::string &p : parts)
    r.pieces.push_back("--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n" + p + "\r\n");
  r.pieces.push_back("--" + boundary + "--\r\n");
  return r;
}

ScriptedReply raw_reply(const std::string &bytes, bool close) {
  ScriptedReply r;
  r.pieces.push_back(bytes);
  r.close = close;
  return r;
}

// An absent header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string ReceivedRequest::header(const std::string &name) const {
  std::string value;
  find_header(text, name, &value);
  return value;
}

bool ReceivedRequest::has_header(const std::string &name) const {
  return find_header(text, name, nullptr);
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<ScriptedReply> script, bool repeat_last)
    : repeat_last_(repeat_last), script_(script.begin(), script.end()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // Port 0 in the address lets the system choose one. port_ stays 0 if one of these calls fails.
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listener_, 64) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, since serve uses the listener and the pipe. A derived constructor runs with the
  // thread already going, so tunnels_ is atomic.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  if (wake_[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
  }
  // The descriptors are closed only after the join, as the thread polls them until it ends.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void ScriptedHttpServer::add(ScriptedReply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_.push_back(std::move(reply));
}

std::string ScriptedHttpServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

bool ScriptedHttpServer::answer(Connection &c, const ScriptedReply &reply) {
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // Pauses fall between pieces only: three pieces at 20 ms wait 40 ms. The sleep is on the
    // server's one thread, so other connections wait as well.
    if (i > 0 && reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
    send_all(c.fd, reply.pieces[i]);
  }
  return !reply.close;
}

bool ScriptedHttpServer::open_tunnel(Connection &c, const ReceivedRequest &request) {
  // "host:8443" splits at its last colon; a target without one is taken whole as the host, with
  // port 443.
  const size_t colon = request.target.rfind(':');
  const std::string host = request.target.substr(0, colon);
  const std::string port = colon == std::string::npos ? "443" : request.target.substr(colon + 1);
  const int fd = connect_to(host, port);
  if (fd < 0) {
    send_all(c.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  send_all(c.fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  c.partner = fd;
  // Bytes that arrived behind the CONNECT request already belong to the tunnel and must reach the
  // target before later ones.
  if (!c.in.empty()) send_all(fd, c.in);
  c.in.clear();
  return true;
}

// Answers every whole request in the connection's buffer.
void ScriptedHttpServer::take_requests(Connection &c) {
  // One read can bring several requests, so the loop goes on until the buffer holds no whole one.
  // Once a tunnel is open, the bytes are no longer parsed.
  while (!c.closed && c.partner < 0) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    ReceivedRequest r;
    std::string length;
    const size_t body_length =
        find_header(c.in.substr(0, end + 4), "Content-Length", &length) ? std::strtoul(length.c_str(), nullptr, 10) : 0;
    // With end at 60 and a length of 10, the request is whole at 74 bytes; until then it stays in
    // the buffer for the next read.
    if (c.in.size() < end + 4 + body_length) return;
    r.connection = c.id;
    r.text = c.in.substr(0, end + 4 + body_length);
    r.body = c.in.substr(end + 4, body_length);
    // Removed before open_tunnel runs, which forwards whatever is left in the buffer.
    c.in.erase(0, r.text.size());
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the two-character target "/a".
    // Without a second space the target stays empty.
    const size_t sp1 = r.text.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : r.text.find(' ', sp1 + 1);
    r.method = r.text.substr(0, sp1);
    if (sp2 != std::string::npos) r.target = r.text.substr(sp1 + 1, sp2 - sp1 - 1);
    const ScriptedReply *reply = nullptr;
    const bool tunnel = tunnels_ && r.method == "CONNECT";
    if (tunnel && !open_tunnel(c, r)) c.closed = true;
    {
      // Covers the record and the choice of reply but not the sending, so pauses do not block add
      // or requests. A scripted request is recorded before its answer goes out, so a client
      // holding the answer can already find it there.
      std::lock_guard<std::mutex> hold(mutex_);
      if (recording_) received_.push_back(std::move(r));
      if (tunnel) return;
      if (next_ < script_.size())
        reply = &script_[next_++];
      else if (repeat_last_ && !script_.empty())
        reply = &script_.back();
    }
    // A refused tunnel never gets here: the return above leaves it marked closed, and it uses up
    // no reply of the script.
    if (reply == nullptr || !answer(c, *reply)) c.closed = true;
  }
}

void ScriptedHttpServer::serve() {
  std::list<Connection> connections;
  char buffer[kReadChunk];
  for (;;) {
    // Rebuilt on each pass. The first two places are fixed, so the descriptor at index i belongs
    // to owners[i - 2].
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<std::pair<Connection *, bool>> owners; // the connection and whether the fd is its partner
    for (Connection &c : connections) {
      fds.push_back({c.fd, POLLIN, 0});
      owners.emplace_back(&c, false);
      if (c.partner >= 0) {
        fds.push_back({c.partner, POLLIN, 0});
        owners.emplace_back(&c, true);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Adding to a list leaves the pointers in owners valid. The new connection is first polled
      // on the next pass.
      if (fd >= 0) connections.push_back(Connection{fd, ++accepted_, -1, {}, false});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors count as events too; recv then reports them as 0 or less.
      if (fds[i].revents == 0) continue;
      Connection &c = *owners[i - 2].first;
      // A tunnel has two entries here, and the first may have closed it during this pass.
      if (c.closed) continue;
      const bool from_partner = owners[i - 2].second;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // The end of either side closes the whole tunnel.
        c.closed = true;
        continue;
      }
      if (from_partner) {
        send_all(c.fd, std::string(buffer, static_cast<size_t>(n)));
      } else if (c.partner >= 0) {
        send_all(c.partner, std::string(buffer, static_cast<size_t>(n)));
      } else {
        c.in.append(buffer, static_cast<size_t>(n));
        take_requests(c);
      }
    }
    // Closing waits until here so that a descriptor number still listed in fds cannot be given to
    // a tunnel opened in the same pass.
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->closed) {
        ++it;
        continue;
      }
      ::close(it->fd);
      if (it->partner >= 0) ::close(it->partner);
      it = connections.erase(it);
    }
  }
  for (Connection &c : connections) {
    ::close(c.fd);
    if (c.partner >= 0) ::close(c.partner);
  }
}

} // namespace velmora::test
