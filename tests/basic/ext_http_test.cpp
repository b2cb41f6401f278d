// The HTTP client functions: the defaults table, request creation and its
// refusals, headers, parameters, a submit of something that is no request
// and one answered by a scripted server (whole, or its body cut short),
// copies of request values, and the protocol log switched on and off
// without showing a credential.
#include "ext_support.h"
#include "scripted_http.h"

#include "velmora/http_request.h"
#include "velmora/protolog.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora::test;

namespace {

class ExtHttp : public ExtTest {
protected:
  void TearDown() override {
    // The defaults are the process's: back to where they started.
    Vars v(2);
    for (const auto &[option, value] : {std::pair<std::string, std::string>{"VERSION", "1.0"},
                                        {"PROXY_PORT", "80"},
                                        {"PROXY_NAME", ""},
                                        {"BUFSIZE", "4096"},
                                        {"AUTHENTICATE", ""}}) {
      v.set(0, option);
      v.set(1, value);
      call(OP_SETHTTPDEFAULT, {v[0], v[1]});
    }
    U_setupLogging(nullptr, 0, 0);
    ExtTest::TearDown();
  }
  int set(Vars &v, const std::string &option, const std::string &value) {
    v.set(0, option);
    v.set(1, value);
    return this->value(OP_SETHTTPDEFAULT, {v[0], v[1]});
  }
  // getHTTPDefault into v[2]: the status.
  int get(Vars &v, const std::string &option) {
    v.set(0, option);
    return value(OP_GETHTTPDEFAULT, {v[0], v[2]});
  }
  int create(Vars &v, const std::string &url, const std::string &method, size_t into) {
    v.set(0, url);
    v.set(1, method);
    return value(OP_CREATEREQUEST, {v[0], v[1], v[into]});
  }
};

TEST_F(ExtHttp, TheDefaultsTable) {
  Vars v(3);
  const struct {
    std::string option, value;
    int status;
    std::string read_as, read_back;
  } cases[] = {
      {"version", "1.1", 0, "VERSION", "1.1"},
      {"VER", "1.1", 1, "VERSION", "1.1"},
      {"VERSION", "3.0", 2, "VERSION", "1.0"},
      {"VERSION", "2.5", 0, "VERSION", "2.0"},
      {"PROXY_PORT", "8080", 0, "PROXY_PORT", "i8080"},
      {"PROXY_PORT", "-1", 2, "PROXY_PORT", "i8080"},
      {"PROXY_PORT", "abc", 0, "PROXY_PORT", "i0"},
      {"PROXY_PORT", "81x", 0, "proxy_port", "i81"},
      {"BUFSIZE", "-1", 2, "BUFSIZE", "i0"},
      {"BUFSIZE", "8192", 0, "BUFSIZE", "i8192"},
      {"PROXY_NAME", "proxy.example", 0, "PROXY_NAME", "proxy.example"},
      {"AUTHENTICATE", "nocolon", 2, "AUTHENTICATE", ""},
      {"AUTHENTICATE", "user:pw", 0, "AUTHENTICATE", "user:pw"},
      {"AUTHENTICATE", "", 0, "AUTHENTICATE", ""},
      {"HEADERS", "", 0, "HEADERS", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(set(v, c.option, c.value), c.status) << c.option << " " << c.value;
    EXPECT_EQ(get(v, c.read_as), 0);
    EXPECT_EQ(v.text(2), c.read_back) << c.option << " " << c.value;
  }
  const std::string two = std::string("X-One\xFD") + "1\xFE" + "X-Two\xFD" + "2";
  EXPECT_EQ(set(v, "HEADERS", two), 0);
  EXPECT_EQ(get(v, "headers"), 0);
  for (const char *header : {"X-One\xFD" "1", "X-Two\xFD" "2"})
    EXPECT_NE(v.text(2).find(header), std::string::npos) << v.text(2);
  v.set(2, "untouched");
  EXPECT_EQ(get(v, "NOPE"), 1);
  EXPECT_EQ(v.text(2), "untouched");
}

TEST_F(ExtHttp, RequestsHeadersAndParameters) {
  Vars v(10);
  v.set(3, "untouched");
  EXPECT_EQ(create(v, "http://example.com/x", "PUT", 3), 2) << "PUT under HTTP 1.0";
  EXPECT_EQ(create(v, "ftp://example.com/x", "GET", 3), 1);
  EXPECT_EQ(v.text(3), "untouched");
  ASSERT_EQ(set(v, "VERSION", "1.1"), 0);
  ASSERT_EQ(create(v, "http://example.com/x", "PUT", 3), 0);
  ASSERT_EQ(v[3]->type, VD_HTTPREQ);
  auto *request = static_cast<http_request *>(v[3]->w0.obj);
  EXPECT_STREQ(request->urlHost, "example.com");

  v.set(4, "X-Test");
  v.set(5, "yes");
  EXPECT_EQ(value(OP_SETREQUESTHEADER, {v[3], v[4], v[5]}), 0);
  v.set(4, "authorization");
  v.set(5, "no colon");
  EXPECT_EQ(value(OP_SETREQUESTHEADER, {v[3], v[4], v[5]}), 2);
  v.set(6, 0);
  EXPECT_EQ(value(OP_SETREQUESTHEADER, {v[6], v[4], v[5]}), 1);
  v.set(4, "name");
  v.set(5, "a value");
  v.set(7, "");
  EXPECT_EQ(value(OP_ADDREQUESTPARAMETER, {v[3], v[4], v[5], v[7]}), 0);
  ASSERT_EQ(create(v, "http://example.com/", "HEAD", 8), 0);
  EXPECT_EQ(value(OP_ADDREQUESTPARAMETER, {v[8], v[4], v[5], v[7]}), 2);

  // Not answered yet: no response header.
  v.set(9, "untouched");
  v.set(4, "Server");
  EXPECT_EQ(value(OP_GETRESPONSEHEADER, {v[3], v[4], v[9]}), 2);
  EXPECT_EQ(v.text(9), "untouched");
  EXPECT_EQ(value(OP_GETRESPONSEHEADER, {v[6], v[4], v[9]}), 1);

  // Something that is no request: 1 and the three outputs emptied.
  Vars out(4);
  out.set(0, "a");
  out.set(1, "b");
  out.set(2, "c");
  out.set(3, 1000);
  EXPECT_EQ(value(OP_SUBMITREQUEST, {v[6], out[3], v[7], out[0], out[1], out[2]}), 1);
  EXPECT_EQ(out.text(0) + out.text(1) + out.text(2), "");

  // A copy shares the request until its last holder goes.
  move(v[3], v[6]);
  EXPECT_EQ(request->refs, 2);
  v.set(3, 0);
  EXPECT_EQ(request->refs, 1);
  v.set(4, "X-After");
  v.set(5, "copy");
  EXPECT_EQ(value(OP_SETREQUESTHEADER, {v[6], v[4], v[5]}), 0);
}

TEST_F(ExtHttp, TheProtocolLogShowsNoCredential) {
  Vars v(6);
  const std::string log = dir.str() + "/proto.log";
  v.set(3, log);
  v.set(4, "ON");
  v.set(5, 5);
  ASSERT_EQ(value(OP_PROTOCOLLOGGING, {v[3], v[4], v[5]}), 0);
  EXPECT_EQ(set(v, "AUTHENTICATE", "alice:Sup3rSecret"), 0);
  ASSERT_EQ(set(v, "VERSION", "1.1"), 0);
  ASSERT_EQ(create(v, "http://example.com/", "GET", 2), 0);
  v.set(0, "Authorization");
  v.set(1, "bob:Other9Pw");
  EXPECT_EQ(value(OP_SETREQUESTHEADER, {v[2], v[0], v[1]}), 0);
  // The action "on" in lower case switches the log off.
  v.set(4, "on");
  EXPECT_EQ(value(OP_PROTOCOLLOGGING, {v[3], v[4], v[5]}), 0);
  EXPECT_EQ(set(v, "PROXY_NAME", "after.off"), 0);
  const std::string text = TempDir::read(log);
  EXPECT_NE(text.find("setHTTPDefault ... name=AUTHENTICATE"), std::string::npos) << text;
  EXPECT_NE(text.find("setRequestHeader ... host=example.com,header=Authorization"), std::string::npos) << text;
  for (const char *secret : {"Sup3rSecret", "S...t", "Other9Pw", "O...w", "alice:", "bob:"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_EQ(text.find("after.off"), std::string::npos);
  // A log file that cannot be opened: 1.
  v.set(3, dir.str() + "/no/such/folder/x.log");
  v.set(4, "ON");
  EXPECT_EQ(value(OP_PROTOCOLLOGGING, {v[3], v[4], v[5]}), 1);
}

} // namespace

// A submit answered by the scripted server: value 0 (also STATUS()), the
// status code and reason, the headers and the body; a header the server
// sent twice reads back as both values; the request went out with the
// header the program set.
TEST_F(ExtHttp, ASubmitAnsweredByTheServer) {
  ScriptedHttpServer server(
      {counted_reply("HTTP/1.1 200 OK", {{"X-Dup", "v1"}, {"X-Dup", "v2"}, {"Content-Type", "text/plain"}}, "hello")});
  Vars v(10);
  ASSERT_EQ(create(v, server.url("/page"), "GET", 3), 0);
  v.set(4, "X-Sent");
  v.set(5, "by BASIC");
  ASSERT_EQ(value(OP_SETREQUESTHEADER, {v[3], v[4], v[5]}), 0);
  Vars out(5);
  out.set(3, 5000);
  out.set(4, "");
  ASSERT_EQ(value(OP_SUBMITREQUEST, {v[3], out[3], out[4], out[0], out[1], out[2]}), 0);
  EXPECT_EQ(out.text(1), "hello");
  EXPECT_EQ(out.text(2), "200\xFDOK");
  EXPECT_NE(out.text(0).find("X-Dup"), std::string::npos);
  v.set(4, "X-Dup");
  ASSERT_EQ(value(OP_GETRESPONSEHEADER, {v[3], v[4], v[9]}), 0);
  EXPECT_EQ(v.text(9), "v1\xFEv2");
  v.set(4, "X-Absent");
  EXPECT_EQ(value(OP_GETRESPONSEHEADER, {v[3], v[4], v[9]}), 2);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/page");
  EXPECT_EQ(server.requests()[0].header("X-Sent"), "by BASIC");
}

// A body the server cut short (a length announced and not reached) gives
// the engine's result 2, as value and STATUS(), with the part that came.
TEST_F(ExtHttp, ASubmitWhoseBodyTheServerCutShortGivesTwo) {
  const std::string part(1000, 'p');
  ScriptedHttpServer server({raw_reply("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + part, true)});
  Vars v(4);
  ASSERT_EQ(create(v, server.url("/short"), "GET", 3), 0);
  Vars out(5);
  out.set(3, 5000);
  out.set(4, "");
  EXPECT_EQ(value(OP_SUBMITREQUEST, {v[3], out[3], out[4], out[0], out[1], out[2]}), 2);
  EXPECT_EQ(out.text(1), part);
  EXPECT_EQ(out.text(2), "200\xFDOK");
}
