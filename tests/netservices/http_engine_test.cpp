// The request engine against the scripted HTTP server and proxy: bodies by
// length, by chunks and as multipart data (and cut short by the server),
// redirections, Basic challenges of the server and of the proxy with
// credentials kept to their host, kept connections (one connection for two
// submits, one reconnection after the server closed it, shared between
// requests), and the protocol log's trace without credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripted_http.h"
#include "temp_dir.h"
#include "velmora/http_request.h"
#include "velmora/protolog.h"

namespace {

using velmora::test::chunked_reply;
using velmora::test::counted_reply;
using velmora::test::multipart_reply;
using velmora::test::raw_reply;
using velmora::test::ScriptedHttpServer;
using velmora::test::ScriptedProxy;
using velmora::test::ScriptedReply;
using velmora::test::TempDir;

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string take(STR s) {
  std::string out = s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length) : "";
  KQfree(s.data);
  return out;
}

const std::string kFM = "\xFE", kVM = "\xFD";
constexpr int kTimeout = 3000;

struct Submitted {
  int result = -1;
  int status = 0;
  std::string reason, headers, body;
};

// A request that frees itself.
struct Request {
  http_request *r = nullptr;
  explicit Request(const std::string &url, const std::string &method = "GET") {
    EXPECT_EQ(createRequest(text(url), text(method), nullptr, &r), 0);
  }
  ~Request() { freeRequest(r); }
  Submitted submit(const std::string &post = "", int timeout = kTimeout) {
    STR headers{0, nullptr}, body{0, nullptr};
    Submitted s;
    s.result = submitRequest(r, timeout, text(post), &headers, &body);
    s.status = r->statusCode;
    s.reason = r->statusText;
    s.headers = take(headers);
    s.body = take(body);
    return s;
  }
};

class HttpEngine : public ::testing::Test {
protected:
  void SetUp() override { U_setupLogging(log_.c_str(), 1, 27); }
  void TearDown() override {
    U_setupLogging(nullptr, 0, 0);
    setHTTPVersionDefault(text("1.0"));
    setProxyDefault(text("PROXY_NAME"), text(""));
    setAuthDefault(text(""));
    velmora::net::forget_credentials();
    velmora::net::drop_kept_hosts();
  }
  std::string log() const { return TempDir::read(log_); }
  size_t count(const std::string &line) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
      ++n;
    return n;
  }
  TempDir dir_;
  std::string log_ = dir_.str() + "/http.log";
};

TEST_F(HttpEngine, CountedBodyWithHeadersInOrder) {
  ScriptedHttpServer server({counted_reply("HTTP/1.0 200 OK", {{"X-Seen", "v1"}, {"x-seen", "v2"}}, "0123456789")});
  Request q(server.url("/page?a=1"));
  const auto started = std::chrono::steady_clock::now();
  const Submitted s = q.submit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeout / 2));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.reason, "OK");
  EXPECT_EQ(s.body, "0123456789");
  EXPECT_EQ(s.headers, "X-Seen" + kVM + "v1" + kFM + "x-seen" + kVM + "v2" + kFM + "Content-Length" + kVM + "10");
  STR values{0, nullptr};
  getResponseHeader(q.r->responseHeaders, text("x-seen"), &values);
  EXPECT_EQ(take(values), "v1" + kFM + "v2");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].text.rfind("GET /page?a=1 HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(q.r->host, nullptr); // an HTTP/1.0 answer without Keep-Alive is not kept
}

TEST_F(HttpEngine, ChunkedBodiesDecodeAndLoseTheirEncodingHeader) {
  ScriptedReply whole = chunked_reply("HTTP/1.1 200 OK", {{"Trailer", "X-Sum"}}, {"hello", " world"});
  std::string bytes;
  for (const auto &p : whole.pieces)
    bytes += p;
  bytes.insert(bytes.size() - 2, "X-Sum: 11\r\n"); // the trailer before the last CR LF
  ScriptedHttpServer server({chunked_reply("HTTP/1.1 200 OK", {}, {"hello"}), raw_reply(bytes)});
  for (int i = 0; i < 2; ++i) {
    Request q(server.url("/c"));
    const auto started = std::chrono::steady_clock::now();
    const Submitted s = q.submit();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeout / 2)) << i;
    EXPECT_EQ(s.result, 0) << i;
    EXPECT_EQ(s.body, i == 0 ? "hello" : "hello world");
    EXPECT_EQ(s.headers.find("Transfer-Encoding"), std::string::npos) << s.headers;
    if (i == 1) {
      EXPECT_EQ(s.headers, "X-Sum" + kVM + "11");
    }
  }
}

TEST_F(HttpEngine, MultipartBodyCompleteAtTimeOutAndPostBodySent) {
  ScriptedHttpServer server({multipart_reply("HTTP/1.1 200 OK", "b0", {"one", "two"}),
                             counted_reply("HTTP/1.0 201 Created", {}, "made")});
  Request q(server.url("/m"));
  const Submitted s = q.submit("", 400);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.body, "--b0\r\nContent-Type: text/plain\r\n\r\none\r\n--b0\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--b0--\r\n");
  EXPECT_EQ(count("HTTP_MOREDATA: timed out but got complete multipart data"), 1u);

  Request post(server.url("/form"), "POST:text/plain");
  const Submitted p = post.submit("some body text");
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.status, 201);
  EXPECT_EQ(p.body, "made");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body, "some body text");
  EXPECT_EQ(server.requests()[1].header("Content-Type"), "text/plain");
}

TEST_F(HttpEngine, ElevenRedirectionsEndWithTooMany) {
  ScriptedHttpServer server;
  for (int i = 1; i <= 11; ++i)
    server.add(counted_reply("HTTP/1.0 302 Found", {{"Location", server.url("/r" + std::to_string(i))}}, ""));
  Request q(server.url("/r0"));
  const Submitted s = q.submit();
  EXPECT_EQ(s.result, 4);
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(server.requests()[10].target, "/r10");
  EXPECT_EQ(count("Redirect Error: too many redirections"), 1u);
}

TEST_F(HttpEngine, PostAnswered303IsRepeatedAsGetAnd302IsNot) {
  struct Case {
    const char *status;
    int result, final_status;
    size_t requests;
  };
  for (const Case c : {Case{"HTTP/1.0 303 See Other", 0, 200, 2}, Case{"HTTP/1.0 302 Found", 0, 302, 1}}) {
    ScriptedHttpServer server;
    server.add(counted_reply(c.status, {{"Location", "/next?x=2"}}, ""));
    server.add(counted_reply("HTTP/1.0 200 OK", {}, "done"));
    Request q(server.url("/form"), "POST");
    const Submitted s = q.submit("a=1");
    EXPECT_EQ(s.result, c.result) << c.status;
    EXPECT_EQ(s.status, c.final_status) << c.status;
    const auto got = server.requests();
    ASSERT_EQ(got.size(), c.requests) << c.status;
    EXPECT_EQ(got[0].method, "POST");
    if (c.requests == 2) {
      EXPECT_EQ(got[1].method, "GET");
      EXPECT_EQ(got[1].target, "/next?x=2");
      EXPECT_EQ(s.body, "done");
    }
  }
}

TEST_F(HttpEngine, BasicChallengeAnsweredOnceThenRejected) {
  const std::string challenge = "Basic realm=\"kq\"";
  ScriptedHttpServer server({counted_reply("HTTP/1.0 401 Unauthorized", {{"WWW-Authenticate", challenge}}, ""),
                             counted_reply("HTTP/1.0 200 OK", {}, "in"),
                             counted_reply("HTTP/1.0 401 Unauthorized", {{"WWW-Authenticate", challenge}}, ""),
                             counted_reply("HTTP/1.0 401 Unauthorized", {{"WWW-Authenticate", challenge}}, ""),
                             counted_reply("HTTP/1.0 401 Unauthorized",
                                           {{"WWW-Authenticate", "Digest realm=\"kq\", nonce=\"1\""}}, "")});
  ASSERT_EQ(setAuthDefault(text("kquser:s3cret")), 0);
  Request q(server.url("/private"));
  Submitted s = q.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "in");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].has_header("Authorization"));
  EXPECT_EQ(got[1].header("Authorization"), "Basic a3F1c2VyOnMzY3JldA==");

  Request again(server.url("/private"));
  s = again.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(count("Authenticate Error: Authorization credential exists but rejected by server"), 1u);

  Request digest(server.url("/digest"));
  s = digest.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(count("Authentication Error: no challenge is present in response"), 1u);
  EXPECT_EQ(server.requests().size(), 5u);
  // The trace shows the requests but never the credential.
  EXPECT_GT(count("Assembled Request:"), 0u);
  EXPECT_EQ(count("a3F1c2VyOnMzY3JldA=="), 0u);
  EXPECT_EQ(count("s3cret"), 0u);
}

TEST_F(HttpEngine, CredentialOfOneHostIsNotSentToAnother) {
  const std::string challenge = "Basic realm=\"b\"";
  ScriptedHttpServer b({counted_reply("HTTP/1.0 401 Unauthorized", {{"WWW-Authenticate", challenge}}, "")});
  ScriptedHttpServer a({counted_reply("HTTP/1.0 302 Found", {{"Location", b.url("/b")}}, "")});
  Request q(a.url("/a"));
  ASSERT_EQ(setRequestHeader(q.r->headers, text("Authorization"), text("alice:pw-a")), 0);
  const Submitted s = q.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 401);
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(a.requests()[0].header("Authorization"), "Basic YWxpY2U6cHctYQ==");
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_FALSE(b.requests()[0].has_header("Authorization"));
  EXPECT_EQ(count("Authenticate Error: no credential is set for host 127.0.0.1"), 1u);
}

TEST_F(HttpEngine, KeptConnectionServesTheNextSubmitAndIsReopenedOnce) {
  ASSERT_EQ(setHTTPVersionDefault(text("1.1")), 0);
  ScriptedReply closing = counted_reply("HTTP/1.1 200 OK", {}, "second");
  closing.close = true; // the server drops the connection after answering
  ScriptedHttpServer server({counted_reply("HTTP/1.1 200 OK", {}, "first"), closing,
                             counted_reply("HTTP/1.1 200 OK", {}, "third")});
  Request q(server.url("/k"));
  EXPECT_EQ(q.submit().body, "first");
  ASSERT_NE(q.r->host, nullptr);
  EXPECT_EQ(q.submit().body, "second");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(count("reusing req->host: "), 1u);
  const Submitted third = q.submit();
  EXPECT_EQ(third.result, 0);
  EXPECT_EQ(third.body, "third");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(count("HTTP_RECONNECT: timeout="), 1u);
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[2].connection, 2);
}

TEST_F(HttpEngine, KeptConnectionIsSharedByHostAndPort) {
  ASSERT_EQ(setHTTPVersionDefault(text("1.1")), 0);
  ScriptedHttpServer server({counted_reply("HTTP/1.1 200 OK", {}, "a"), counted_reply("HTTP/1.1 200 OK", {}, "b")});
  {
    Request first(server.url("/a"));
    EXPECT_EQ(first.submit().body, "a");
  }
  Request second(server.url("/b"));
  EXPECT_EQ(second.submit().body, "b");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(count("found in hostList"), 2u); // "not found" for the first, "found" for the second
  EXPECT_EQ(count("not found in hostList"), 1u);
}

TEST_F(HttpEngine, ContinueResponseKeepsWhatCameWithItAndStatusOutsideTheTableEnds) {
  ScriptedReply later;
  later.pieces = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlater"};
  later.pause_ms = 100;
  ScriptedHttpServer server({raw_reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsame"),
                             later, counted_reply("HTTP/1.0 404 Not Found", {}, "missing"),
                             raw_reply("ICY 200 OK\r\n\r\n")});
  for (const char *want : {"same", "later"}) {
    Request q(server.url("/c"));
    const Submitted s = q.submit();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, want);
  }
  Request missing(server.url("/404"));
  Submitted s = missing.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.reason, "Not Found");
  EXPECT_EQ(s.body, "missing");
  Request odd(server.url("/odd"));
  s = odd.submit();
  EXPECT_EQ(s.result, 4);
  EXPECT_EQ(count("HTTP Error: Non-HTTP response ICY"), 1u);
}

TEST_F(HttpEngine, ProxyGetsAbsoluteUrlAndItsChallengeIsAnsweredWithTheProxyCredential) {
  ScriptedProxy proxy({counted_reply("HTTP/1.0 407 Proxy Authentication Required",
                                     {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, ""),
                       counted_reply("HTTP/1.0 200 OK", {}, "via proxy")});
  ASSERT_EQ(setProxyDefault(text("PROXY_NAME"), text("127.0.0.1")), 0);
  ASSERT_EQ(setProxyDefault(text("PROXY_PORT"), text(std::to_string(proxy.port()))), 0);
  ASSERT_EQ(setAuthDefault(text("proxyuser:pp")), 0);
  Request q("http://origin.example/doc");
  const Submitted s = q.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.body, "via proxy");
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "http://origin.example/doc");
  EXPECT_EQ(got[0].header("Host"), "origin.example");
  EXPECT_FALSE(got[0].has_header("Proxy-Authorization"));
  EXPECT_EQ(got[1].header("Proxy-Authorization"), "Basic cHJveHl1c2VyOnBw");
  EXPECT_FALSE(got[1].has_header("Authorization"));
}

TEST_F(HttpEngine, FailuresGiveTheirResults) {
  // Nothing listens: a connection error. A server that never answers: a
  // time-out. A body without a length on a kept connection: a time-out.
  const int closed_port = [] {
    ScriptedHttpServer gone;
    return gone.port();
  }();
  Request refused("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(refused.submit().result, 3);
  ScriptedHttpServer silent({counted_reply("HTTP/1.0 200 OK", {{"X-Old", "1"}}, ""), ScriptedReply{},
                             raw_reply("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\npartial")});
  Request quiet(silent.url("/"));
  EXPECT_EQ(quiet.submit().status, 200);
  const Submitted nothing = quiet.submit("", 300);
  EXPECT_EQ(nothing.result, 2);
  EXPECT_EQ(nothing.status, 0); // nothing of the earlier response is reported again
  EXPECT_EQ(nothing.headers, "");
  Request open_ended(silent.url("/"));
  const Submitted s = open_ended.submit("", 300);
  EXPECT_EQ(s.result, 2);
  EXPECT_EQ(s.body, "partial");
  EXPECT_EQ(count("HTTP_MOREDATA: connection timed out"), 1u);
}

// A server that closes the connection before the body it announced is
// whole: a length not reached, or chunks without the last one, end as a
// time-out does (2) with the part that came; a whole body closed by the
// server, and a HEAD answer's length with no body, are finished (0).
TEST_F(HttpEngine, ABodyCutShortByTheServerIsNoSuccess) {
  const std::string part(1000, 'b');
  struct Case {
    const char *what;
    std::string method, reply;
    int result;
    std::string body;
  } cases[] = {
      {"a length not reached", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + part, 2, part},
      {"a chunked body without its last chunk", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 2, "5\r\nhello\r\n"},
      {"a length reached", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + part, 0, part},
      {"a chunked body with its last chunk", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "hello"},
      {"a HEAD answer", "HEAD", "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n", 0, ""},
  };
  for (const Case &k : cases) {
    ScriptedHttpServer server({raw_reply(k.reply, true)});
    Request q(server.url("/"), k.method);
    const Submitted s = q.submit();
    EXPECT_EQ(s.result, k.result) << k.what;
    EXPECT_EQ(s.status, 200) << k.what;
    EXPECT_EQ(s.body, k.body) << k.what;
  }
}

TEST_F(HttpEngine, UseProxyIsReportedNotFollowedAndAnOversizedChunkIsBroken) {
  ScriptedHttpServer server(
      {counted_reply("HTTP/1.0 305 Use Proxy", {{"Location", "evil.example:3128"}}, ""),
       raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\nab\r\n0\r\n\r\n")});
  Request q(server.url("/p"));
  Submitted s = q.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.status, 305);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(count("Redirect: reset proxy evil.example, port 3128"), 1u);
  Request broken(server.url("/b"));
  s = broken.submit("", 300);
  EXPECT_EQ(s.result, 3);
  EXPECT_EQ(count("HTTP_MOREDATA: chunked data decode error"), 1u);
}

TEST_F(HttpEngine, KeptConnectionResetUnderTheNextRequestIsReopened) {
  ASSERT_EQ(setHTTPVersionDefault(text("1.1")), 0);
  // The server answers, waits until the next request has arrived and closes
  // with it unread: the connection is reset under the request.
  ScriptedReply closing = counted_reply("HTTP/1.1 200 OK", {}, "first");
  closing.pieces.push_back("");
  closing.pause_ms = 300;
  closing.close = true;
  ScriptedHttpServer server({closing, counted_reply("HTTP/1.1 200 OK", {}, "second")});
  Request q(server.url("/k"));
  EXPECT_EQ(q.submit().body, "first");
  const Submitted s = q.submit();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.body, "second");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(count("HTTP_RECONNECT: timeout="), 1u);
  EXPECT_EQ(count("reset by the remote side"), 1u);
}

} // namespace
