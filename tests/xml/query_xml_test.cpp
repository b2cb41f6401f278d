// Query XML output: the writer's escaping, element shapes and document
// head (written into the capture buffers, so that every byte can be
// compared), the map text parser with its settings and messages, the
// saved defaults, and the map records of the account and of the home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "temp_dir.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/netfile.h"
#include "velmora/query_xml.h"
#include "velmora/xmlhandles.h"
#include "velmora/xmloptions.h"

namespace {

using velmora::test::TempDir;

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
// A literal's text, which outlives the call.
STR text(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

// The expression arena marked while a test lives.
struct ArenaMark {
  int mark = U_mark_expbuf();
  ~ArenaMark() { U_release_expbuf(mark); }
};

// Output captured while it lives; take() ends the capture.
struct Captured {
  Captured() { XMLCaptureStart(); }
  ~Captured() {
    if (XMLCapturing()) take();
  }
  std::string take() {
    STR doc{0, nullptr}, schema{0, nullptr};
    XMLCaptureStop(&doc, &schema);
    std::string s(reinterpret_cast<const char *>(doc.data), static_cast<std::size_t>(doc.length));
    KQfree(doc.data);
    KQfree(schema.data);
    return s;
  }
};

std::string escaped(const std::string &in, const XMLEscapeList *list = nullptr) {
  STR s = text(in);
  XMLEscape(&s, list);
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

void set_newline(const char *name) {
  const std::string option = std::string("out-newline=") + name;
  STR o = text(option);
  ASSERT_EQ(U_xml_setoptions(&o), 0);
  XMLSetNewline();
}

class QueryXml : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }
  void SetUp() override {
    Warnmode = 1;
    U_xmlmap_reset();
    set_newline("CR-LF");
    XMLMapReset(0);
  }
  void TearDown() override {
    set_newline("CR-LF");
    U_xmlmap_reset();
  }
  ArenaMark arena_;
};

TEST_F(QueryXml, EscapesValues) {
  const int32_t vm_code[] = {0xFD};
  const int32_t apos_code[] = {'\''};
  const XMLEscapeList vm{1, vm_code};
  const XMLEscapeList apos{1, apos_code};
  struct Case {
    std::string in;
    const XMLEscapeList *list;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", nullptr, ""},
      {"a<b&c\"d>e", nullptr, "a&lt;b&amp;c&quot;d&gt;e"},
      {"it's", nullptr, "it's"},
      {"it's", &apos, "it&apos;s"},
      {"a\xFB" "b", nullptr, "a b"},                  // a text mark is a blank
      {"1\xFD" "2", nullptr, "1&#xfd;2"},             // a value mark is a reference
      {"1\xFD" "2", &vm, "1&#xfd;2"},                 // also when the list names it
      {"x\xE9y", nullptr, "x&#xe9;y"},               // a lone byte above 0x7F
      {"caf\xC3\xA9", nullptr, "caf\xC3\xA9"},        // UTF-8 stays as it is
      {"\xE2\x82\xAC!", nullptr, "\xE2\x82\xAC!"},    // a three-byte character
      {"\xED\xA0\x80", nullptr, "&#xed;&#xa0;&#x80;"}, // a surrogate is not UTF-8
      {"a\tb\nc", nullptr, "a&#x9;b&#xa;c"},
      {std::string("a\x01" "b\0c", 5), nullptr, "a&#xfffd;b&#xfffd;c"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(escaped(c.in, c.list), c.out) << c.in;
  // A long value grows its area as it goes.
  const std::string many(3000, '&');
  std::string want;
  for (int i = 0; i < 3000; ++i)
    want += "&amp;";
  EXPECT_EQ(escaped(many), want);
}

// A record element with an attribute, a leaf with content, an empty leaf
// with an attribute and a hidden group whose children take its place.
XMLElemNode *sample_tree() {
  static const char *const kNames[] = {"CUST", "NAME", "NOTE", "GROUP", "CITY"};
  XMLElemNode *n[5];
  for (int i = 0; i < 5; ++i) {
    n[i] = XMLNewElemNode();
    n[i]->name = text(kNames[i]);
  }
  n[0]->indent = 2;
  n[1]->indent = 4;
  n[2]->indent = 4;
  n[3]->hidden = 1;
  n[4]->indent = 4;
  XMLAttrNode *id = XMLNewAttrNode();
  id->name = text("ID");
  id->value = text("1<2");
  XMLAddAttribute(n[0], id);
  XMLAttrNode *kind = XMLNewAttrNode();
  kind->name = text("KIND");
  kind->value = text("none");
  XMLAddAttribute(n[2], kind);
  n[1]->value = text("Ann & Bo");
  n[4]->value = text("Leeds");
  XMLAddChild(n[0], n[1]);
  XMLAddChild(n[0], n[2]);
  XMLAddChild(n[0], n[3]);
  XMLAddChild(n[3], n[4]);
  EXPECT_EQ(XMLLastChild(n[0]), n[3]);
  return n[0];
}

TEST_F(QueryXml, WritesDocuments) {
  struct Case {
    const char *newline;
    bool records;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"CR-LF", true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT>\r\n  <CUST ID = \"1&lt;2\">\r\n    <NAME>Ann &amp; "
       "Bo</NAME>\r\n    <NOTE KIND = \"none\"/>\r\n    <CITY>Leeds</CITY>\r\n  </CUST>\r\n</ROOT>\r\n"},
      {"LF", true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ROOT>\n  <CUST ID = \"1&lt;2\">\n    <NAME>Ann &amp; "
       "Bo</NAME>\n    <NOTE KIND = \"none\"/>\n    <CITY>Leeds</CITY>\n  </CUST>\n</ROOT>\n"},
      {"CR-LF", false, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT></ROOT>\r\n"},
      {"CR", false, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r<ROOT></ROOT>\r"},
  };
  for (const Case &c : cases) {
    set_newline(c.newline);
    Captured out;
    XMLInitStack();
    XMLWriteHeader(text("ROOT"), 0, 0, STR{0, nullptr});
    if (c.records) XMLWriteTree(sample_tree(), 0);
    XMLEndElement(c.records ? 1 : 0, 0);
    XMLResetStack();
    const std::string doc = out.take();
    EXPECT_EQ(doc, c.expect) << c.newline;
    // Well-formed for the XML library.
    const STR source = text(doc);
    XDOMHandle *h = nullptr;
    EXPECT_EQ(U_xdom_open(&source, 1, &h), 0) << doc;
    if (h != nullptr) {
      U_xdom_close_object(h);
      KQfree(h);
    }
  }
}

// A value with every kind of character the writer must escape, written and
// then read by the XML library and by xmllint.
TEST_F(QueryXml, MarkedValuesStayWellFormed) {
  Captured out;
  XMLInitStack();
  XMLWriteHeader(text("ROOT"), 0, 0, STR{0, nullptr});
  XMLElemNode *rec = XMLNewElemNode();
  rec->name = text("R");
  rec->indent = 2;
  const std::string value = "<&\"\xFB" "a\xFD" "b\xE9\x01";
  rec->value = text(value);
  XMLAttrNode *a = XMLNewAttrNode();
  a->name = text("V");
  a->value = text(value);
  XMLAddAttribute(rec, a);
  XMLWriteTree(rec, 0);
  XMLEndElement(1, 0);
  const std::string doc = out.take();
  const std::string want_value = "&lt;&amp;&quot; a&#xfd;b&#xe9;&#xfffd;";
  EXPECT_NE(doc.find("<R V = \"" + want_value + "\">" + want_value + "</R>"), std::string::npos) << doc;
  const STR source = text(doc);
  XDOMHandle *h = nullptr;
  EXPECT_EQ(U_xdom_open(&source, 1, &h), 0) << doc;
  if (h != nullptr) {
    U_xdom_close_object(h);
    KQfree(h);
  }
  TempDir dir("velmora-toxml");
  const std::string path = dir.str() + "/doc.xml";
  std::ofstream(path, std::ios::binary) << doc;
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
}

TEST_F(QueryXml, StackOverflowAndUnderflow) {
  Captured out;
  XMLInitStack();
  std::vector<XMLElemNode *> nodes;
  for (int i = 0; i < 16; ++i) {
    nodes.push_back(XMLNewElemNode());
    nodes.back()->name = text("E");
    XMLPushElement(nodes.back());
  }
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(XMLPopElement(), nodes[14 - i]);
  EXPECT_EQ(XMLPopElement(), nullptr);
  const std::string doc = out.take();
  EXPECT_EQ(doc.find("XML stack overflow.\r\n  E\r\n"), 0u) << doc;
  EXPECT_NE(doc.find("XML stack underflow.\r\n"), std::string::npos) << doc;
}

// A TO name with a directory is a path as given (a backslash is a
// separator too); a path over 255 characters is refused.
TEST_F(QueryXml, OutputFiles) {
  TempDir dir("velmora-toxml");
  const std::string name = dir.str() + "\\doc";
  const int fd = XMLOpenOutFile(text(name), ".xml", XML_OUTFILE_FLAGS);
  ASSERT_GT(fd, 0);
  XMLOutput(3, "<a>", fd);
  XMLFlushOutput(); // file output is gathered until flushed
  netclose(fd);
  EXPECT_EQ(TempDir::read(dir.str() + "/doc.xml"), "<a>");
  warning(0);
  EXPECT_EQ(XMLOpenOutFile(text(dir.str() + "/" + std::string(260, 'x')), ".xml", XML_OUTFILE_FLAGS), -1);
  EXPECT_EQ(last_msgno(), 100042);
}

TEST_F(QueryXml, HeaderUnderTheMap) {
  struct Case {
    const char *map;
    uint32_t options;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // A hidden root writes neither declaration nor tags.
      {"<m hideroot='1'></m>", 0, ""},
      // A DTD to a file: the declaration and the document type.
      {"<m root='Orders'></m>", XMLOPT_WITHDTD | XMLOPT_TO,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE Orders SYSTEM \"out.dtd\">\r\n<Orders>"},
      // A DTD on the print channel: the DTD writer wrote the declaration.
      {"<m></m>", XMLOPT_WITHDTD, "\r\n<ROOT>"},
      // A schema to a file, without and with a target namespace.
      {"<m></m>", XMLOPT_WITHSCHEMA | XMLOPT_TO,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT\r\n  "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n  xsi:noNamespaceSchemaLocation=\"out.xsd\">"},
      {"<m targetnamespace='urn:t'></m>", XMLOPT_WITHSCHEMA | XMLOPT_TO,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT\r\n  "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n  xsi:schemaLocation=\"urn:t out.xsd\">"},
      // A namespace declared on the root entry.
      {"<m xmlns:p='urn:p'></m>", 0,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT\r\n  xmlns:p=\"urn:p\"\r\n>"},
  };
  for (const Case &c : cases) {
    XMLMapReset(0);
    ASSERT_EQ(XMLMapParseText(static_cast<int32_t>(std::strlen(c.map)), c.map), 1) << c.map;
    XMLSetOutputFlags(c.options);
    Captured out;
    XMLInitStack();
    const char *root = XMLMapHasRoot() ? XMLRootName(1) : "ROOT";
    XMLWriteHeader(text(root), 0, c.options, text("out"));
    XMLResetStack();
    EXPECT_EQ(out.take(), c.expect) << c.map;
  }
}

// The numbers of the messages printed while fn runs, in order ("Message[n]"
// where the process has no catalogue).
template <typename Fn> std::string messages_of(Fn fn) {
  Warnmode = 0;
  ::testing::internal::CaptureStdout();
  fn();
  const std::string out = ::testing::internal::GetCapturedStdout();
  Warnmode = 1;
  std::string numbers;
  for (std::size_t at = out.find("Message["); at != std::string::npos; at = out.find("Message[", at + 1)) {
    if (!numbers.empty()) numbers += ' ';
    numbers += out.substr(at + 8, out.find(']', at) - at - 8);
  }
  return numbers;
}

// What a map text parses to, the messages it gives (100053 is the context
// message that comes before the others) and the entries it makes.
TEST_F(QueryXml, MapTexts) {
  struct Case {
    std::string map;
    int result;
    std::string messages;
    int entries; // -1: not checked
  };
  const std::vector<Case> cases = {
      {"<?xml version='1.0'?><!-- only comments --><!-- two -->", 1, "", 0},
      {"<a/>", 1, "", 0},
      {"<a></a>", 1, "", 1},
      {"<a file='CUST' field='NAME'></a>", 1, "", 1},
      {"<a file='CUST' field='NAME'/>\xFE<b file='CUST' field='CITY'/>", 1, "", 2},
      {"<m><a file='X'/>5<b file='Y'/></m>", -1, "100053 100033", -1},
      {"<m>5<a file='X'/></m>", 1, "", 2},
      {"<a file='X'></b>", -1, "100041 100053 100032", -1},
      {"<a file='X'>", -1, "100053 100032", -1},
      {"<a file='X'/></a>", -1, "100053 100050 100053 100032", -1},
      {"<a file='X", -1, "100053 100039 100053 100036", -1},
      {"<a file=X/>", -1, "100053 100036", -1},
      {"< =", -1, "100053 100034", -1},
      {"<!x>", -1, "100053 100037 100053 100033", -1},
      {"</ 5>", -1, "100053 100038 100053 100033", -1},
      {"<?xml", -1, "100053 100047 100053 100033", -1},
      {"<!-- open", -1, "100053 100048 100053 100033", -1},
      {"<1><2>", -1, "100053 100034", -1},
      {"<a><b><c><d><e><f><g><h><i><j><k>", -1, "100053 100040", -1},
      {"<a file=\"x'y\nz\" field='q\"'></a>", 1, "", 1},
  };
  for (const Case &c : cases) {
    XMLMapReset(0);
    int result = 0;
    const std::string printed =
        messages_of([&] { result = XMLMapParseText(static_cast<int32_t>(c.map.size()), c.map.data()); });
    EXPECT_EQ(result, c.result) << c.map;
    EXPECT_EQ(printed, c.messages) << c.map;
    if (c.entries >= 0) {
      EXPECT_EQ(XMLMapEntryCount(), c.entries) << c.map;
    }
  }
  // A quoted value keeps its line ends and the other quote.
  ASSERT_EQ(XMLMapFindEntry("x'y\nz", "q\""), 1);
}

TEST_F(QueryXml, MapSettings) {
  auto parse = [](const std::string &map) {
    XMLMapReset(0);
    return XMLMapParseText(static_cast<int32_t>(map.size()), map.data());
  };
  // Attribute names are case-blind; values are used as written, names made
  // XML names.
  ASSERT_EQ(parse("<a FILE='CUST' Field='NAME' Map-To='1 name'></a><b File='CUST' field='CITY' map-to=':c'/>"), 1);
  ASSERT_EQ(XMLMapFindEntry("CUST", "NAME"), 1);
  EXPECT_STREQ(XMLMapEntryValue(0), "__name");
  ASSERT_EQ(XMLMapFindEntry("CUST", "CITY"), 1);
  EXPECT_STREQ(XMLMapEntryValue(0), ":c");
  EXPECT_EQ(XMLMapFindEntry("cust", "CITY"), 0);
  EXPECT_EQ(XMLMapEntryHas(0), 0); // no current entry

  // hidemv before file acts on the document; after it, on the entry.
  ASSERT_EQ(parse("<a hidemv='1' file='CUST' field='N'></a>"), 1);
  EXPECT_EQ(XMLHideMV(), 1);
  ASSERT_EQ(XMLMapFindEntry("CUST", "N"), 1);
  EXPECT_EQ(XMLMapEntryAt(0)->hidemv, 0);
  EXPECT_EQ(XMLMapEntryFlag(10), 1);
  ASSERT_EQ(parse("<a file='CUST' field='N' hidemv='1'></a>"), 1);
  EXPECT_EQ(XMLHideMV(), 0);
  ASSERT_EQ(XMLMapFindEntry("CUST", "N"), 1);
  EXPECT_EQ(XMLMapEntryAt(0)->hidemv, '1');
  EXPECT_EQ(XMLMapEntryFlag(10), 1);

  // On a root entry hidemv="n" switches hidemv on; hidems="n" does not.
  ASSERT_EQ(parse("<r root='Doc' hidemv='n' hidems='n'/>"), 1);
  EXPECT_EQ(XMLHideMV(), 1);
  EXPECT_EQ(XMLHideMS(), 0);
  EXPECT_STREQ(XMLMapEntryAt(0)->file, "root");

  // The schema style by abbreviation.
  struct Style {
    const char *value;
    uint32_t flags;
  };
  for (const Style &st : {Style{"r", XMLSCHEMA_REF}, Style{"t", XMLSCHEMA_TYPE}, Style{"", XMLSCHEMA_INLINE},
                          Style{"INL", XMLSCHEMA_INLINE}, Style{"types", 0u}}) {
    ASSERT_EQ(parse(std::string("<r schema='") + st.value + "'/>"), 1);
    EXPECT_EQ(XMLSchemaFlags(), st.flags) << st.value;
  }

  // Names, namespaces, the record, element mode.
  ASSERT_EQ(parse("<r root='1 bad' record='Rec' XMLNS:Px='urn:x' treated-as='ELEMENT' useunderscore='0'/>"), 1);
  EXPECT_STREQ(XMLRootName(0), "__bad");
  EXPECT_STREQ(XMLMapRecordName(), "Rec");
  EXPECT_STREQ(XMLNamespacePrefix(), "Px");
  EXPECT_STREQ(XMLNamespaceURI(), "urn:x");
  EXPECT_EQ(XMLNamespaceFlags() & XMLNS_DECLARED, XMLNS_DECLARED);
  EXPECT_EQ(XMLAttributeMode(), 0);
  EXPECT_EQ(XMLFieldIsElement(0), 1);
  EXPECT_EQ(XMLFieldIsElement(999), 1);
  EXPECT_EQ(XMLUseUnderscore(), 0);
  XMLMapReset(0);
  EXPECT_EQ(XMLUseUnderscore(), 0); // survives the reset
  ASSERT_EQ(parse("<r useunderscore='y'/>"), 1);

  // Without element mode the statement's options clear hide and collapse.
  ASSERT_EQ(parse("<r hidemv='1' collapsems='1'/>"), 1);
  XMLSetOutputFlags(XMLOPT_WITHSCHEMA);
  EXPECT_EQ(XMLHideMV(), 0);
  EXPECT_EQ(XMLCollapseMS(), 0);
  EXPECT_EQ(XMLSchemaStyle(), 1);
  ASSERT_EQ(parse("<r hidemv='1' schema='type'/>"), 1);
  XMLSetOutputFlags(XMLOPT_ELEMENTS | XMLOPT_WITHSCHEMA);
  EXPECT_EQ(XMLHideMV(), 1);
  EXPECT_EQ(XMLSchemaStyle(), 4);
  // A hidden root wants neither DTD nor schema.
  ASSERT_EQ(parse("<r hide='Y'/>"), 1);
  XMLSetOutputFlags(XMLOPT_WITHDTD | XMLOPT_WITHSCHEMA);
  EXPECT_EQ(XMLDTDWanted(), 0);
  EXPECT_EQ(XMLSchemaWanted(), 0);
  // The root mode rule: only the exact words.
  ASSERT_EQ(parse("<x file='root' treated-as='Element'/>"), 1);
  XMLMapRootMode();
  EXPECT_EQ(XMLFieldIsElement(0), 0);
}

TEST_F(QueryXml, DefaultsReachTheMapState) {
  XMLMapReset(0);
  XMLUseDefaultMap();
  EXPECT_EQ(XMLSchemaFlags(), XMLSCHEMA_REF);
  EXPECT_EQ(XMLMatchElement(), 1);
  EXPECT_EQ(XMLAttributeMode(), 1);
  EXPECT_EQ(XMLMapHasRoot(), 0);

  XMLMapOptions *m = U_xmlmap_current();
  m->flags |= XMLMAP_HIDEMV | XMLMAP_ROOT_SET;
  m->given |= XMLMAP_GIVEN_HIDEMV | XMLMAP_GIVEN_ROOT | XMLMAP_GIVEN_ELEMENTMODE;
  m->element_mode = 1;
  std::strcpy(m->root, "Orders");
  XMLMapReset(0);
  XMLUseDefaultMap();
  XMLSetOutputFlags(0);
  EXPECT_STREQ(XMLRootName(0), "Orders");
  EXPECT_EQ(XMLAttributeMode(), 0);
  EXPECT_EQ(XMLHideMV(), 1);

  // A parsed map's document-wide settings become the saved defaults.
  const std::string map = "<r root='Books' hidems='1' schema='t' targetnamespace='urn:b' xmlns:b='urn:b' encode='x'/>";
  XMLMapReset(0);
  ASSERT_EQ(XMLMapParseText(static_cast<int32_t>(map.size()), map.data()), 1);
  XMLMapSaveDefaults();
  const XMLMapOptions *saved = U_xmlmap_current();
  EXPECT_STREQ(saved->root, "Books");
  EXPECT_EQ(saved->flags & (XMLMAP_ROOT_SET | XMLMAP_HIDEMS | XMLMAP_TARGET_SET | XMLMAP_NAMESPACE_SET),
            XMLMAP_ROOT_SET | XMLMAP_HIDEMS | XMLMAP_TARGET_SET | XMLMAP_NAMESPACE_SET);
  EXPECT_EQ(saved->schema_type, XMLSCHEMA_TYPE);
  EXPECT_STREQ(saved->target, "urn:b");
  EXPECT_STREQ(saved->ns_prefix, "b");
  XMLMapReset(0);
  XMLUseDefaultMap();
  EXPECT_STREQ(XMLRootName(0), "Books");
  EXPECT_EQ(XMLHideMS(), 1);
  EXPECT_STREQ(XMLTargetNamespace(), "urn:b");
}

// The XMLExecute options reach the state only while capturing.
TEST_F(QueryXml, CollectedOptions) {
  XMLClearOptions();
  const std::string book = "'Book'";
  XMLCollectOption(static_cast<int32_t>(book.size()), book.data(), "root");
  XMLCollectOption(3, "ref", "schema");
  XMLCollectOption(1, "1", "hidemv");
  XMLMapReset(0);
  XMLMapApplyOptions(); // not capturing: nothing
  EXPECT_EQ(XMLMapHasRoot(), 0);
  Captured out;
  XMLMapApplyOptions(); // the options collected above
  EXPECT_STREQ(XMLRootName(0), "Book");
  EXPECT_EQ(XMLSchemaFlags(), XMLSCHEMA_REF);
  XMLMapReset(0);
  XMLMapApplyOptions(); // cleared by the first
  EXPECT_EQ(XMLMapHasRoot(), 0);
  XMLCollectOption(5, "'ref'", "schema");
  XMLCollectOption(1, "1", "hidemv");
  XMLMapApplyOptions();
  EXPECT_EQ(XMLSchemaFlags(), 0u); // a quoted style selects nothing
  EXPECT_EQ(XMLHideMV(), 1);
}

// The map records: the account's, named by XMLMAPPING, and the home's
// system default map.
TEST(QueryXmlRecords, AccountAndDefaultMaps) {
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    std::filesystem::create_directories(eng.home().home() + "/bin");
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    eng.home().home() + "/bin/create.file");
    const velmora::test::QueryFixture f = velmora::test::make_query_fixture(eng.home().root() + "/accounts");
    const int mark = U_mark_expbuf();

    // No default map: the built-in defaults.
    U_xmlmap_current()->flags |= XMLMAP_HIDEMV;
    EXPECT_EQ(XMLReadQ7XMLOUTMap(), 0);
    EXPECT_EQ(U_xmlmap_current()->flags, 0u);

    // A default map that does not parse leaves the built-in defaults too.
    std::filesystem::create_directories(eng.home().home() + "/&XML&");
    std::ofstream(eng.home().home() + "/&XML&/Q7XMLOUT.map") << "<r root='Bad'>";
    EXPECT_EQ(XMLReadQ7XMLOUTMap(), -1);
    EXPECT_EQ(U_xmlmap_current()->flags, 0u);

    std::ofstream(eng.home().home() + "/&XML&/Q7XMLOUT.map") << "<r root='Books' treated-as='element'/>";
    EXPECT_EQ(XMLReadQ7XMLOUTMap(), 1);
    EXPECT_STREQ(U_xmlmap_current()->root, "Books");
    XMLMapReset(0);
    XMLUseDefaultMap();
    XMLSetOutputFlags(0);
    EXPECT_STREQ(XMLRootName(0), "Books");
    EXPECT_EQ(XMLAttributeMode(), 0);

    // The account's map overrides the defaults; its name is the record id.
    EXPECT_EQ(XMLLoadQueryMap(0, 5, "SHELF"), -1);
    EXPECT_EQ(last_msgno(), 100107);
    EXPECT_TRUE(std::filesystem::is_directory(f.path("&XML&")));
    std::ofstream(f.path("&XML&/SHELF")) << "<r root='Shelf'/>\n<c file='CUST' field='NAME' map-to='Name'/>";
    EXPECT_EQ(XMLLoadQueryMap(0, 9, "SHELF.map"), -1);
    EXPECT_EQ(XMLLoadQueryMap(XMLOPT_WITHDTD, 5, "SHELF"), 1);
    EXPECT_STREQ(XMLRootName(0), "Shelf");
    EXPECT_EQ(XMLAttributeMode(), 0); // from the defaults
    EXPECT_EQ(XMLDTDWanted(), 1);
    EXPECT_EQ(XMLMapFromFile(), 1);
    EXPECT_EQ(XMLMapFindEntry("CUST", "NAME"), 1);
    U_release_expbuf(mark);
    U_xmlmap_reset();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
