// HTTP requests: the request text byte for byte (query and parameters,
// multipart bodies, default headers cleared), methods and URLs, headers,
// defaults and credentials; credentials never reach the protocol log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_dir.h"
#include "velmora/http_request.h"
#include "velmora/protolog.h"

namespace {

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

// A request that frees itself.
struct Request {
  http_request *r = nullptr;
  int status = -1;
  Request(const std::string &url, const std::string &method) {
    status = createRequest(text(url), text(method), nullptr, &r);
  }
  ~Request() { freeRequest(r); }
  std::string build(const std::string &post = "") { return take(buildRequest(r, text(post))); }
  int param(const std::string &name, const std::string &value, const std::string &type = "") {
    return addRequestParameter(r->params, text(name), text(value), text(type), r->paramKind);
  }
};

// The process defaults put back after each test: version 1.0, no proxy,
// the User-Agent default kept (the cleared switch lasts for the process,
// so the test that clears the headers runs in a child process).
class HttpRequests : public ::testing::Test {
protected:
  void TearDown() override {
    setHTTPVersionDefault(text("1.0"));
    setProxyDefault(text("PROXY_NAME"), text(""));
  }
};

TEST_F(HttpRequests, GetSendsQueryThenParameters) {
  Request q("http://example.com/search?a=1", "GET");
  ASSERT_EQ(q.status, 0);
  ASSERT_EQ(q.param("x", "1"), 0);
  ASSERT_EQ(q.param("y", "2"), 0);
  const std::string date = q.r->date;
  EXPECT_EQ(q.build(), "GET /search?a=1&x=1&y=2 HTTP/1.0\r\nDate: " + date +
                           "\r\nUser-Agent: Orvik Velmora 10.x\r\n\r\n");
  Request plain("http://example.com/a/b", "get");
  EXPECT_EQ(plain.build(), "GET /a/b HTTP/1.0\r\nDate: " + std::string(plain.r->date) +
                               "\r\nUser-Agent: Orvik Velmora 10.x\r\n\r\n");
  Request root("http://example.com", "GET");
  EXPECT_EQ(root.build().substr(0, 16), "GET / HTTP/1.0\r\n");
}

TEST_F(HttpRequests, FormPostUnderVersion11WithHostAndHeaders) {
  ASSERT_EQ(setHTTPVersionDefault(text("1.1")), 0);
  Request q("https://example.com:8443/form?id=7", "POST");
  ASSERT_EQ(q.status, 0);
  EXPECT_STREQ(q.r->urlHost, "example.com:8443");
  EXPECT_EQ(setRequestHeader(q.r->headers, text("accept"), text("text/plain")), 0);
  EXPECT_EQ(setRequestHeader(q.r->headers, text("X-Trace"), text("on")), 0);
  ASSERT_EQ(q.param("name", "a b+c&d"), 0);
  ASSERT_EQ(q.param("n", "1"), 0);
  EXPECT_EQ(q.build(), "POST /form?id=7 HTTP/1.1\r\nDate: " + std::string(q.r->date) +
                           "\r\nHost: example.com:8443\r\n"
                           "X-Trace: on\r\n"
                           "User-Agent: Orvik Velmora 10.x\r\nAccept: text/plain\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 20\r\n\r\nname=a+b%2Bc%26d&n=1");
  // Post data given by the caller is the body.
  const std::string built = q.build("<x/>");
  EXPECT_NE(built.find("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n\r\n<x/>"),
            std::string::npos);
}

TEST_F(HttpRequests, MultipartFormDataHasOneOpeningOneSeparatorAndTheClosingBoundary) {
  Request q("http://example.com/upload", "POST:multipart/form-data");
  ASSERT_EQ(q.status, 0);
  EXPECT_EQ(q.r->paramKind, HTTP_PARAMS_FORM_DATA);
  ASSERT_EQ(q.param("title", "Hello"), 0);
  ASSERT_EQ(
      q.param("file", "line 1\r\nline 2",
              std::string("Content-Type: text/plain") + kFM + "Content-Disposition: filename=\"a.txt\""),
      0);
  const std::string built = q.build();
  const size_t type_at = built.find("Content-Type: multipart/form-data; boundary=\"");
  ASSERT_NE(type_at, std::string::npos) << built;
  const size_t b0 = type_at + std::strlen("Content-Type: multipart/form-data; boundary=\"");
  const std::string boundary = built.substr(b0, built.find('"', b0) - b0);
  EXPECT_EQ(boundary.rfind("----SxYr:tSOp-qHyX_", 0), 0u);
  const std::string body = "--" + boundary + "\r\n" +
                           "Content-Disposition: form-data; name=\"title\"\r\n\r\nHello"
                           "\r\n--" +
                           boundary + "\r\n" +
                           "Content-Type: text/plain\r\n"
                           "Content-Disposition: form-data; name=\"file\";  filename=\"a.txt\"\r\n\r\n"
                           "line 1\r\nline 2"
                           "\r\n--" +
                           boundary + "--";
  EXPECT_EQ(built.substr(built.find("\r\n\r\n") + 4), body);
  EXPECT_NE(built.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  // A boundary given in the type is used as it is.
  Request given("http://example.com/upload", "POST:multipart/mixed; boundary=\"XyZ\"");
  EXPECT_EQ(given.r->paramKind, HTTP_PARAMS_MULTIPART);
  ASSERT_EQ(given.param("a", "1", "Content-Type: text/plain"), 0);
  const std::string mixed = given.build();
  EXPECT_EQ(mixed.substr(mixed.find("\r\n\r\n") + 4),
            "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--");
}

// Run in a child process: clearing the default headers drops User-Agent
// and Date; new defaults make the list again with User-Agent, still
// without Date.
bool cleared_headers_leave_no_user_agent_nor_date() {
  setHTTPDefault(text(""));
  Request q("http://example.com/x", "GET");
  const bool ok = q.build() == "GET /x HTTP/1.0\r\n\r\n";
  setHTTPDefault(
      text(std::string("Accept") + kVM + "*/*" + kFM + "Server" + kVM + "no" + kFM + "X-A" + kVM + "1"));
  STR now{0, nullptr};
  getHTTPDefaultHeaders(&now);
  const bool again = take(now) == std::string("X-A") + kVM + "1" + kFM + "Accept" + kVM + "*/*" + kFM +
                                      "User-Agent" + kVM + "Orvik Velmora 10.x";
  Request after("http://example.com/x", "GET");
  const std::string built = after.build();
  const bool no_date =
      built.find("Date:") == std::string::npos && built.find("User-Agent: Orvik") != std::string::npos;
  return ok && again && no_date;
}

TEST_F(HttpRequests, ClearedDefaultHeadersSendNeitherUserAgentNorDate) {
  STR headers{0, nullptr};
  getHTTPDefaultHeaders(&headers);
  EXPECT_EQ(take(headers), std::string("User-Agent") + kVM + "Orvik Velmora 10.x");
  // The cleared switch lasts for the process: look in a child.
  EXPECT_EXIT(std::exit(cleared_headers_leave_no_user_agent_nor_date() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(HttpRequests, MethodsAndUrls) {
  struct Case {
    const char *url, *method;
    int status, kind;
  };
  const Case cases[] = {
      {"http://h/x", "POST:multipart/form-data", 0, HTTP_PARAMS_FORM_DATA},
      {"http://h/x", "POST:multipart/mixed", 0, HTTP_PARAMS_MULTIPART},
      {"http://h/x", "POST:text/xml", 0, HTTP_PARAMS_OTHER_BODY},
      {"http://h/x", "post", 0, HTTP_PARAMS_FORM},
      {"http://h/x", "HEAD", 0, HTTP_PARAMS_NONE},
      {"http://h/x", "PUT", 2, -1},     // not under 1.0
      {"http://h/x", "DELETE", 2, -1},  // not under 1.0
      {"http://h/x", "CONNECT", 2, -1}, // never
      {"http://h/x", "FETCH", 2, -1},
      {"ftp://h/x", "GET", 1, -1},
      {"http:///x", "GET", 1, -1},
      {"", "GET", 1, -1},
  };
  for (const Case &c : cases) {
    Request q(c.url, c.method);
    EXPECT_EQ(q.status, c.status) << c.url << " " << c.method;
    if (c.status == 0) {
      EXPECT_EQ(q.r->paramKind, c.kind) << c.method;
    }
  }
  ASSERT_EQ(setHTTPVersionDefault(text("1.1")), 0);
  for (const char *m : {"PUT", "DELETE", "OPTIONS", "TRACE"}) {
    Request q("http://h/x", m);
    EXPECT_EQ(q.status, 0) << m;
  }
  Request connect("http://h/x", "CONNECT");
  EXPECT_EQ(connect.status, 2);

  Request spaced("URL:http://host/a b", "GET");
  ASSERT_EQ(spaced.status, 0);
  EXPECT_STREQ(spaced.r->scheme, "http");
  EXPECT_STREQ(spaced.r->urlHost, "host");
  EXPECT_STREQ(spaced.r->path, "a%20b");
  Request bare("host/x", "GET");
  ASSERT_EQ(bare.status, 0);
  EXPECT_STREQ(bare.r->scheme, "http");
  EXPECT_STREQ(bare.r->urlHost, "host");
  EXPECT_STREQ(bare.r->path, "x");
  EXPECT_EQ(bare.r->query, nullptr);

  http_url_parts parts{};
  ASSERT_EQ(parseURL(&parts, "http:///x", 1), 0); // allowed when kept as it is
  EXPECT_STREQ(parts.host, "");
  freeURLParts(&parts);

  struct Split {
    const char *scheme, *host;
    int port_in;
    const char *host_out;
    int port_out;
  };
  for (const Split &s : {Split{"https", "//h.example", 0, "h.example", 443},
                         Split{"http", "h:8080", 0, "h", 8080}, Split{"http", "h:", 99, "h", 0},
                         Split{"http", "h \t", 0, "h", 80}, Split{"http", "h", 81, "h", 81}}) {
    char host[64];
    std::snprintf(host, sizeof host, "%s", s.host);
    int port = s.port_in;
    EXPECT_EQ(splitHostPort(s.scheme, host, &port), 0);
    EXPECT_STREQ(host, s.host_out);
    EXPECT_EQ(port, s.port_out) << s.host;
  }
}

TEST_F(HttpRequests, ProxyTargetsTheWholeUrl) {
  ASSERT_EQ(setProxyDefault(text("PROXY_NAME"), text("proxy.local")), 0);
  EXPECT_EQ(setProxyDefault(text("proxy_port"), text("3128")), 0);
  EXPECT_EQ(setProxyDefault(text("PROXY_PORT"), text("31x")), 2);
  EXPECT_EQ(setProxyDefault(text("PROXY"), text("x")), 1);
  EXPECT_EQ(setProxyDefault(text("PROXY_NAME"), text(std::string(128, 'p'))), 2);
  STR name{0, nullptr};
  int port = 0;
  getProxyDefault(&name, &port);
  EXPECT_EQ(take(name), "proxy.local");
  EXPECT_EQ(port, 3128);
  Request q("http://example.com", "GET");
  const std::string built = q.build();
  EXPECT_EQ(built.substr(0, built.find("\r\n")), "GET http://example.com/ HTTP/1.0");
  EXPECT_NE(built.find("\r\nHost: example.com\r\n"), std::string::npos);
}

TEST_F(HttpRequests, HeadersAndParameters) {
  Request q("http://h/x", "GET");
  EXPECT_EQ(setRequestHeader(q.r->headers, text("Server"), text("x")), 1);
  EXPECT_EQ(setRequestHeader(q.r->headers, text("Authorization"), text("nocolon")), 2);
  EXPECT_EQ(setRequestHeader(q.r->headers, text("Accept"), text("a")), 0);
  EXPECT_EQ(setRequestHeader(q.r->headers, text("ACCEPT"), text("b")), 0);
  EXPECT_EQ(U_list_count(q.r->headers), 1);
  EXPECT_STREQ(static_cast<http_header *>(q.r->headers->next->item)->name, "Accept");
  EXPECT_STREQ(static_cast<http_header *>(q.r->headers->next->item)->value, "b");

  Request head("http://h/x", "HEAD");
  EXPECT_EQ(head.param("a", "1"), 2);

  // Response headers: every value of a name, joined by field marks.
  ListHead *response = U_list_create();
  setHeader(response, "Set-Cookie", "a=1", HTTP_RESPONSE);
  setHeader(response, "Server", "s", HTTP_RESPONSE);
  U_list_append(response, KQcalloc(1, sizeof(http_header)));
  auto *second = static_cast<http_header *>(U_list_last(response));
  second->name = static_cast<char *>(KQmalloc(11));
  std::memcpy(second->name, "set-cookie", 11);
  second->value = static_cast<char *>(KQmalloc(4));
  std::memcpy(second->value, "b=2", 4);
  STR values{0, nullptr};
  getResponseHeader(response, text("SET-COOKIE"), &values);
  EXPECT_EQ(take(values), "a=1" + kFM + "b=2");
  getResponseHeader(response, text("Location"), &values);
  EXPECT_EQ(take(values), "");
  U_list_destroy(response, velmora::net::free_header);

  const char *canonical = nullptr;
  int kind = 0;
  EXPECT_EQ(lookupStdHeader("www-authenticate", &canonical, &kind), 1);
  EXPECT_STREQ(canonical, "WWW-Authenticate");
  EXPECT_EQ(kind, HTTP_RESPONSE);
  EXPECT_EQ(lookupStdHeader("accept", &canonical, &kind), 1);
  EXPECT_EQ(lookupStdHeader("te", &canonical, &kind), 1);
  EXPECT_STREQ(canonical, "TE");
  EXPECT_EQ(lookupStdHeader("X-Custom", &canonical, &kind), 0);
}

TEST_F(HttpRequests, DefaultsAndVersions) {
  EXPECT_EQ(setHTTPVersionDefault(text("3.0")), 2);
  EXPECT_STREQ(getHTTPVersionDefault(), "1.0");
  EXPECT_EQ(setHTTPVersionDefault(text("2.x")), 0);
  EXPECT_STREQ(getHTTPVersionDefault(), "2.0");
  EXPECT_EQ(parseHTTPVersion("0.9"), 9);
  EXPECT_EQ(parseHTTPVersion("1.2abc"), 12);
  EXPECT_EQ(parseHTTPVersion("1-1"), -1);
  EXPECT_EQ(setBufSizeDefault(text("8192")), 0);
  EXPECT_EQ(getBufSizeDefault(), 8192);
  EXPECT_EQ(setBufSizeDefault(text("12k")), 2);
  EXPECT_EQ(getBufSizeDefault(), 0);
  setBufSizeDefault(text("4096"));
}

TEST_F(HttpRequests, CredentialsAreEncodedCachedAndNeverLogged) {
  TempDir dir;
  const std::string log = dir.str() + "/http.log";
  U_setupLogging(log.c_str(), 1, 27);
  ASSERT_EQ(setAuthDefault(text("Aladdin:open sesame")), 0);
  STR back{0, nullptr};
  getAuthDefault(&back);
  EXPECT_EQ(take(back), "Aladdin:open sesame");
  EXPECT_EQ(setAuthDefault(text("nobody")), 2);
  Request q("http://h/x", "GET");
  ASSERT_EQ(setRequestHeader(q.r->headers, text("authorization"), text("Aladdin:open sesame")), 0);
  const std::string built = q.build();
  EXPECT_NE(built.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), std::string::npos);
  char *encoded = nullptr;
  int length = 0;
  ASSERT_EQ(setBasicCredential(text("Aladdin:open sesame"), &encoded, &length), 0);
  EXPECT_EQ(std::string(encoded, length), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  KQfree(encoded);
  U_setupLogging(nullptr, 0, 0);
  const std::string logged = TempDir::read(log);
  EXPECT_NE(logged.find("Assembled Request"), std::string::npos);
  EXPECT_EQ(logged.find("open sesame"), std::string::npos);
  EXPECT_EQ(logged.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), std::string::npos);

  // The session's end forgets the default and the cache.
  velmora::net::forget_credentials();
  getAuthDefault(&back);
  EXPECT_EQ(take(back), "");
}

TEST(HttpDate, FormOfTheRequestDate) {
  char *d = formatHTTPDate(784111777, 1);
  EXPECT_STREQ(d, "Sun, 06 Nov 1994 08:49:37 GMT");
  KQfree(d);
}

} // namespace
