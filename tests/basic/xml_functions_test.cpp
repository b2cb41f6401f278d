// The XDOM functions and the argument and result rules of the BASIC XML
// functions, as programs call them: a document opened from its text,
// searched, changed and written back; copies of a document value and the
// last close taking the document's nodes; handles of the wrong type; the
// text and integer argument rules; a node stored into the variable of its
// own document.
#include "ext_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "velmora/message_numbers.h"
#include "velmora/protolog.h"
#include "velmora/xmlhandles.h"
#include "../../basic/xml_execute.h"

using namespace velmora::test;

namespace {

constexpr char kDoc[] = "<a><b x=\"1\">t</b><b x=\"2\"/></a>";

class XmlFunctions : public ExtTest {
protected:
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }
  // Each test starts from the built-in options.
  void SetUp() override {
    ExtTest::SetUp();
    Vars d(1);
    d.set(0, "defaults");
    EXPECT_EQ(code(OP_XMLSETOPTIONS, {d[0]}), 0);
  }
  // Written compact, without a declaration.
  std::string written(vdesc *handle) {
    Vars w(3);
    w.set(1, 1);
    w.set(2, "out-xml-declaration=false out-format-pretty-print=false");
    EXPECT_EQ(code(OP_XDOMWRITE2, {handle, w[0], w[1], w[2]}), 0);
    return w.text(0);
  }
  // The return code of one function (its last operand), run to its end.
  int code(uint16_t op, const std::vector<vdesc *> &args) {
    const Outcome o = call(op, args);
    EXPECT_EQ(o.fatal, 0) << "opcode " << op;
    return o.value;
  }
  // v[i] holds a document opened from text.
  void open(Vars &v, size_t i, const std::string &text) {
    Vars a(2);
    a.set(0, text);
    a.set(1, 1);
    ASSERT_EQ(code(OP_XDOMOPEN, {a[0], a[1], v[i]}), 0) << error_text();
    ASSERT_EQ(v[i]->type, VD_XMLDOC);
  }
  // v[out] holds the node an XPath finds from v[from].
  int locate(Vars &v, size_t from, const std::string &xpath, size_t out) {
    Vars a(2);
    a.set(0, xpath);
    a.set(1, "");
    return code(OP_XDOMLOCATE, {v[from], a[0], a[1], v[out]});
  }
  std::string error_text() {
    Vars e(1);
    EXPECT_EQ(code(OP_XMLERROR, {e[0]}), 0);
    return e.text(0);
  }
};

TEST_F(XmlFunctions, OpenSearchChangeAndWriteADocument) {
  Vars v(8);
  open(v, 0, kDoc);
  EXPECT_EQ(locate(v, 0, "/a/b[2]", 1), 0);
  ASSERT_EQ(v[1]->type, VD_XMLDOC);
  auto *node = static_cast<XDOMHandle *>(v[1]->w0.obj);
  EXPECT_EQ(node->owner, v[0]->w0.obj) << "the node is tied to its document";

  v.set(2, "/a/b[1]/@x");
  v.set(3, "");
  EXPECT_EQ(code(OP_XDOMEVALUATE, {v[0], v[2], v[3], v[4]}), 0);
  EXPECT_EQ(v.text(4), "1");

  // A new element added under the second b, and a text node under it.
  v.set(2, "c");
  v.set(3, "");
  v.set(4, 1);
  EXPECT_EQ(code(OP_XDOMCREATENODE, {v[0], v[2], v[3], v[4], v[5]}), 0);
  v.set(2, "");
  v.set(4, 0);
  EXPECT_EQ(code(OP_XDOMADDCHILD, {v[1], v[2], v[2], v[5], v[4]}), 0);
  v.set(3, "x");
  v.set(4, 3);
  EXPECT_EQ(code(OP_XDOMCREATENODE, {v[0], v[2], v[3], v[4], v[6]}), 0);
  v.set(4, 0);
  EXPECT_EQ(code(OP_XDOMADDCHILD, {v[5], v[2], v[2], v[6], v[4]}), 0);
  v.set(3, "y & <z>");
  EXPECT_EQ(code(OP_XDOMSETNODEVALUE, {v[6], v[3]}), 0);

  EXPECT_EQ(written(v[0]), "<a><b x=\"1\">t</b><b x=\"2\"><c>y &amp; &lt;z&gt;</c></b></a>");
  // The written node alone; XDOMWrite with the options in force.
  EXPECT_EQ(written(v[5]), "<c>y &amp; &lt;z&gt;</c>");
  v.set(4, 1);
  EXPECT_EQ(code(OP_XDOMWRITE, {v[5], v[7], v[4]}), 0);
  EXPECT_EQ(v.text(7), "\n<c>y &amp; &lt;z&gt;</c>");

  EXPECT_EQ(code(OP_XDOMGETNODENAME, {v[1], v[7]}), 0);
  EXPECT_EQ(v.text(7), "b");
  EXPECT_EQ(code(OP_XDOMGETNODETYPE, {v[0], v[7]}), 0);
  EXPECT_EQ(v.text(7), "i9");
  EXPECT_EQ(code(OP_XDOMGETNODETYPE, {v[1], v[7]}), 0);
  EXPECT_EQ(v.text(7), "i1");

  // A clone of the document is a document of its own.
  v.set(6, 1);
  EXPECT_EQ(code(OP_XDOMCLONE, {v[0], v[7], v[6]}), 0);
  ASSERT_EQ(v[7]->type, VD_XMLDOC);
  EXPECT_EQ(static_cast<XDOMHandle *>(v[7]->w0.obj)->owner, nullptr);
  EXPECT_EQ(code(OP_XDOMGETNODETYPE, {v[7], v[6]}), 0);
  EXPECT_EQ(v.text(6), "i9");
}

TEST_F(XmlFunctions, CopiesOfADocumentAndTheLastClose) {
  Vars v(4);
  open(v, 0, kDoc);
  move(v[0], v[1]); // a copy: one more holder
  EXPECT_EQ(static_cast<XDOMHandle *>(v[0]->w0.obj)->holder_count, 2);
  EXPECT_EQ(locate(v, 1, "/a/b[1]", 2), 0);

  EXPECT_EQ(code(OP_XDOMCLOSE, {v[0]}), 0);
  EXPECT_EQ(v[0]->type, VD_UNASSIGNED);
  EXPECT_EQ(code(OP_XDOMGETNODENAME, {v[2], v[3]}), 0) << "the copy keeps the document open";
  EXPECT_EQ(v.text(3), "b");

  EXPECT_EQ(code(OP_XDOMCLOSE, {v[1]}), 0);
  EXPECT_EQ(v[1]->type, VD_UNASSIGNED);
  EXPECT_EQ(v[2]->type, VD_UNASSIGNED) << "the last close takes the document's nodes";
  EXPECT_EQ(code(OP_XDOMCLOSE, {v[2]}), -2);
}

TEST_F(XmlFunctions, AHandleOfTheWrongTypeChangesNothing) {
  Vars v(6);
  v.set(0, "not a document");
  v.set(1, "/a");
  v.set(2, "");
  v.set(3, 1);
  const struct {
    const char *name;
    uint16_t op;
    std::vector<size_t> args; // the last is the output that must stay
  } cases[] = {
      {"XDOMLocate", OP_XDOMLOCATE, {0, 1, 2, 4}},     {"XDOMEvaluate", OP_XDOMEVALUATE, {0, 1, 2, 4}},
      {"XDOMGetNodeName", OP_XDOMGETNODENAME, {0, 4}}, {"XDOMGetNodeType", OP_XDOMGETNODETYPE, {0, 4}},
      {"XDOMClone", OP_XDOMCLONE, {0, 4, 3}},          {"XDOMWrite", OP_XDOMWRITE, {0, 4, 3}},
      {"XMAPReadNext", OP_XMAPREADNEXT, {0, 2, 4}},    {"readXMLData", OP_READXMLDATA, {0, 4}},
      {"XMAPGetInfo", OP_XMAPGETINFO, {0, 4}},         {"openXMLData", OP_OPENXMLDATA, {0, 1, 4}},
      {"XMAPToXMLDoc", OP_XMAPTOXMLDOC, {0, 4, 3}},    {"XDOMGetOwnerDocument", OP_XDOMGETOWNERDOCUMENT, {0, 4}},
  };
  for (const auto &c : cases) {
    v.set(4, "untouched");
    std::vector<vdesc *> args;
    for (size_t i : c.args)
      args.push_back(v[i]);
    EXPECT_EQ(code(c.op, args), -2) << c.name;
    EXPECT_EQ(v.text(4), "untouched") << c.name;
  }
  // Document kind 2 of XDOMValidate asks for a held document.
  v.set(3, 2);
  v.set(5, 0);
  EXPECT_EQ(code(OP_XDOMVALIDATE, {v[0], v[3], v[2], v[5]}), -2);
  // An unassigned handle is no document either, and no warning is given.
  vdesc unassigned{};
  v.set(4, "untouched");
  EXPECT_EQ(code(OP_XDOMLOCATE, {&unassigned, v[1], v[2], v[4]}), -2);
  EXPECT_TRUE(warned.empty());
  EXPECT_EQ(v.text(4), "untouched");
}

TEST_F(XmlFunctions, FailuresLeaveOutputsAndTheirReason) {
  Vars v(6);
  open(v, 0, kDoc);
  v.set(1, "untouched");
  EXPECT_EQ(locate(v, 0, "/a/zz", 1), -1);
  EXPECT_EQ(v.text(1), "untouched");
  EXPECT_EQ(error_text(), "The location path '/a/zz' was not found.\n");

  // A failing evaluation empties its output.
  v.set(2, "/a/[");
  v.set(3, "");
  v.set(4, "old");
  EXPECT_EQ(code(OP_XDOMEVALUATE, {v[0], v[2], v[3], v[4]}), -1);
  EXPECT_EQ(v.text(4), "");

  // Invalid options of XDOMWrite2 give -1 and the empty text.
  v.set(2, 1);
  v.set(3, "nokey=1");
  v.set(4, "old");
  EXPECT_EQ(code(OP_XDOMWRITE2, {v[0], v[4], v[2], v[3]}), -1);
  EXPECT_EQ(v.text(4), "");
  EXPECT_EQ(error_text(), "Invalid XML config key: 'nokey'.\n");

  // A text that does not parse opens nothing.
  v.set(2, "<a><b></a>");
  v.set(3, 1);
  v.set(5, "untouched");
  EXPECT_EQ(code(OP_XDOMOPEN, {v[2], v[3], v[5]}), -1);
  EXPECT_EQ(v.text(5), "untouched");
  EXPECT_NE(error_text(), "");
  // After a call that succeeds the store is empty.
  v.set(3, "");
  EXPECT_EQ(code(OP_XDOMGETNODENAME, {v[0], v[3]}), 0);
  EXPECT_EQ(error_text(), "");
}

TEST_F(XmlFunctions, TextAndIntegerArgumentRules) {
  // XDOMOpen's source kind: 0 reads its argument as a file name (here a
  // missing one), any other value parses the text.
  vdesc sqlnull{};
  sqlnull.type = VD_SQLNULL;
  auto dbl = [](double d) {
    vdesc v{};
    v.type = VD_DOUBLE;
    v.w0.dval = d;
    return v;
  };
  const struct {
    const char *what;
    vdesc kind;
    int code;
  } kinds[] = {
      {"integer 1", int_of(1), 0},          {"3.7 is 3", dbl(3.7), 0},      {"-0.9 is 0", dbl(-0.9), -1},
      {"\"1.9\" is 1", text_value("1.9"), 0}, {"\"0\" is 0", text_value("0"), -1},
  };
  for (const auto &k : kinds) {
    Vars v(2);
    v.set(0, "<a/>");
    vdesc kind = k.kind;
    EXPECT_EQ(code(OP_XDOMOPEN, {v[0], &kind, v[1]}), k.code) << k.what;
    rel_var(&kind);
  }
  // Text that is no number: warning 40025 and 0.
  {
    Vars v(3);
    v.set(0, "<a/>");
    v.set(1, "abc");
    warned.clear();
    EXPECT_EQ(code(OP_XDOMOPEN, {v[0], v[1], v[2]}), -1);
    EXPECT_TRUE(warned_with(KQMSG_NOT_NUMERIC)) << "warning 40025";
  }
  // The SQL null is the empty text, but no integer.
  {
    Vars v(3);
    v.set(1, 1);
    EXPECT_EQ(code(OP_XDOMOPEN, {&sqlnull, v[1], v[2]}), -1);
    v.set(0, "<a/>");
    EXPECT_EQ(call(OP_XDOMOPEN, {v[0], &sqlnull, v[2]}).fatal, KQMSG_BAD_TYPE);
    EXPECT_EQ(v[2]->type, VD_UNASSIGNED);
  }
}

TEST_F(XmlFunctions, ANodeStoredIntoItsDocumentsVariable) {
  Vars v(3);
  // The document's only variable takes one of its nodes: the document
  // closes with the node, and the variable is left unassigned.
  open(v, 0, kDoc);
  EXPECT_EQ(locate(v, 0, "/a/b[1]", 0), 0);
  EXPECT_EQ(v[0]->type, VD_UNASSIGNED);

  // With a second holder the document stays and the node is usable.
  open(v, 0, kDoc);
  move(v[0], v[1]);
  EXPECT_EQ(locate(v, 0, "/a/b[2]", 0), 0);
  ASSERT_EQ(v[0]->type, VD_XMLDOC);
  v.set(2, "");
  EXPECT_EQ(code(OP_XDOMGETNODENAME, {v[0], v[2]}), 0);
  EXPECT_EQ(v.text(2), "b");
  EXPECT_EQ(code(OP_XDOMCLOSE, {v[1]}), 0);
  EXPECT_EQ(v[0]->type, VD_UNASSIGNED);
}

TEST_F(XmlFunctions, OptionsChangeOnlyWhenTheWholeStringIsGood) {
  Vars v(4);
  auto value = [&](const std::string &name) {
    v.set(0, name);
    EXPECT_EQ(code(OP_XMLGETOPTIONVALUE, {v[0], v[1]}), 0) << name;
    return v.text(1);
  };
  const std::string standalone = value("standalone"), root = value("root");
  for (const char *bad : {"standalone=no nokey=1", "root=Orders nokey=1"}) {
    v.set(2, bad);
    EXPECT_EQ(code(OP_XMLSETOPTIONS, {v[2]}), -1) << bad;
    EXPECT_EQ(error_text(), "Invalid XML config key: 'nokey'.\n") << bad;
    EXPECT_EQ(value("standalone"), standalone) << bad;
    EXPECT_EQ(value("root"), root) << bad;
  }
  v.set(2, "standalone=no nokey=1");
  EXPECT_EQ(code(OP_XMLSETOPTIONS, {v[2]}), -1);
  v.set(2, "untouched");
  EXPECT_EQ(code(OP_XMLGETERROR, {v[3], v[2]}), 0);
  EXPECT_EQ(v.text(3), "i38");
  EXPECT_EQ(v.text(2), "Invalid XML config key: 'nokey'.\n");
  v.set(0, "nosuch");
  v.set(1, "untouched");
  EXPECT_EQ(code(OP_XMLGETOPTIONVALUE, {v[0], v[1]}), -1);
  EXPECT_EQ(v.text(1), "untouched");

  v.set(2, "root=Orders");
  EXPECT_EQ(code(OP_XMLSETOPTIONS, {v[2]}), 0);
  EXPECT_EQ(value("root"), "Orders");
  EXPECT_EQ(error_text(), "") << "a call without errors leaves the store empty";
  // The list: pairs joined by one blank for an empty separator, the
  // xmlconfig document for the word toxml.
  v.set(2, "");
  EXPECT_EQ(code(OP_XMLGETOPTIONS, {v[1], v[2]}), 0);
  EXPECT_NE(v.text(1).find(" root=Orders "), std::string::npos) << v.text(1);
  v.set(2, " TOXML ");
  EXPECT_EQ(code(OP_XMLGETOPTIONS, {v[1], v[2]}), 0);
  EXPECT_NE(v.text(1).find("<config key=\"root\" value=\"Orders\" />"), std::string::npos) << v.text(1);
  v.set(2, "defaults");
  EXPECT_EQ(code(OP_XMLSETOPTIONS, {v[2]}), 0);
  EXPECT_EQ(value("root"), "");
}

TEST(XmlExecuteSentence, QueryAndOptionsMakeTheSentence) {
  using velmora::basic::xmlfn::xml_execute_sentence;
  const std::string kF = "\xFE", kV = "\xFD";
  const struct {
    std::string query, options, sentence;
  } cases[] = {
      {"LIST CUST", "", "LIST CUST TOXML WITHSCHEMA"},
      {"LIST CUST NAME TOXML", "", "LIST CUST NAME TOXML WITHSCHEMA"},
      {"LIST CUST", "withdtd", "LIST CUST TOXML WITHDTD"},
      {"LIST CUST", "  WithDTD   elements ", "LIST CUST TOXML WITHDTD ELEMENTS"},
      {"LIST CUST", "withdtd" + kF + "elements", "LIST CUST TOXML WITHDTD ELEMENTS"},
      {"LIST CUST", "schemaonly", "LIST CUST TOXML SCHEMAONLY"},
      {"LIST CUST", "xmlmapping=m1", "LIST CUST TOXML XMLMAPPING \"m1\" WITHSCHEMA"},
      {"LIST CUST", "xmlmapping" + kV + "m1", "LIST CUST TOXML XMLMAPPING \"m1\" WITHSCHEMA"},
      {"LIST CUST", "xmlmapping=o'k", "LIST CUST TOXML XMLMAPPING \"o'k\" WITHSCHEMA"},
      {"LIST CUST", "xmlmapping=a\"b'c", "LIST CUST TOXML XMLMAPPING \\a\"b'c\\ WITHSCHEMA"},
      {"LIST CUST", "xmlmapping=m1 root=R", "LIST CUST TOXML XMLMAPPING \"m1\" WITHSCHEMA"},
      {"select * from T;", "xmlmapping=m1", "select * from T TOXML XMLMAPPING 'm1' WITHSCHEMA;"},
      {"SELECT NAME FROM CUST ; ", "xmlmapping='o''k'", "SELECT NAME FROM CUST TOXML XMLMAPPING 'o''''k' WITHSCHEMA;"},
      {"SELECT NAME FROM CUST", "xmlmapping=o'k", "SELECT NAME FROM CUST TOXML XMLMAPPING 'o''k' WITHSCHEMA;"},
      {"SELECT NAME FROM CUST", "elements" + kF + "xmlmapping" + kV + "'a' OR 'b'",
       "SELECT NAME FROM CUST TOXML ELEMENTS XMLMAPPING 'a'' OR ''b' WITHSCHEMA;"},
      // SQL is told by the first word only.
      {"LIST CUST WITH NAME = \"SELECT\"", "", "LIST CUST WITH NAME = \"SELECT\" TOXML WITHSCHEMA"},
  };
  for (const auto &c : cases) {
    const auto built = xml_execute_sentence(c.query, c.options);
    EXPECT_FALSE(built.refused) << c.options;
    EXPECT_EQ(built.sentence, c.sentence) << c.query << " / " << c.options;
  }
  const auto collected = xml_execute_sentence("LIST CUST", "root=R HideMV xmlns:p=urn:x");
  ASSERT_EQ(collected.collected.size(), 3u);
  EXPECT_EQ(collected.collected[0], std::make_pair(std::string("root"), std::string("R")));
  EXPECT_EQ(collected.collected[1], std::make_pair(std::string("hidemv"), std::string()));
  EXPECT_EQ(collected.collected[2], std::make_pair(std::string("xmlns:p"), std::string("urn:x")));
  // A mapping value that is no record name, or that every delimiter of the
  // query language would cut, is refused.
  for (const std::string &bad : {std::string("xmlmapping"), std::string("xmlmapping="), "xmlmapping" + kV + "a" + kV + "b",
                                 std::string("xmlmapping=a\tb"), std::string("xmlmapping=a\"b'c\\d")}) {
    const auto built = xml_execute_sentence("LIST CUST", bad);
    EXPECT_TRUE(built.refused) << bad;
  }
}

TEST_F(XmlFunctions, NodesAttributesTransformsAndValidation) {
  Vars v(10);
  open(v, 0, kDoc);
  v.set(9, "");
  // The attribute node of the first b, its owner document as a node.
  EXPECT_EQ(locate(v, 0, "/a/b[1]", 1), 0);
  v.set(2, "x");
  EXPECT_EQ(code(OP_XDOMGETATTRIBUTE, {v[1], v[2], v[3]}), 0);
  EXPECT_EQ(code(OP_XDOMGETNODEVALUE, {v[3], v[4]}), 0);
  EXPECT_EQ(v.text(4), "1");
  EXPECT_EQ(code(OP_XDOMGETOWNERDOCUMENT, {v[1], v[5]}), 0);
  EXPECT_NE(static_cast<XDOMHandle *>(v[5]->w0.obj)->owner, nullptr) << "a node handle of the same document";
  EXPECT_EQ(code(OP_XDOMGETNODETYPE, {v[5], v[4]}), 0);
  EXPECT_EQ(v.text(4), "i9");
  // User data stays with the node.
  v.set(2, "note");
  EXPECT_EQ(code(OP_XDOMSETUSERDATA, {v[1], v[2]}), 0);
  EXPECT_EQ(code(OP_XDOMGETUSERDATA, {v[1], v[4]}), 0);
  EXPECT_EQ(v.text(4), "note");

  // The attribute taken off, then the second b taken out of its parent.
  v.set(2, "x");
  EXPECT_EQ(code(OP_XDOMREMOVE, {v[1], v[9], v[9], v[2], v[6]}), 0);
  v.set(2, "/a/b[2]");
  EXPECT_EQ(code(OP_XDOMREMOVE, {v[0], v[2], v[9], v[9], v[6]}), 0);
  v.set(7, 1);
  EXPECT_EQ(written(v[0]), "<a><b>t</b></a>");
  // The removed node, copied into another document, written there.
  open(v, 2, "<z/>");
  EXPECT_EQ(code(OP_XDOMIMPORTNODE, {v[2], v[6], v[7], v[3]}), 0);
  EXPECT_EQ(static_cast<XDOMHandle *>(v[3]->w0.obj)->owner, v[2]->w0.obj);
  v.set(4, 0);
  v.set(8, "/z");
  EXPECT_EQ(code(OP_XDOMADDCHILD, {v[2], v[8], v[9], v[3], v[4]}), 0);
  v.set(4, "/z/b/@x");
  EXPECT_EQ(code(OP_XDOMEVALUATE, {v[2], v[4], v[9], v[8]}), 0);
  EXPECT_EQ(v.text(8), "2");

  // A style sheet given as text: a new document, or the text.
  const std::string sheet = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                            "<xsl:output method=\"xml\" omit-xml-declaration=\"yes\"/>"
                            "<xsl:template match=\"/\"><n><xsl:value-of select=\"count(//b)\"/></n></xsl:template>"
                            "</xsl:stylesheet>";
  v.set(4, sheet);
  EXPECT_EQ(code(OP_XDOMTRANSFORM, {v[0], v[4], v[7], v[5]}), 0);
  v.set(3, "/n");
  EXPECT_EQ(code(OP_XDOMEVALUATE, {v[5], v[3], v[9], v[8]}), 0);
  EXPECT_EQ(v.text(8), "1");
  EXPECT_EQ(code(OP_XDOMTRANSFORM2, {v[2], v[4], v[7], v[8], v[7]}), 0);
  EXPECT_EQ(v.text(8), "<n>1</n>");

  // Validation against a schema given as text: the held document, then
  // a text that breaks the schema.
  const std::string schema = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                             "<xs:element name=\"a\"><xs:complexType><xs:sequence>"
                             "<xs:element name=\"b\" type=\"xs:string\" maxOccurs=\"unbounded\"/>"
                             "</xs:sequence></xs:complexType></xs:element></xs:schema>";
  v.set(4, schema);
  EXPECT_EQ(code(OP_XDOMVALIDATEDOM, {v[0], v[4], v[7]}), 0) << error_text();
  v.set(3, 2);
  EXPECT_EQ(code(OP_XDOMVALIDATE, {v[0], v[3], v[4], v[7]}), 0) << error_text();
  v.set(1, "<a><c/></a>");
  EXPECT_EQ(code(OP_XDOMVALIDATE, {v[1], v[7], v[4], v[7]}), -1);
  EXPECT_NE(error_text(), "");
}

TEST_F(XmlFunctions, TraceLinesNameTheFunction) {
  const std::string log = dir.str() + "/xml.log";
  ASSERT_EQ(U_setupLogging(log.c_str(), 1, 1), 0);
  Vars v(6);
  open(v, 0, kDoc);
  v.set(1, "not a document");
  EXPECT_EQ(locate(v, 1, "/a/b", 2), -2) << "the trace line comes before the handle check";
  v.set(2, "c");
  v.set(3, "v");
  v.set(4, 3);
  EXPECT_EQ(code(OP_XDOMCREATENODE, {v[0], v[2], v[3], v[4], v[5]}), 0);
  v.set(2, "<x/>");
  v.set(3, 1);
  EXPECT_EQ(code(OP_XDOMTRANSFORM2, {v[1], v[2], v[3], v[5], v[3]}), -2);
  v.set(2, "standalone=yes");
  EXPECT_EQ(code(OP_XMLSETOPTIONS, {v[2]}), 0);
  U_setupLogging(nullptr, 0, 0);
  const std::string text = TempDir::read(log);
  for (const char *line : {"XDOMOpen: XML document from string, location: 1", "XDOMLocate: XML XPath: name=/a/b",
                           "XDOMCreateNode: XML Node: name=c, value=v, type=3",
                           "XDOMTransform: styleSheet from string", "XMLSetOptions: options=standalone=yes"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

} // namespace
