// Parsing and writing: DTD validity and well-formedness errors, the guards
// against outside entities, entity bombs and entity text past the room of
// expansion, and the writer's options
// against golden output that xmllint also reads.
#include "temp_dir.h"
#include "xmldom_fixture.h"

#include <sys/resource.h>

#include <cstdlib>

namespace velmora::test {
namespace {

using Parse = XmlDomTest;
using Write = XmlDomTest;

TEST_F(Parse, TwoValidityErrorsGiveTwoMessagesAndStatus29) {
  const std::string text = "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE r [<!ELEMENT r (a)*> <!ELEMENT a EMPTY>]>\n"
                           "<r><a/><b/></r>";
  EXPECT_EQ(open_text(text), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 29);
  EXPECT_EQ(U_XMLGetErrCode(), 29);
  EXPECT_EQ(count_of(messages(), "Error at file 'Q7XMLMemoryBufferID', line 3, column"), 2) << messages();
  EXPECT_EQ(count_of(messages(), "\n"), 2) << messages();
}

TEST_F(Parse, AnIllFormedTextGivesStatus30) {
  EXPECT_EQ(open_text("<r><a></r>"), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 30);
  EXPECT_EQ(count_of(messages(), "Fatal error at file 'Q7XMLMemoryBufferID', line 1, column"), 1) << messages();
}

TEST_F(Parse, OutsideEntitiesAndDtdsAreNeverRead) {
  TempDir dir("xmldom");
  const auto secret = dir.write("secret.txt", "TOPSECRET");
  const auto dtd = dir.write("outside.dtd", "<!ENTITY leak SYSTEM \"" + secret.string() + "\">");
  // A DOCTYPE naming only the outside DTD leaves it unread, so its entity
  // is undeclared; with an internal subset beside it the DTD is refused.
  const struct {
    std::string text;
    const char *message;
  } cases[] = {
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret.string() + "\">]><r>&e;</r>", "is not read"},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret.string() + "\">]><r>&e;</r>", "is not read"},
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><r>&e;</r>", "is not read"},
      {"<!DOCTYPE r SYSTEM \"" + dtd.string() + "\"><r>&leak;</r>", "entity 'leak' not found"},
      {"<!DOCTYPE r SYSTEM \"" + dtd.string() + "\" [<!ELEMENT r ANY>]><r>&leak;</r>", "is not read"},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dtd.string() + "\"> %p;]><r>&leak;</r>", "is not read"},
  };
  for (const auto &c : cases) {
    U_XMLResetErrMsg();
    Handle doc = open_text(c.text);
    EXPECT_EQ(doc, nullptr) << c.text;
    EXPECT_EQ(U_XMLGetDOMStatus(), 30) << c.text;
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    EXPECT_EQ(messages().find("TOPSECRET"), std::string::npos);
  }
}

// A DOCTYPE that names only an outside DTD (the system's own XML files do)
// is read without that DTD and without validation, as text and as a file,
// and written back with its DOCTYPE; when validation is asked for, the DTD
// is refused as before.
TEST_F(Parse, ADocumentNamingOnlyAnOutsideDtdIsReadWithoutIt) {
  TempDir dir("xmldom");
  const auto dtd = dir.write("outside.dtd", "<!ELEMENT r EMPTY>");
  const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"" + dtd.string() +
                           "\">\n<r><a>x &amp; y</a></r>";
  const auto file = dir.write("rules.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r PUBLIC \"-//v//rules\" "
                                           "\"rules.dtd\">\n<r><a>x</a></r>");
  Handle doc = open_text(text);
  ASSERT_TRUE(doc) << messages();
  const std::string out = Q7_XDOMWrite(doc.get(), nullptr, nullptr);
  EXPECT_NE(out.find("<!DOCTYPE r SYSTEM \"" + dtd.string() + "\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<a>x &amp; y</a>"), std::string::npos) << out;
  Handle from_file(Q7_XDOMOpen(file.c_str(), 0));
  EXPECT_TRUE(from_file) << messages();

  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMValidate(text.c_str(), 1, nullptr, nullptr), 30);
  EXPECT_NE(messages().find("is not read"), std::string::npos) << messages();
}

TEST_F(Parse, AnEntityBombIsRefusedWithoutGrowing) {
  std::string text = "<!DOCTYPE r [<!ENTITY a0 \"lol\">";
  for (int i = 1; i < 10; ++i)
    text += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k)
        s += "&a" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  text += "]><r>&a9;</r>";
  // 10^9 expansions would need gigabytes; the address space is held to 2 GB.
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit cap = old;
  cap.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{2} << 30);
  const bool sanitized = std::getenv("ASAN_OPTIONS") != nullptr;
  if (!sanitized)
    setrlimit(RLIMIT_AS, &cap);
  Handle doc = open_text(text);
  if (!sanitized)
    setrlimit(RLIMIT_AS, &old);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 30);
  EXPECT_NE(messages().find("Fatal error at file 'Q7XMLMemoryBufferID'"), std::string::npos) << messages();
}

// An internal entity's text referenced many times, within the count of
// expansions the parser allows: in the content, in one attribute value or
// in the attributes of many elements. Past the room of characters it may
// add (4 MiB unless VELMORA_XML_EXPANSION_LIMIT says otherwise) the parse
// ends as a fatal error; within it the document parses.
TEST_F(Parse, EntityTextPastTheExpansionRoomIsRefused) {
  const auto document = [](size_t entity, int references, const char *shape) {
    std::string text = "<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT x EMPTY><!ATTLIST r a CDATA #IMPLIED>"
                       "<!ATTLIST x a CDATA #IMPLIED><!ENTITY e \"" +
                       std::string(entity, 'x') + "\">]>";
    std::string refs;
    for (int i = 0; i < references; ++i)
      refs += std::string(shape) == "elements" ? "<x a=\"&e;\"/>" : "&e;";
    if (std::string(shape) == "attribute") return text + "<r a=\"" + refs + "\"/>";
    return text + "<r>" + refs + "</r>";
  };
  struct Case {
    const char *what;
    std::string text;
    bool cap; // the whole expansion would need gigabytes
  } cases[] = {
      {"200 KB referenced 20,000 times in the content", document(200000, 20000, "content"), true},
      {"100 KB referenced 200 times in one attribute", document(100000, 200, "attribute"), false},
      {"100 KB in an attribute of 200 elements", document(100000, 200, "elements"), false},
  };
  const bool sanitized = std::getenv("ASAN_OPTIONS") != nullptr;
  for (const Case &k : cases) {
    U_XMLResetErrMsg();
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit cap = old;
    cap.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{2} << 30);
    if (k.cap && !sanitized) setrlimit(RLIMIT_AS, &cap);
    Handle doc = open_text(k.text);
    if (k.cap && !sanitized) setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(doc, nullptr) << k.what;
    EXPECT_EQ(U_XMLGetDOMStatus(), 30) << k.what;
    EXPECT_NE(messages().find("VELMORA_XML_EXPANSION_LIMIT"), std::string::npos) << k.what << ": " << messages();
  }
  // A larger room lets the two smaller ones through; a document whose
  // entities add little parses with the default room.
  ::setenv("VELMORA_XML_EXPANSION_LIMIT", "100000000", 1);
  for (int i = 1; i <= 2; ++i)
    EXPECT_NE(open_text(cases[i].text), nullptr) << cases[i].what << ": " << messages();
  ::unsetenv("VELMORA_XML_EXPANSION_LIMIT");
  EXPECT_NE(open_text(document(1000, 100, "elements")), nullptr) << messages();
}

TEST_F(Parse, EncodingAndFiles) {
  TempDir dir("xmldom");
  const auto file = dir.write("d.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>");
  Handle doc(Q7_XDOMOpen(file.c_str(), 0));
  ASSERT_TRUE(doc) << messages();
  EXPECT_EQ(Q7_XDOMIsDoc(doc.get()), 1);
  const char *out = Q7_XDOMWrite(doc.get(), nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"", 0), 0u) << out;

  Handle plain = open_text("<r/>");
  ASSERT_TRUE(plain);
  EXPECT_NE(std::string(Q7_XDOMWrite(plain.get(), nullptr, nullptr)).find("encoding=\"UTF-8\""), std::string::npos);

  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMOpen((dir.str() + "/missing.xml").c_str(), 0), nullptr);
  EXPECT_NE(U_XMLGetDOMStatus(), 0);
  EXPECT_NE(messages(), "");
}

TEST_F(Write, CreateRootAddChildAndWriteWithCrEqualGolden) {
  XMLConfig options = default_options();
  std::strcpy(options.out_newline, "CR");
  std::strcpy(options.encoding, "UTF-8");
  Handle doc(Q7_XDOMCreateRoot(&options));
  ASSERT_TRUE(doc);
  Handle root(Q7_XDOMCreateNode(doc.get(), "orders", "", 1));
  ASSERT_EQ(Q7_XDOMAddChild(doc.get(), root.get()), 0);
  for (const char *id : {"1", "2"}) {
    Handle order(Q7_XDOMCreateNode(doc.get(), "order", "", 1));
    Handle attr(Q7_XDOMCreateNode(doc.get(), "id", id, 2));
    Handle text(Q7_XDOMCreateNode(doc.get(), "", "pens & ink", 3));
    ASSERT_EQ(Q7_XDOMAddChild(order.get(), attr.get()), 0);
    ASSERT_EQ(Q7_XDOMAddChild(order.get(), text.get()), 0);
    ASSERT_EQ(Q7_XDOMAddChild(root.get(), order.get()), 0);
  }
  Handle note(Q7_XDOMCreateNode(doc.get(), "", " two orders ", 8));
  ASSERT_EQ(Q7_XDOMInsert(root.get(), note.get()), 0);

  const char *out = Q7_XDOMWrite(doc.get(), &options, nullptr);
  ASSERT_NE(out, nullptr) << messages();
  EXPECT_EQ(std::string(out), golden("create_root_cr.xml"));
  EXPECT_EQ(std::string(out).find('\n'), std::string::npos);

  TempDir dir("xmldom");
  const std::string path = dir.str() + "/out.xml";
  EXPECT_EQ(Q7_XDOMWrite(doc.get(), &options, path.c_str()), path);
  EXPECT_EQ(TempDir::read(path), golden("create_root_cr.xml"));
  const std::string lint = "xmllint --noout " + path + " 2>&1";
  EXPECT_EQ(std::system(lint.c_str()), 0);
}

TEST_F(Write, WithoutOptionsIndentedWithoutByteOrderMark) {
  Handle doc = open_text("<r><a>1</a><b/></r>");
  ASSERT_TRUE(doc);
  const std::string out = Q7_XDOMWrite(doc.get(), nullptr, nullptr);
  EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<r>\n\n  <a>1</a>\n\n  <b/>\n\n</r>\n")
      << out;

  // A node object writes its subtree only.
  Handle a(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle first(Q7_XDOMLocateNode(a.get(), 3, 0, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(Q7_XDOMWrite(first.get(), nullptr, nullptr)), "\n<a>1</a>");

  // A file that cannot be opened records an XML exception and gives null.
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMWrite(doc.get(), nullptr, "/nonexistent-folder/x.xml"), nullptr);
  EXPECT_GE(U_XMLGetDOMStatus(), 2000);
  EXPECT_NE(messages().find("An XML exception occured."), std::string::npos);
}

XMLConfig options_record;
XMLConfig *get_options() { return &options_record; }

TEST_F(Write, TheOptionsCallbackChoosesTheEncodings) {
  options_record = default_options();
  std::strcpy(options_record.out_encoding, "ISO-8859-1");
  Q7_XMLInitial(nullptr, nullptr, nullptr, nullptr, nullptr, get_options);
  Handle doc = open_text("<r>\xC3\xA9t\xC3\xA9</r>");
  ASSERT_TRUE(doc);
  Handle text(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle t(Q7_XDOMLocateNode(text.get(), 3, 0, 0));
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(t.get())), "\xE9t\xE9");

  // A name the transcoding service does not know falls back to the default.
  std::strcpy(options_record.out_encoding, "no-such-encoding");
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeName(text.get())), "r");
  Q7_XMLInitial(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace
} // namespace velmora::test
