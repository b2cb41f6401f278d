// The SOAP functions as programs call them: the version default, request
// creation and its refusals, the envelope written back (a golden text, the
// program's names and values escaped), the content taken whole, copies of
// request values, operands that hold no request, and faults read from a
// response.
#include "ext_support.h"

#include "velmora/http_request.h"
#include "velmora/soap_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace velmora::test;

namespace {

// 0xFE separates the entries of a list and 0xFD the parts inside one entry. They are std::string
// rather than char so that "symbol" + kVM joins text; with a char it would be pointer arithmetic
// on the literal.
const std::string kFM = "\xFE", kVM = "\xFD";

class ExtSoap : public ExtTest {
protected:
  // The last argument, 1, replaces a value already in the environment, so the suite takes the
  // library from its own build tree.
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }
  // The version default outlives a test: VersionDefault leaves it at 1.0 and the envelope test at
  // 1.2, while the golden text needs 1.1. The call runs a program, so it comes before the base
  // class is torn down.
  void TearDown() override {
    Vars v(2);
    v.set(0, "VERSION");
    v.set(1, "1.1");
    call(OP_SOAPSETDEFAULT, {v[0], v[1]});
    ExtTest::TearDown();
  }
  // Overwrites v[0] and v[1], so into has to be another index. On a refusal v[into] keeps its old
  // value.
  int create(Vars &v, const std::string &url, const std::string &action, size_t into) {
    v.set(0, url);
    v.set(1, action);
    return value(OP_SOAPCREATEREQUEST, {v[0], v[1], v[into]});
  }
  // SOAPRequestWrite kind 1 into v[out].
  std::string written(Vars &v, size_t request, size_t out) {
    // The kind sits in a variable of its own, so no slot of the caller changes besides v[out].
    Vars k(1);
    k.set(0, 1);
    EXPECT_EQ(value(OP_SOAPREQUESTWRITE, {v[request], v[out], k[0]}), 0);
    return v.text(out);
  }
};

TEST_F(ExtSoap, VersionDefault) {
  Vars v(3);
  // The rows build on each other: a refused one reads back what the row before it left. "1.10"
  // gives 2 and "VERS" gives 1, and both leave the earlier version standing.
  const struct {
    std::string option, value;
    int status;
    std::string read_back;
  } cases[] = {
      {"version", "1.2", 0, "1.2"}, {"VERSION", "1.10", 2, "1.2"}, {"VERSION", "2.0", 2, "1.2"},
      {"Version", "1.0", 0, "1.0"}, {"VERS", "1.1", 1, "1.0"},
  };
  for (const auto &c : cases) {
    v.set(0, c.option);
    v.set(1, c.value);
    EXPECT_EQ(value(OP_SOAPSETDEFAULT, {v[0], v[1]}), c.status) << c.option << " " << c.value;
    // The name is set again because the row's own option may be one the table does not know, as
    // "VERS" is.
    v.set(0, "VERSION");
    EXPECT_EQ(value(OP_SOAPGETDEFAULT, {v[0], v[2]}), 0);
    EXPECT_EQ(v.text(2), c.read_back) << c.option << " " << c.value;
  }
  v.set(0, "PROXY");
  v.set(2, "untouched");
  EXPECT_EQ(value(OP_SOAPGETDEFAULT, {v[0], v[2]}), 1);
  EXPECT_EQ(v.text(2), "untouched");
}

TEST_F(ExtSoap, CreateAndTheGoldenEnvelope) {
  Vars v(8);
  v.set(2, "untouched");
  EXPECT_EQ(create(v, "ftp://example.com/x", "urn:a", 2), 1);
  EXPECT_EQ(v.text(2), "untouched");
  // The secure form without a security context makes nothing.
  v.set(0, "https://example.com/svc");
  // v[1] still holds "urn:a" from the refused create above.
  v.set(3, "no context");
  EXPECT_EQ(value(OP_SOAPCREATESECUREREQUEST, {v[0], v[1], v[2], v[3]}), 101);
  EXPECT_EQ(v.text(2), "untouched");

  ASSERT_EQ(create(v, "http://example.com/svc", "", 2), 0);
  ASSERT_EQ(v[2]->type, VD_SOAPREQ);
  // A borrowed pointer: v[2] is the only holder, so soap is good only while v[2] keeps this value.
  auto *soap = static_cast<soap_request *>(v[2]->w0.obj);
  EXPECT_EQ(soap->refs, 1);
  STR got{0, nullptr};
  EXPECT_EQ(getResponseHeader(soap->request->headers, STR{12, (unsigned char *)"Content-Type"}, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got.data), got.length), "text/xml; charset=utf-8");
  KQfree(got.data);
  // Without this reset, a lookup that leaves got alone would have KQfree release the first text a
  // second time.
  got = STR{0, nullptr};
  getResponseHeader(soap->request->headers, STR{10, (unsigned char *)"SOAPAction"}, &got);
  EXPECT_EQ(got.length, 0) << "an empty action sets no SOAPAction header";
  KQfree(got.data);

  // Header text goes into the envelope as it stands, unlike the parameter names and values below,
  // which are escaped.
  v.set(3, "<h:Auth xmlns:h=\"urn:h\">t</h:Auth>");
  EXPECT_EQ(value(OP_SOAPSETREQUESTHEADER, {v[2], v[3]}), 0);
  v.set(3, "quotes");
  v.set(4, "GetQuote");
  // Each entry is name, value and an optional type. "symbol" has no type and becomes xsd:string,
  // "int" becomes xsd:int, and "my:t" already has a prefix and stays. "skipped" has an empty value
  // and leaves no line in the envelope.
  v.set(5, "symbol" + kVM + "<&" + kFM + "count" + kVM + "3" + kVM + "int" + kFM + "skipped" + kVM + "" + kFM +
               "a\"b" + kVM + "x>y" + kVM + "my:t");
  EXPECT_EQ(value(OP_SOAPSETPARAMETERS, {v[2], v[3], v[4], v[5]}), 0);
  // Compared byte for byte, blank lines included, with no line break after the closing tag. The
  // "quotes" given above appears as the namespace urn:quotes.
  const std::string golden = "<SOAP-ENV:Envelope\n"
                             "  xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
                             "  xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\"\n"
                             "  xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\"\n"
                             ">\n"
                             "\n"
                             "<h:Auth xmlns:h=\"urn:h\">t</h:Auth>\n"
                             "\n"
                             "<SOAP-ENV:Body>\n"
                             "  <ns1:GetQuote xmlns:ns1=\"urn:quotes\"\n"
                             "   SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                             "    <symbol xsi:type=\"xsd:string\">&lt;&amp;</symbol>\n"
                             "    <count xsi:type=\"xsd:int\">3</count>\n"
                             "    <a&quot;b xsi:type=\"my:t\">x&gt;y</a&quot;b>\n"
                             "</ns1:GetQuote>\n"
                             "</SOAP-ENV:Body>\n"
                             "\n"
                             "</SOAP-ENV:Envelope>";
  EXPECT_EQ(written(v, 2, 6), golden);

  // The written file holds the same text as the variable.
  const std::string file = std::filesystem::temp_directory_path() / ("soap_" + std::to_string(getpid()) + ".xml");
  // With kind 0, v[6] is the name of the file to write and not the output variable.
  v.set(6, file);
  v.set(7, 0);
  EXPECT_EQ(value(OP_SOAPREQUESTWRITE, {v[2], v[6], v[7]}), 0);
  std::stringstream in;
  in << std::ifstream(file).rdbuf();
  EXPECT_EQ(in.str(), golden);
  std::filesystem::remove(file);
  v.set(6, "/no/such/dir/out.xml");
  EXPECT_EQ(value(OP_SOAPREQUESTWRITE, {v[2], v[6], v[7]}), 2);

  // A whole request text stands until the body is set again.
  v.set(3, "<raw/>");
  // Kind 1 takes v[3] as the content itself; kind 0, used below, takes it as a file name, and a
  // file that cannot be read gives 2.
  v.set(4, 1);
  EXPECT_EQ(value(OP_SOAPSETREQUESTCONTENT, {v[2], v[3], v[4]}), 0);
  EXPECT_EQ(written(v, 2, 6), "<raw/>");
  v.set(3, "/no/such/content.xml");
  v.set(4, 0);
  EXPECT_EQ(value(OP_SOAPSETREQUESTCONTENT, {v[2], v[3], v[4]}), 2);
  v.set(3, "<b/>");
  EXPECT_EQ(value(OP_SOAPSETREQUESTBODY, {v[2], v[3]}), 0);
  // The envelope is built again, and the given text takes the place of the whole Body element
  // without being wrapped in one.
  EXPECT_NE(written(v, 2, 6).find("\n<b/>\n\n</SOAP-ENV:Envelope>"), std::string::npos) << v.text(6);

  // Under 1.2 the envelope speaks the 1.2 vocabulary.
  v.set(0, "VERSION");
  v.set(1, "1.2");
  EXPECT_EQ(value(OP_SOAPSETDEFAULT, {v[0], v[1]}), 0);
  // The request was created while the default was 1.1, so the version is looked up when the
  // envelope is written, not when the request is made.
  EXPECT_EQ(written(v, 2, 6).substr(0, 14), "<env:Envelope\n");
}

TEST_F(ExtSoap, CopiesAndOperandsWithoutARequest) {
  Vars v(8);
  ASSERT_EQ(create(v, "http://example.com/svc", "urn:act", 2), 0);
  auto *soap = static_cast<soap_request *>(v[2]->w0.obj);
  // The move adds a holder instead of duplicating the request. Storing 0 in v[2] then drops one,
  // and soap stays valid through v[3].
  move(v[2], v[3]);
  EXPECT_EQ(soap->refs, 2);
  v.set(2, 0);
  EXPECT_EQ(soap->refs, 1);
  v.set(4, "<b/>");
  EXPECT_EQ(value(OP_SOAPSETREQUESTBODY, {v[3], v[4]}), 0) << "the copy still works";

  // An operand that holds no SOAP request: 1, outputs untouched.
  v.set(0, "not a request");
  v.set(5, "a");
  v.set(6, "b");
  v.set(7, "c");
  // The one integer serves as kind, as output selector and as time-out in the calls below.
  v.set(1, 1000);
  EXPECT_EQ(value(OP_SOAPSETREQUESTHEADER, {v[0], v[4]}), 1);
  EXPECT_EQ(value(OP_SOAPSETREQUESTBODY, {v[0], v[4]}), 1);
  EXPECT_EQ(value(OP_SOAPSETPARAMETERS, {v[0], v[4], v[4], v[4]}), 1);
  EXPECT_EQ(value(OP_SOAPSETREQUESTCONTENT, {v[0], v[4], v[1]}), 1);
  EXPECT_EQ(value(OP_SOAPREQUESTWRITE, {v[0], v[5], v[1]}), 1);
  EXPECT_EQ(value(OP_SOAPSUBMITREQUEST, {v[0], v[1], v[5], v[6], v[7]}), 1);
  EXPECT_EQ(value(OP_SOAPGETRESPONSEHEADER, {v[0], v[4], v[5]}), 1);
  // v[5] is an output of several of these calls, so one look at the end covers them together.
  EXPECT_EQ(v.text(5) + v.text(6) + v.text(7), "abc");
  // Not answered yet: no response header.
  v.set(4, "Server");
  // 2 tells a real request without a response from an operand that is no request, which gave 1
  // above.
  EXPECT_EQ(value(OP_SOAPGETRESPONSEHEADER, {v[3], v[4], v[5]}), 2);
  EXPECT_EQ(v.text(5), "a");
}

TEST_F(ExtSoap, FaultOfAResponse) {
  Vars v(3);
  const std::string fault = "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                            "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>bad &amp; wrong"
                            "</faultstring></s:Fault></s:Body></s:Envelope>";
  v.set(0, fault);
  EXPECT_EQ(value(OP_SOAPGETFAULT, {v[0], v[1]}), 0);
  // The entity is decoded to a plain "&". The result has four fields even though the response
  // carries only a code and a string: the last two are empty, hence the two marks at the end.
  EXPECT_EQ(v.text(1), "s:Client" + kFM + "bad & wrong" + kFM + kFM);
  v.set(1, "untouched");
  v.set(0, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>");
  // A readable response without a fault gives 2, and text that cannot be parsed gives 1; neither
  // touches the output.
  EXPECT_EQ(value(OP_SOAPGETFAULT, {v[0], v[1]}), 2);
  EXPECT_EQ(v.text(1), "untouched");
  v.set(0, "<not closed");
  EXPECT_EQ(value(OP_SOAPGETFAULT, {v[0], v[1]}), 1);
  EXPECT_EQ(v.text(1), "untouched");
}

} // namespace
