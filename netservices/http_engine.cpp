// The request engine: one assembled request sent and its response brought
// back by a state machine over a kept or new connection (directly, through
// the default proxy, or through the proxy's tunnel for a secure request),
// following redirections, answering Basic challenges, reading the body by
// its length, by chunks, as multipart data or up to the server's close,
// and keeping the connection for the request's next submit. A secure
// request without a context of its own gets the default one, which
// verifies the server against the system's trusted roots; a body the
// server cut short is no success.
#include <cstring>
#include <ctime>
#include <string>

#include "http_engine.h"
#include "http_internal.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

namespace {

using namespace velmora::net;

constexpr int kLargeBuffer = 4096; // a buffer size default above it sets the socket buffers
constexpr int kDataLogLevel = 27;
constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;
constexpr std::string_view kHeadersEnd = "\r\n\r\n";

// A kept connection the server has closed: shut down, or reset when the
// server closed it while the request was on its way.
bool connection_lost(int socket_error) {
  return socket_error == SOCKERR_SHUT_DOWN || socket_error == SOCKERR_RESET;
}

bool open_socket(const socket_object *s) {
  return s != nullptr && s->state == SOCKET_OPEN && s->sock >= 0;
}

STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The working values of one run.
class Run {
public:
  Run(http_request *r, STR post, STR text, int timeout)
      : r_(r), post_(post), request_(view_of(text)), timeout_(timeout), bufSize_(getBufSizeDefault()) {}
  ~Run() {
    explicit_bzero(request_.data(), request_.size());
    KQfree(read_.data);
  }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  // Runs the states to the end: the result; the body is left in body().
  int go();
  std::string &body() { return response_; }

private:
  using State = HttpState;
  State start();
  State connect();
  State reconnect();
  State send();
  State get_status();
  State check_status();
  State more_data();
  State finish();
  State error();

  State fail(int result, State next = State::error) {
    result_ = result;
    return next;
  }
  State reconnect_or(const char *line);
  State read_body();
  State closed_by_server();
  State repeat(int answered);
  void drop_host();
  int read_size() const {
    const socket_object *s = r_->host != nullptr ? r_->host->socket : nullptr;
    return s != nullptr && s->rcvBufSize > 0 ? s->rcvBufSize : SOCKET_BUFFER_DEFAULT;
  }
  int read_some(int max);
  bool secure() const { return same_text(r_->scheme, "https"); }
  // A secure request's context: its own, else the default that verifies
  // the server against the system's trusted roots. A secure request never
  // goes out in clear.
  Sctx *context() const {
    if (!secure()) return nullptr;
    return r_->sctx != nullptr ? r_->sctx : trusted_roots_sctx();
  }
  bool via_proxy() const { return !proxy_.empty(); }

  http_request *r_;
  STR post_;
  std::string request_;  // the saved request text
  std::string response_; // the response, then its body
  std::string carried_;  // bytes read after a 100 Continue response
  STR read_{0, nullptr};
  int timeout_;
  int bufSize_;
  std::string proxy_;
  int proxyPort_ = 0;
  int reconnects_ = 0, redirects_ = 0, attempts_ = 0;
  long long expected_ = 0;
  bool known_ = false, nonPersistent_ = false, multipart_ = false;
  bool fromList_ = false;
  int socketError_ = 0;
  int result_ = -1;
};

int Run::go() {
  r_->state = static_cast<int16_t>(State::start);
  while (r_->state != static_cast<int16_t>(State::done)) {
    State next = State::done;
    switch (static_cast<State>(r_->state)) {
    case State::start:
      next = start();
      break;
    case State::connect:
      next = connect();
      break;
    case State::reconnect:
      next = reconnect();
      break;
    case State::send:
      next = send();
      break;
    case State::getstat:
      next = get_status();
      break;
    case State::chkstat:
      next = check_status();
      break;
    case State::moredata:
      next = more_data();
      break;
    case State::finish:
      next = finish();
      break;
    case State::error:
      next = error();
      break;
    default:
      U_logmsg(0, 2, "Out of band state: %d\n", r_->state);
      if (result_ < 0) result_ = HTTP_RESULT_LIMIT;
      break;
    }
    r_->state = static_cast<int16_t>(next);
  }
  return result_ < 0 ? HTTP_RESULT_OK : result_;
}

Run::State Run::start() {
  U_logmsg(0, 4, "HTTP_START: timeout=%d\n", timeout_);
  // A run that fails before a response arrives reports no status or
  // headers of the request's last response.
  r_->statusCode = 0;
  r_->statusText[0] = 0;
  if (r_->responseHeaders != nullptr) U_list_destroy(r_->responseHeaders, free_header);
  r_->responseHeaders = U_list_create();
  STR name{0, nullptr};
  getProxyDefault(&name, &proxyPort_);
  proxy_ = std::string(view_of(name));
  KQfree(name.data);
  return State::connect;
}

Run::State Run::connect() {
  U_logmsg(0, 4, "HTTP_CONNECT\n");
  if (secure() && context() == nullptr) return fail(HTTP_RESULT_ERROR);
  if (bufSize_ > kLargeBuffer) {
    setSocketOption(nullptr, counted("SNDBUF"), bufSize_, 0);
    setSocketOption(nullptr, counted("RCVBUF"), bufSize_, 0);
  }
  setSocketOption(nullptr, counted("KEEPALIVE"), 1, 0);
  http_host *host = r_->host;
  if (host != nullptr) {
    U_logmsg(0, 4, "reusing req->host: %p:%s:%d\n", static_cast<void *>(host), host->name, host->port);
  } else {
    host = static_cast<http_host *>(KQcalloc(1, sizeof(http_host)));
    if (host == nullptr) return fail(HTTP_RESULT_ERROR);
    int port = via_proxy() ? proxyPort_ : 0;
    std::string name = via_proxy() ? proxy_ : std::string(r_->urlHost != nullptr ? r_->urlHost : "");
    splitHostPort(r_->scheme, name.data(), &port);
    name.resize(std::strlen(name.c_str()));
    host->name = copy_of(name);
    host->port = port;
    if (via_proxy()) {
      host->through_proxy = 1;
      host->url = static_cast<http_url *>(KQcalloc(1, sizeof(http_url)));
      if (host->url != nullptr) host->url->host = copy_of(r_->urlHost != nullptr ? r_->urlHost : "");
    }
    r_->host = host; // dropped with the request's host on every failure below
    if (host->name == nullptr || (via_proxy() && (host->url == nullptr || host->url->host == nullptr)))
      return fail(HTTP_RESULT_ERROR);
    U_logmsg(0, 4, "new host %p:%s:%d allocated (proxy:%s)\n", static_cast<void *>(host), host->name, host->port,
             via_proxy() ? "yes" : "no");
  }
  const STR name{static_cast<int32_t>(std::strlen(host->name)), reinterpret_cast<unsigned char *>(host->name)};
  http_host *listed = findHost(host->name, host->port);
  // A listed connection serves only requests of the same kind: plain, or
  // secured by the same context.
  if (listed != nullptr && (listed->socket == nullptr || listed->socket->sctx != context() ||
                            listed->through_proxy != host->through_proxy))
    listed = nullptr;
  fromList_ = listed != nullptr;
  if (listed != nullptr) {
    U_logmsg(0, 4, "host %s:%d found in hostList\n", host->name, host->port);
    if (host->socket != listed->socket) {
      closeSocket(host->socket);
      host->socket = listed->socket;
      ++host->socket->refs;
    }
  } else {
    U_logmsg(0, 4, "host %s:%d not found in hostList\n", host->name, host->port);
  }
  if (host->socket != nullptr && !open_socket(host->socket)) {
    socket_object *again = reopenSocket(name, host->port, SOCKET_MODE_BLOCKING, timeout_, 0, context(), host);
    closeSocket(host->socket);
    host->socket = again;
  } else if (host->socket == nullptr) {
    host->socket = openSocket(name, host->port, SOCKET_MODE_BLOCKING, timeout_, context(), host);
  }
  if (host->socket == nullptr) return fail(HTTP_RESULT_ERROR);
  host->lastUsed = std::time(nullptr);
  return State::send;
}

Run::State Run::reconnect() {
  U_logmsg(0, 4, "HTTP_RECONNECT: timeout=%d\n", timeout_);
  http_host *host = r_->host;
  const STR name{static_cast<int32_t>(std::strlen(host->name)), reinterpret_cast<unsigned char *>(host->name)};
  socket_object *again = reopenSocket(name, host->port, SOCKET_MODE_BLOCKING, timeout_, 0, context(), host);
  if (again == nullptr) return fail(HTTP_RESULT_ERROR);
  closeSocket(host->socket);
  host->socket = again;
  host->lastUsed = std::time(nullptr);
  if (bufSize_ > kLargeBuffer) {
    setSocketOption(again, counted("SNDBUF"), bufSize_, 0);
    setSocketOption(again, counted("RCVBUF"), bufSize_, 0);
  }
  return State::send;
}

Run::State Run::reconnect_or(const char *line) {
  if (++reconnects_ <= kMaxReconnects) return State::reconnect;
  U_logmsg(0, 2, "%s", line);
  return fail(HTTP_RESULT_LIMIT);
}

Run::State Run::send() {
  U_logmsg(0, 4, "HTTP_SEND: bufsize=%d\n", bufSize_);
  // A blocking send may still take part of a long text: the rest follows.
  for (size_t done = 0; done < request_.size();) {
    int sent = 0;
    const STR rest{static_cast<int32_t>(request_.size() - done),
                   reinterpret_cast<unsigned char *>(request_.data() + done)};
    if (writeSocket(r_->host->socket, rest, timeout_, SOCKET_MODE_BLOCKING, &sent) <= 0) {
      socketError_ = g_socketError;
      if (connection_lost(socketError_)) return reconnect_or("Reconnect Error: too many reconnection attempts\n");
      return fail(socketError_ == SOCKERR_TIMED_OUT ? HTTP_RESULT_TIMEOUT : HTTP_RESULT_ERROR);
    }
    done += static_cast<size_t>(sent);
  }
  socketError_ = 0;
  return State::getstat;
}

// One read into the response: the bytes read, 0 with socketError_ set.
int Run::read_some(int max) {
  for (;;) {
    const int n = readSocket(r_->host->socket, &read_, max, timeout_, SOCKET_MODE_BLOCKING);
    if (n > 0) {
      response_.append(reinterpret_cast<const char *>(read_.data), static_cast<size_t>(n));
      socketError_ = 0;
      return n;
    }
    if (n < 0) continue; // an SSL read to be retried
    socketError_ = g_socketError != 0 ? g_socketError : SOCKERR_SHUT_DOWN;
    return 0;
  }
}

Run::State Run::get_status() {
  U_logmsg(0, 4, "HTTP_GETSTAT\n");
  // What came after a 100 Continue response is the start of the next one.
  response_ = std::move(carried_);
  carried_.clear();
  while (response_.find(kHeadersEnd) == std::string::npos) {
    if (read_some(read_size()) > 0) continue;
    if (socketError_ == SOCKERR_TIMED_OUT) return fail(HTTP_RESULT_TIMEOUT);
    if (!connection_lost(socketError_)) return fail(HTTP_RESULT_ERROR);
    if (!response_.empty()) {
      if (socketError_ != SOCKERR_SHUT_DOWN) return fail(HTTP_RESULT_ERROR);
      break; // the server closed after sending something
    }
    return reconnect_or("Reconnect Error: too many reconnection attempts -- server is not responding\n");
  }
  return State::chkstat;
}

Run::State Run::repeat(int answered) {
  if (answered != 0) return fail(HTTP_RESULT_OK);
  drop_host();
  return State::connect;
}

Run::State Run::check_status() {
  U_logmsg(0, 4, "HTTP_CHKSTAT\n");
  if (parseResponse(r_, response_) != 0) return fail(HTTP_RESULT_LIMIT);
  const int status = r_->statusCode;
  const bool get_or_head = r_->method == HTTP_GET || r_->method == HTTP_HEAD;
  switch (status) {
  case 100:
    carried_ = std::move(response_);
    return State::getstat;
  case 101:
  case 300:
    return State::finish;
  case 200:
  case 201:
  case 202:
  case 203:
  case 206:
  case 500:
    return read_body();
  case 204:
  case 205:
    return socketError_ == 0 || socketError_ == SOCKERR_SHUT_DOWN ? State::finish : fail(HTTP_RESULT_OK);
  case 301:
  case 302:
  case 307:
    if (!get_or_head) return State::finish;
    if (++redirects_ > kMaxRedirects) {
      U_logmsg(0, 2, "Redirect Error: too many redirections\n");
      return fail(HTTP_RESULT_LIMIT);
    }
    return repeat(followRedirect(r_, request_, post_));
  case 305: {
    if (++redirects_ > kMaxRedirects) {
      U_logmsg(0, 2, "Redirect Error: too many redirections\n");
      return fail(HTTP_RESULT_LIMIT);
    }
    // The proxy a server names is reported, never used: the request and
    // its credentials go only through the proxy the user set.
    std::string proxy;
    int port = 0;
    useProxyRedirect(r_, proxy, &port);
    return State::finish;
  }
  case 303:
    if (r_->method != HTTP_POST) return State::finish;
    r_->method = HTTP_GET;
    return repeat(followRedirect(r_, request_, post_));
  case 401:
  case 407:
    if (++attempts_ > kMaxAuthAttempts) {
      U_logmsg(0, 2, "Authenticate Error: too many failed attemps, possibly wrong credential supplied\n");
      return fail(HTTP_RESULT_LIMIT);
    }
    return repeat(answerChallenge(r_, request_, status == 401 ? 1 : 2, post_, via_proxy()));
  default:
    return fail(HTTP_RESULT_OK);
  }
}

Run::State Run::read_body() {
  bool length_seen = false, type_seen = false;
  for (ListNode *n = r_->responseHeaders != nullptr ? r_->responseHeaders->next : nullptr; n != nullptr;
       n = n->next) {
    const auto *h = static_cast<const http_header *>(n->item);
    if (!length_seen && same_text(h->name, "Content-Length")) {
      length_seen = true;
      const long long length = std::atoll(h->value);
      if (length != -1) {
        expected_ = length - static_cast<long long>(response_.size());
        known_ = true;
      }
    } else if (same_text(h->name, "Connection") && same_text(h->value, "close")) {
      nonPersistent_ = true;
      U_logmsg(0, 6, "HTTP_CHKSTAT: got a non-persistent connection\n");
    } else if (!type_seen && same_text(h->name, "Content-Type") && starts_with_text(h->value, "multipart")) {
      type_seen = true;
      multipart_ = true;
      U_logmsg(0, 6, "HTTP_CHKSTAT: got a multipart response\n");
    }
  }
  return socketError_ == SOCKERR_SHUT_DOWN ? closed_by_server() : State::moredata;
}

// The server closed the connection: the body is whole unless a length the
// server announced was not reached (a HEAD request's response has no body)
// or a chunked body lacks its last chunk. A body cut short ends as a
// time-out does (result 2), never as success.
Run::State Run::closed_by_server() {
  if (known_ && expected_ > 0 && r_->method != HTTP_HEAD) {
    U_logmsg(0, 6, "HTTP_MOREDATA: the body ended %lld bytes short of its length\n", expected_);
    return fail(HTTP_RESULT_TIMEOUT);
  }
  if (is_chunked(r_->responseHeaders) && checkChunkedComplete(r_->responseHeaders, response_) != 1) {
    U_logmsg(0, 6, "HTTP_MOREDATA: the chunked body ended without its last chunk\n");
    return fail(HTTP_RESULT_TIMEOUT);
  }
  return State::finish;
}

Run::State Run::more_data() {
  if (known_)
    U_logmsg(0, 4, "HTTP_MOREDATA: expecting %d bytes of data\n", static_cast<int>(expected_));
  else
    U_logmsg(0, 4, "HTTP_MOREDATA: expecting data with unspecified length\n");
  if (socketError_ == SOCKERR_SHUT_DOWN) {
    U_logmsg(0, 6, "HTTP_MOREDATA: connection closed by server\n");
    return closed_by_server();
  }
  const bool to_the_end = known_ || nonPersistent_ || multipart_;
  // A chunked body that came whole with the headers waits for nothing.
  if (socketError_ == 0 && !to_the_end && checkChunkedComplete(r_->responseHeaders, response_) == 1) {
    U_logmsg(0, 6, "HTTP_MOREDATA: entire response message received\n");
    return State::finish;
  }
  long long total = 0;
  while (socketError_ == 0) {
    int size = read_size();
    if (known_) {
      if (expected_ <= 0) break;
      if (expected_ < size) size = static_cast<int>(expected_);
    }
    const int n = read_some(size);
    if (n <= 0) break;
    total += n;
    if (known_) {
      expected_ -= n;
      U_logmsg(0, 6, "HTTP_MOREDATA: bytes_read=%d, total_read=%d, bytes_remainig=%d\n", n, static_cast<int>(total),
               static_cast<int>(expected_));
    } else {
      U_logmsg(0, 6, "HTTP_MOREDATA: bytes_read=%d, total_read=%d\n", n, static_cast<int>(total));
    }
    U_logmsg(0, kDataLogLevel, "data: %.*s\n", n, response_.data() + response_.size() - static_cast<size_t>(n));
    if (!to_the_end && n > 4 && response_.compare(response_.size() - kHeadersEnd.size(), kHeadersEnd.size(),
                                                  kHeadersEnd) == 0 &&
        checkChunkedComplete(r_->responseHeaders, response_) == 1) {
      U_logmsg(0, 6, "HTTP_MOREDATA: entire response message received\n");
      result_ = HTTP_RESULT_OK;
      return State::finish;
    }
  }
  if (socketError_ == SOCKERR_SHUT_DOWN) {
    U_logmsg(0, 6, "HTTP_MOREDATA: connection closed by server\n");
    return closed_by_server();
  }
  if (known_ && expected_ <= 0) {
    U_logmsg(0, 6, "HTTP_MOREDATA: data completely read\n");
    return State::finish;
  }
  if (socketError_ != SOCKERR_TIMED_OUT) {
    U_logmsg(0, 6, "HTTP_MOREDATA: connection abnormly terminated\n");
    return fail(HTTP_RESULT_ERROR);
  }
  switch (decodeChunked(r_->responseHeaders, response_)) {
  case 1:
    U_logmsg(0, 6, "HTTP_MOREDATA: chunked data decoded successfully\n");
    result_ = HTTP_RESULT_OK;
    return State::finish;
  case -1:
    U_logmsg(0, 6, "HTTP_MOREDATA: chunked data decode error\n");
    return fail(HTTP_RESULT_ERROR);
  default:
    break;
  }
  if (multipart_ && checkMultipartComplete(response_, r_->responseHeaders) == 1) {
    U_logmsg(0, 6, "HTTP_MOREDATA: timed out but got complete multipart data\n");
    return State::finish;
  }
  U_logmsg(0, 6, "HTTP_MOREDATA: connection timed out\n");
  return fail(HTTP_RESULT_TIMEOUT);
}

Run::State Run::finish() {
  U_logmsg(0, 4, "HTTP_FINISH\n");
  const int decoded = decodeChunked(r_->responseHeaders, response_);
  if (decoded < 0) return fail(HTTP_RESULT_ERROR);
  if (decoded == 1) U_logmsg(0, 6, "HTTP_FINISH: chunked data decoded successfully\n");
  if (checkKeepAlive(r_, r_->host != nullptr ? r_->host->socket : nullptr, socketError_) != 0)
    drop_host();
  else
    keepHost(r_->host);
  result_ = HTTP_RESULT_OK;
  return State::done;
}

Run::State Run::error() {
  U_logmsg(0, 4, "HTTP_ERROR, status=%d\n", result_);
  drop_host();
  return State::done;
}

void Run::drop_host() {
  if (r_->host == nullptr) return;
  if (fromList_) removeHost(r_->host);
  freeHost(r_->host);
  r_->host = nullptr;
  fromList_ = false;
}

// "name VM value" of each header, joined by field marks.
std::string header_text(const ListHead *headers) {
  std::string out;
  for (const ListNode *n = headers != nullptr ? headers->next : nullptr; n != nullptr; n = n->next) {
    const auto *h = static_cast<const http_header *>(n->item);
    out.append(h->name).push_back(static_cast<char>(kValueMark));
    out.append(h->value).push_back(static_cast<char>(kFieldMark));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The temporary allocation arena marked for one submit and released to
// its mark at the end.
class ArenaMark {
public:
  ArenaMark() : mark_(U_mark_expbuf()) {}
  ~ArenaMark() {
    if (mark_ > 0) U_release_expbuf(mark_);
  }
  ArenaMark(const ArenaMark &) = delete;
  ArenaMark &operator=(const ArenaMark &) = delete;

private:
  int mark_;
};

} // namespace

extern "C" {

KQ_EXPORT STR runHTTPRequest(http_request *r, STR postData, STR requestText, int timeout, int *result) {
  if (r == nullptr) {
    if (result != nullptr) *result = HTTP_RESULT_ERROR;
    return counted_copy("");
  }
  Run run(r, postData, requestText, timeout);
  const int status = run.go();
  if (result != nullptr) *result = status;
  return counted_copy(run.body());
}

KQ_EXPORT int submitRequest(http_request *r, int timeout, STR postData, STR *headers, STR *body) {
  if (headers != nullptr) *headers = STR{0, nullptr};
  if (body != nullptr) *body = STR{0, nullptr};
  if (r == nullptr) return HTTP_RESULT_ERROR;
  ArenaMark arena;
  STR text = buildRequest(r, postData);
  int result = HTTP_RESULT_ERROR;
  STR got = runHTTPRequest(r, postData, text, timeout, &result);
  if (text.data != nullptr) explicit_bzero(text.data, static_cast<size_t>(text.length));
  KQfree(text.data);
  if (body != nullptr)
    *body = got;
  else
    KQfree(got.data);
  if (headers != nullptr) *headers = counted_copy(header_text(r->responseHeaders));
  return result;
}
}
