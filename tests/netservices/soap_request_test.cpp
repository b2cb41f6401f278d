// SOAP requests: envelopes and parameter bodies of versions 1.1 and 1.2
// against texts written out by hand, the content taken from a text or a
// file, the request submitted to the scripted server and written to a
// file, and faults read from responses by the XML document library (a
// reply naming an outside entity is refused without anything fetched).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "scripted_http.h"
#include "temp_dir.h"
#include "velmora/http_request.h"
#include "velmora/soap_request.h"

namespace velmora::msg {
// The error log a session's start-up opens in the home.
void errlog_open(const std::string &path, const std::string &ident, const std::string &user);
void errlog_close();
} // namespace velmora::msg

namespace {

using velmora::test::counted_reply;
using velmora::test::ScriptedHttpServer;
using velmora::test::TempDir;

// The STR borrows the string's bytes without copying them, so it is valid only while the string
// lives. A temporary passed straight into a call lasts until that call returns; an STR kept longer
// would dangle.
STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Takes ownership: the bytes are copied out and the buffer goes back through KQfree, so a result
// may be taken once and its STR not used afterwards. Null data reads as an empty string.
std::string take(STR s) {
  std::string out = s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length) : "";
  KQfree(s.data);
  return out;
}

// One-byte separators: kFM stands between parameters, header lines and fault items, kVM between
// the name, value and type inside one parameter.
const std::string kFM = "\xFE", kVM = "\xFD";

// A SOAP request as the BASIC function makes one: a POST request with the
// XML content type and, when given, the SOAP action.
struct Soap {
  soap_request *s = nullptr;
  explicit Soap(const std::string &url, const std::string &action = "") {
    // Zeroed memory leaves the parts not yet set empty, and the single reference counted here is
    // the one the destructor gives back.
    s = static_cast<soap_request *>(KQcalloc(1, sizeof(soap_request)));
    s->refs = 1;
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(createRequest(text(url), text("POST"), nullptr, &s->request), 0);
    setHeader(s->request->headers, "Content-Type", "text/xml; charset=utf-8", HTTP_ENTITY);
    if (!action.empty()) setHeader(s->request->headers, "SOAPAction", action.c_str(), HTTP_GENERAL);
  }
  ~Soap() { freeSOAPRequest(s); }
  // Builds the text anew on each call under the version then in force, so a test can change the
  // version and compare the same request again.
  std::string envelope() const { return take(buildSOAPEnvelope(s)); }
};

// Versions 1.0 and 1.1 share this opening. It ends with its own line end; the blank line that
// follows in the expected texts is added by each test.
const std::string kEnvelope11Open = "<SOAP-ENV:Envelope\n"
                                    "  xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
                                    "  xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\"\n"
                                    "  xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\"\n"
                                    ">\n";
const std::string kEnvelope12Open = "<env:Envelope\n"
                                    "  xmlns:env=\"http://www.w3.org/2001/12/soap-envelope\"\n"
                                    "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
                                    "  xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
                                    ">\n";

// The envelope prefix is "s", unlike the one the builder writes, so a fault is found here by its
// namespace address and not by a fixed prefix.
std::string fault_document(const std::string &envelope_uri, const std::string &fault_items) {
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"" + envelope_uri + "\"><s:Body><s:Fault>" + fault_items +
         "</s:Fault></s:Body></s:Envelope>";
}

class SoapRequests : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the variable names the built library before
  // any test here reads a fault.
  static void SetUpTestSuite() {
    setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1);
  }
  // The SOAP version and the HTTP default outlive a test. Putting them back lets each test start
  // at 1.1 whatever ran before it, which the first assertion of the version test and the 1.1
  // envelopes rely on.
  void TearDown() override {
    setSOAPVersion(text("1.1"));
    setHTTPVersionDefault(text("1.0"));
    velmora::net::drop_kept_hosts();
  }
  TempDir dir_;
};

TEST_F(SoapRequests, VersionTextsAreExact) {
  EXPECT_STREQ(getSOAPVersion(), "1.1");
  // The whole text has to match: "1" is a mere beginning of a known version and "1.10" runs past
  // one. A refused text answers 2 and leaves the current version as it was.
  for (const char *bad : {"1", "1.10", "2.0", ""}) {
    EXPECT_EQ(setSOAPVersion(text(bad)), 2) << bad;
    EXPECT_STREQ(getSOAPVersion(), "1.1");
  }
  EXPECT_EQ(setSOAPVersion(text("1.0")), 0);
  EXPECT_STREQ(getSOAPVersion(), "1.0");
  EXPECT_EQ(setSOAPVersion(text("1.2")), 0);
  EXPECT_STREQ(getSOAPVersion(), "1.2");
  EXPECT_STREQ(SOAPVersionName(13), "Invalid");
}

TEST_F(SoapRequests, EnvelopesOfBothVocabulariesEqualTheirTexts) {
  Soap soap("http://127.0.0.1/svc");
  // Only the first value of a header field is used, so "ignored" drops out, and each field becomes
  // a line of its own.
  ASSERT_EQ(setSOAPHeader(soap.s, text("<h:Auth xmlns:h=\"urn:h\"/>" + kVM + "ignored" + kFM + "<h:Id>7</h:Id>")), 0);
  // Four cases in one call: a has a bare type, which gains the "xsd:" prefix; b has none and
  // becomes xsd:string; c has an empty value and is left out; d has a type with its own prefix,
  // kept as given, and a "<" that must be escaped.
  ASSERT_EQ(setSOAPParameters(soap.s, text("Calc"), text("Add"),
                              text("a" + kVM + "1" + kVM + "int" + kFM + "b" + kVM + "2" + kFM + "c" + kVM + kFM + "d" +
                                   kVM + "x<y" + kVM + "my:t")),
            0);
  const std::string header = "<h:Auth xmlns:h=\"urn:h\"/>\n<h:Id>7</h:Id>\n";
  // The plain name "Calc" becomes the namespace "urn:Calc"; further down "urn:x:calc" is used
  // unchanged.
  const std::string body11 = "<SOAP-ENV:Body>\n"
                             "  <ns1:Add xmlns:ns1=\"urn:Calc\"\n"
                             "   SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                             "    <a xsi:type=\"xsd:int\">1</a>\n"
                             "    <b xsi:type=\"xsd:string\">2</b>\n"
                             "    <d xsi:type=\"my:t\">x&lt;y</d>\n"
                             "</ns1:Add>\n"
                             "</SOAP-ENV:Body>\n";
  EXPECT_EQ(soap.envelope(), kEnvelope11Open + "\n" + header + "\n" + body11 + "\n</SOAP-ENV:Envelope>");

  // A body built under 1.1 keeps its tags when the envelope is built under 1.2.
  ASSERT_EQ(setSOAPVersion(text("1.2")), 0);
  EXPECT_EQ(soap.envelope(), kEnvelope12Open + "\n" + header + "\n" + body11 + "\n</env:Envelope>");
  // Setting parameters again replaces the stored body, and the new one takes the 1.2 tags because
  // 1.2 is now in force. The header set earlier stays.
  ASSERT_EQ(setSOAPParameters(soap.s, text("urn:x:calc"), text("Neg"), text("n" + kVM + "5")), 0);
  EXPECT_EQ(soap.envelope(), kEnvelope12Open + "\n" + header + "\n" +
                                 "<env:Body>\n"
                                 "  <ns1:Neg xmlns:ns1=\"urn:x:calc\"\n"
                                 "   env:enc=\"http://www.w3.org/2001/12/soap-encoding\">\n"
                                 "    <n xsi:type=\"xsd:string\">5</n>\n"
                                 "</ns1:Neg>\n"
                                 "</env:Body>\n" +
                                 "\n</env:Envelope>");
  // Version 1.0 writes the 1.1 opening. A body given as text goes in as it stands, followed by a
  // line end that the built bodies already carry.
  ASSERT_EQ(setSOAPVersion(text("1.0")), 0);
  ASSERT_EQ(setSOAPBody(soap.s, text("<SOAP-ENV:Body/>")), 0);
  EXPECT_EQ(soap.envelope(), kEnvelope11Open + "\n" + header + "\n<SOAP-ENV:Body/>\n\n</SOAP-ENV:Envelope>");
}

TEST_F(SoapRequests, ContentFromTextOrFileReplacesTheEnvelopeUntilABodyIsSet) {
  Soap soap("http://127.0.0.1/svc");
  const std::string file = dir_.str() + "/request.xml";
  // A CR LF pair and a byte that is not valid UTF-8 show that the file's bytes pass through
  // untouched.
  const std::string content = "<raw>\r\nline two\xFF</raw>";
  std::ofstream(file, std::ios::binary) << content;
  // The last argument chooses the source: 0 reads the text as a file path, 1 takes it as the
  // content itself. A file that cannot be read answers 2.
  EXPECT_EQ(loadSOAPContent(soap.s, text(dir_.str() + "/missing.xml"), 0), 2);
  ASSERT_EQ(loadSOAPContent(soap.s, text(file), 0), 0);
  EXPECT_EQ(soap.envelope(), content); // no line-end translation
  ASSERT_EQ(loadSOAPContent(soap.s, text("<given/>"), 1), 0);
  EXPECT_EQ(soap.envelope(), "<given/>");
  // Setting a body ends the replacement: the envelope is built again, here with an empty header,
  // hence the two line ends before the body.
  ASSERT_EQ(setSOAPBody(soap.s, text("<b/>")), 0);
  EXPECT_EQ(soap.envelope(), kEnvelope11Open + "\n\n<b/>\n\n</SOAP-ENV:Envelope>");

  const std::string out = dir_.str() + "/written.xml";
  ASSERT_EQ(writeSOAPRequest(soap.s, text(out)), 0);
  STR shown{0, nullptr};
  ASSERT_EQ(getSOAPRequestText(soap.s, &shown), 0);
  // The written file and the text shown to a caller must agree byte for byte.
  EXPECT_EQ(TempDir::read(out), take(shown));
  EXPECT_EQ(writeSOAPRequest(soap.s, text(dir_.str() + "/no/such/folder/x.xml")), 2);
}

TEST_F(SoapRequests, SubmitSendsTheEnvelopeAndTheFaultIsRead) {
  const std::string fault = fault_document("http://schemas.xmlsoap.org/soap/envelope/",
                                           "<faultcode>s:Client</faultcode><faultstring>Bad input</faultstring>"
                                           "<detail><why>no such item</why></detail><faultactor>urn:calc</faultactor>");
  ScriptedHttpServer server({counted_reply("HTTP/1.0 500 Internal Server Error", {{"Content-Type", "text/xml"}}, fault)});
  Soap soap(server.url("/calc"), "urn:calc#Add");
  ASSERT_EQ(setSOAPParameters(soap.s, text("calc"), text("Add"), text("a" + kVM + "1")), 0);
  STR headers{0, nullptr}, body{0, nullptr};
  // An HTTP error status is not a failure to submit: the call answers 0, the 500 is found in the
  // request, and the body still arrives so that its fault can be read.
  EXPECT_EQ(submitSOAPRequest(soap.s, 3000, &headers, &body), 0);
  EXPECT_EQ(soap.s->request->statusCode, 500);
  // Nothing checks the headers; taking them just releases the buffer.
  take(headers);
  const std::string reply = take(body);
  EXPECT_EQ(reply, fault);
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, soap.envelope());
  EXPECT_EQ(got[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(got[0].header("SOAPAction"), "urn:calc#Add");

  STR fields{0, nullptr};
  ASSERT_EQ(getSOAPFault(text(reply), &fields), 0);
  // The items come back as code, string, detail and actor. The detail gives its text without the
  // inner "why" tags.
  EXPECT_EQ(take(fields), "s:Client" + kFM + "Bad input" + kFM + "no such item" + kFM + "urn:calc");
}

// Three answers are told apart: 0 for a fault, 2 for XML without a fault in the current version's
// namespace, 1 for text that is not XML. Missing detail and actor still keep their places, so
// "Nope" is followed by two separators.
TEST_F(SoapRequests, FaultsByVersionMissingItemsAndNonXml) {
  const std::string v11 = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string v12 = "http://www.w3.org/2001/12/soap-envelope";
  const std::string items = "<faultcode>env:Sender</faultcode><faultstring>Nope</faultstring>";
  struct Case {
    const char *version;
    std::string body;
    int result;
    std::string fields;
  };
  const Case cases[] = {
      {"1.1", fault_document(v11, items), 0, "env:Sender" + kFM + "Nope" + kFM + kFM},
      {"1.0", fault_document(v11, items), 0, "env:Sender" + kFM + "Nope" + kFM + kFM},
      {"1.2", fault_document(v12, items), 0, "env:Sender" + kFM + "Nope" + kFM + kFM},
      {"1.2", fault_document(v11, items), 2, ""},
      {"1.1", "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + v11 + "\"><s:Body><ok/></s:Body></s:Envelope>", 2, ""},
      {"1.1", "not xml at all <", 1, ""},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(setSOAPVersion(text(c.version)), 0);
    STR fields{0, nullptr};
    EXPECT_EQ(getSOAPFault(text(c.body), &fields), c.result) << c.version << " " << c.body;
    // Taken after failures too, where the fields must be empty.
    EXPECT_EQ(take(fields), c.fields) << c.version << " " << c.body;
  }
}

TEST_F(SoapRequests, ReplyNamingAnOutsideEntityIsNotFetched) {
  ScriptedHttpServer watcher({counted_reply("HTTP/1.0 200 OK", {}, "leaked")});
  const std::string secret = dir_.str() + "/secret.txt";
  std::ofstream(secret) << "top secret";
  // One address would show up as a connection to the watcher, the other as the file's text in the
  // result. Both replies are refused with 1, the answer also given for text that is not XML.
  for (const std::string &where : {watcher.url("/entity"), "file://" + secret}) {
    const std::string body =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE s:Envelope [<!ENTITY e SYSTEM \"" + where +
        "\">]>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>&e;</faultcode></s:Fault></s:Body></s:Envelope>";
    STR fields{0, nullptr};
    EXPECT_EQ(getSOAPFault(text(body), &fields), 1) << where;
    EXPECT_EQ(take(fields).find("secret"), std::string::npos);
  }
  // Leaves time for a late connection to arrive before the counts are read; connections are
  // checked as well, since one could open without sending a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(watcher.requests().size(), 0u);
  EXPECT_EQ(watcher.connections(), 0);
}

// Reads three faults with the XML library named by a missing file, the
// error log open at log; the number not answered 1.
int faults_without_library(const std::string &log, const std::string &missing) {
  // Must come before the first fault is read in this process, as the library is looked up by this
  // variable.
  setenv("VELMORA_XMLDOM_LIBRARY", missing.c_str(), 1);
  velmora::msg::errlog_open(log, "test", "user");
  // The count becomes the process's exit code, so 0 means all three calls answered 1.
  int wrong = 0;
  for (int i = 0; i < 3; ++i) {
    STR fields{0, nullptr};
    if (getSOAPFault(text(fault_document("http://schemas.xmlsoap.org/soap/envelope/", "")), &fields) != 1) ++wrong;
    KQfree(fields.data);
  }
  velmora::msg::errlog_close();
  return wrong;
}

// Without the XML library every reply reads as "not XML" (1), and the
// error log says why once a process: the file tried and the variable that
// names it. In a fresh process ("threadsafe" runs the test program again),
// whose library is not yet loaded.
TEST(SoapFaultLibrary, AMissingLibraryIsReportedOnceInTheErrorLog) {
  // The fresh process finds the parent's folder in the environment.
  constexpr const char *kFolderVariable = "VELMORA_TEST_SOAP_FOLDER";
  // Only the parent finds the variable unset and makes a folder. The fresh process runs this test
  // from its top, finds the variable set and writes to the same log, which the parent then reads.
  std::optional<TempDir> dir;
  if (std::getenv(kFolderVariable) == nullptr) {
    dir.emplace();
    setenv(kFolderVariable, dir->str().c_str(), 1);
  }
  const std::string folder = std::getenv(kFolderVariable);
  const std::string log = folder + "/errlog";
  const std::string missing = folder + "/nosuch.so";
  std::ofstream(log).close();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any error output; the exit code alone decides.
  EXPECT_EXIT(std::exit(faults_without_library(log, missing)), ::testing::ExitedWithCode(0), "");
  const std::string logged = TempDir::read(log);
  const size_t at = logged.find("cannot load the XML library " + missing + " (named by VELMORA_XMLDOM_LIBRARY)");
  ASSERT_NE(at, std::string::npos) << logged;
  // Three faults were read, so searching on past the first message proves the later two added
  // none.
  EXPECT_EQ(logged.find("cannot load", at + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("No such file", at), std::string::npos) << logged;
  // Without this, a repeated run in the same process would take itself for the fresh one and reuse
  // the old folder.
  unsetenv(kFolderVariable);
}

TEST_F(SoapRequests, ReleaseTakesOneHolderAtATime) {
  Soap soap("http://127.0.0.1/svc");
  // Stands in for a second holder. The first release just lowers the count; the destructor of soap
  // gives up the last reference.
  soap.s->refs = 2;
  EXPECT_EQ(freeSOAPRequest(soap.s), 0);
  EXPECT_EQ(soap.s->refs, 1);
  EXPECT_EQ(soap.s->request->refs, 1); // the wrapped request stays until the last holder goes
}

} // namespace
