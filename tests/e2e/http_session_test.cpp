// A BASIC program fetches a page from the shell: RUN of a catalogued
// program that creates a GET request, adds a header, submits it to a local
// server and shows the status, a response header and the body; a second
// run against a server that has gone shows the submit's failure status.
#include "object_assembler.h"
#include "scripted_http.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

using A = velmora::test::ObjectAssembler;
using velmora::test::counted_reply;
using velmora::test::ScriptedHttpServer;

namespace {

// FETCH url: create, set a header, submit with a 5 s time-out, then show
// each function's status, the status line with its value mark turned into
// a space, Content-Type and the body. A submit that reaches nobody gives 3
// (a network error) and leaves no response to read.
void write_fetch(const std::string &objects, const std::string &name, const std::string &url) {
  std::filesystem::create_directories(objects);
  A a;
  auto req = a.temp(), r = a.temp(), hdrs = a.temp(), body = a.temp(), status = a.temp(), text = a.temp();
  auto show = [&](const std::string &label, A::Slot value) {
    a.op(OP_PRINTCRLF, {A::word(2), A::in(a.const_string(label)), A::in(value)});
  };
  a.line();
  a.function(OP_CREATEREQUEST, {a.const_string(url), a.const_string("GET"), req, r});
  show("createRequest: ", r);
  a.line();
  a.function(OP_SETREQUESTHEADER, {req, a.const_string("X-Asked-By"), a.const_string("FETCH"), r});
  show("setRequestHeader: ", r);
  a.line();
  a.function(OP_SUBMITREQUEST, {req, a.const_int(5000), a.const_string(""), hdrs, body, status, r});
  show("submitRequest: ", r);
  a.op(OP_CONVERT, {A::in(a.const_string("\xFD")), A::in(a.const_string(" ")), A::in(status), A::in(text)});
  show("status: ", text);
  a.line();
  a.op(OP_MOVE, {A::in(a.const_string("")), A::in(text)});
  a.function(OP_GETRESPONSEHEADER, {req, a.const_string("Content-Type"), text, r});
  show("getResponseHeader: ", r);
  show("Content-Type: ", text);
  show("body: ", body);
  a.op(OP_RETURN);
  velmora::test::write_file(objects + "/" + name, a.build());
}

} // namespace

TEST(HttpSession, AProgramFetchesAPage) {
  ScriptedHttpServer server({counted_reply("HTTP/1.1 200 OK", {{"Content-Type", "text/plain"}}, "hello from the server")});
  // A port that was open a moment ago and is closed now: the second
  // program's submit finds nobody there.
  auto gone = std::make_unique<ScriptedHttpServer>(std::vector<velmora::test::ScriptedReply>{});
  const std::string gone_url = gone->url("/nothing");
  gone.reset();
  velmora::test::expect_transcript("http_session", [&](velmora::test::TestHome &, const std::string &account) {
    write_fetch(account + "/BP.O", "FETCH", server.url("/page"));
    write_fetch(account + "/BP.O", "NOBODY", gone_url);
  });
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/page");
  EXPECT_EQ(server.requests()[0].header("X-Asked-By"), "FETCH");
}
