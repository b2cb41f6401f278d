// XPath (Locate, Evaluate, namespace maps), XSLT and schema validation.
#include "temp_dir.h"
#include "xmldom_fixture.h"


namespace velmora::test {
namespace {

using XPath = XmlDomTest;
using Xslt = XmlDomTest;
using Validate = XmlDomTest;

// The processing instruction stands before the root element, and n:b stands between the two a
// elements, so a position among the a elements differs from a position among all children.
const char kOrders[] = "<?keep me?><orders xmlns:n='urn:n'><a id='1'>x</a><n:b/><a id='2'>y</a></orders>";

// Evaluate gives a string, Locate gives a handle that its guard closes, and both give null on
// failure. The test then writes and changes the same document, to show that XPath leaves it whole
// and does not go on answering from an older state.
TEST_F(XPath, EvaluateAndLocate) {
  Handle doc = open_text(kOrders);
  ASSERT_TRUE(doc);
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//a)", "")), "2");
  // The position counts the a children of one parent. n:b fails the name test and is not counted,
  // so a[2] is the element whose id is 2.
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "//a[2]/@id", "")), "2");
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//n:b)", "")), "1"); // the root declares n

  // Locate returns a handle to the node itself, which then serves as the context of further calls:
  // "." below is this a element, with the string value "y".
  Handle second(Q7_XDOMLocate(doc.get(), "/orders/a[@id='2']", ""));
  ASSERT_TRUE(second) << messages();
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(second.get(), ".", "")), "y");
  // An empty expression on a node handle is the node itself.
  Handle same(Q7_XDOMLocate(second.get(), "", ""));
  ASSERT_TRUE(same);
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeName(same.get())), "a");

  // SetUp empties the store once per test, but the next check compares the whole message text, so
  // anything left by the calls above would break it.
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMLocate(doc.get(), "//missing", ""), nullptr);
  EXPECT_EQ(messages(), "The location path '//missing' was not found.\n");
  // A valid path that matches no node gives status 10, while an expression that cannot be parsed
  // gives 31 below. Both return null, so a caller needs the status to tell them apart.
  EXPECT_EQ(U_XMLGetDOMStatus(), 10);

  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMEvaluate(doc.get(), "//a[", ""), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 31);
  // The parser's wording is not pinned. The check asks just for the separator " - " somewhere in
  // the message.
  EXPECT_NE(messages().find(" - "), std::string::npos) << messages();

  // The document keeps its processing instruction after XPath was used.
  XMLConfig flat = default_options();
  // Without the declaration and the indentation, the processing instruction has to be the very
  // first output, which makes the prefix check below possible.
  flat.out_format_pretty_print = 0;
  flat.out_xml_declaration = 0;
  // rfind with position 0 can match at index 0 and nowhere else, so this is a "starts with" test.
  EXPECT_EQ(std::string(Q7_XDOMWrite(doc.get(), &flat, nullptr)).rfind("<?keep me?>", 0), 0u);
  // A node added after the first evaluation is seen by the next.
  Handle root(Q7_XDOMLocateNode(doc.get(), 3, 0, 1));
  // Type 1 is an element in the DOM numbering. The new node belongs to the document but is not in
  // its tree until AddChild places it, so the count goes from 2 to 3 only through that call.
  Handle a3(Q7_XDOMCreateNode(doc.get(), "a", "", 1));
  ASSERT_EQ(Q7_XDOMAddChild(root.get(), a3.get()), 0);
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//a)", "")), "3");
}

// "//" paths give what the XPath rules give, the forms a predicate,
// an axis, an attribute or a literal changes among them.
TEST_F(XPath, DoubleSlashPathsKeepTheirMeaning) {
  // The tree holds 8 elements (r, two p, q and four x), 4 texts, one processing instruction and
  // one comment. The counts in the table follow from these.
  Handle doc = open_text("<r><p><x>1</x><x>2</x></p><p><x>3</x><q><x>4</x></q></p><?pi t?><!--c--></r>");
  ASSERT_TRUE(doc);
  // Two rows worked out: //node() gives 8 + 4 + 1 + 1 = 14, the root node not being a child of
  // anything. //.. gives each distinct parent once: the root node, r, two p, q and the four x that
  // hold a text, so 9.
  const struct {
    const char *expression, *result;
  } rows[] = {
      {"count(//x)", "4"},
      {"string(//x)", "1"},
      {"string(//x[1])", "1"},
      {"count(//x[1])", "3"},       // the first x child of each parent
      {"count(/descendant::x[1])", "1"},
      {"string(//x[last()])", "2"}, // first in document order of each last x
      {"count(// x [2])", "1"},
      {"count(//p//x)", "4"},
      {"count(//p/x)", "3"},
      {"count(.//x | //q)", "5"},
      {"count(//*)", "8"},
      {"count(//node())", "14"},
      {"count(//text())", "4"},
      {"count(//comment())", "1"},
      {"count(//processing-instruction('pi'))", "1"},
      {"count(//@*)", "0"},
      {"count(//child::x)", "4"},
      {"count(//..)", "9"},
      {"concat('//x', \"//y\")", "//x//y"},
      {"count(//q/..//x)", "2"},
      {"count(//x)*2", "8"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), row.expression, "")), row.result) << row.expression;
  // The path matches the x elements holding 3 and 4. Locate hands back the first in document
  // order.
  Handle third(Q7_XDOMLocate(doc.get(), "//p[2]//x", ""));
  ASSERT_TRUE(third) << messages();
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(third.get(), ".", "")), "3");
  // A faulty expression is reported as written.
  U_XMLResetErrMsg();
  // The right operand of + is missing, so the expression fails to parse although its "//" path is
  // good.
  EXPECT_EQ(Q7_XDOMEvaluate(doc.get(), "//x +", ""), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 31);
  // "//" is short for a step along the descendant-or-self axis. The word would appear in the
  // message if an expanded form of the path were quoted instead of the caller's text.
  EXPECT_EQ(messages().find("descendant"), std::string::npos) << messages();
}

// Each change through the node routines after an XPath use is seen by the
// next use, in document order, and by a transformation.
TEST_F(XPath, AChangeAfterAUseIsSeenByTheNextUse) {
  // The change is a plain function pointer, so the lambdas in the table capture nothing and reach
  // the document through their argument alone.
  struct Case {
    const char *name;
    void (*change)(XDOMObject *doc);
    const char *expression;
    const char *after;
  };
  // The inner temporary handles live until the end of the full expression, so a located node stays
  // open while the routine works on it. What Remove returns is a handle too and is closed by the
  // outer guard.
  const Case cases[] = {
      {"remove", [](XDOMObject *doc) { Handle(Q7_XDOMRemove(Handle(Q7_XDOMLocate(doc, "//b", "")).get(), "")); },
       "count(//b)", "0"},
      {"replace",
       [](XDOMObject *doc) {
         Handle c(Q7_XDOMCreateNode(doc, "c", "", 1));
         Q7_XDOMReplace(Handle(Q7_XDOMLocate(doc, "//a", "")).get(), c.get());
       },
       "name(/r/*[1])", "c"},
      {"insert before",
       [](XDOMObject *doc) {
         Handle d(Q7_XDOMCreateNode(doc, "d", "", 1));
         // The children become a, d, b, so the second element is d. Had d landed after b, the
         // second would be b.
         Q7_XDOMInsert(Handle(Q7_XDOMLocate(doc, "//b", "")).get(), d.get());
       },
       "name(/r/*[2])", "d"},
      {"append after",
       [](XDOMObject *doc) {
         Handle d(Q7_XDOMCreateNode(doc, "d", "", 1));
         Q7_XDOMAppend(Handle(Q7_XDOMLocate(doc, "//a", "")).get(), d.get());
       },
       "name(/r/a/following-sibling::*[1])", "d"},
      {"attribute added",
       [](XDOMObject *doc) {
         // Type 2 makes an attribute node. AddChild then sets it on the element as an attribute,
         // which is why it is looked up as @n and not as a child.
         Handle n(Q7_XDOMCreateNode(doc, "n", "5", 2));
         Q7_XDOMAddChild(Handle(Q7_XDOMLocate(doc, "//a", "")).get(), n.get());
       },
       "string(//a/@n)", "5"},
      {"attribute removed",
       [](XDOMObject *doc) { Handle(Q7_XDOMRemove(Handle(Q7_XDOMLocate(doc, "//a", "")).get(), "id")); },
       "count(//@id)", "0"},
      {"text set",
       [](XDOMObject *doc) { Q7_XDOMSetNodeValue(Handle(Q7_XDOMLocate(doc, "//a/text()", "")).get(), "z"); },
       "string(/r)", "z"},
  };
  // Each case gets a fresh document, so no change builds on an earlier one and the starting count
  // is 3 every time.
  for (const Case &c : cases) {
    Handle doc = open_text("<r><a id='1'>x</a><b/></r>");
    ASSERT_TRUE(doc);
    // This first use is essential: without it nothing could have been kept from before the change,
    // and the check after the change would show nothing.
    EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//*)", "")), "3") << c.name;
    c.change(doc.get());
    // The lambdas drop the return codes of the routines they call, so a change that failed is
    // noticed here, apart from a wrong XPath result.
    EXPECT_EQ(U_XMLGetDOMStatus(), 0) << c.name << ": " << messages();
    EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), c.expression, "")), c.after) << c.name;
  }

  // A transformation after a change, and a node not yet placed as the
  // context of a locate.
  Handle doc = open_text("<r><a id='1'>x</a><b/></r>");
  ASSERT_TRUE(doc);
  // Text output of a bare count makes the whole result one number, which can be compared without
  // any markup.
  const char sheet[] = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                       "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of select='count(//*)'/>"
                       "</xsl:template></xsl:stylesheet>";
  EXPECT_EQ(text_or_null(static_cast<const char *>(Q7_XDOMTransform(doc.get(), sheet, 1, 1, nullptr))), "3");
  // e with f inside it is a tree of its own, not yet under r. The relative path "f" must still
  // work from it, since the context is the node and not the document.
  Handle loose(Q7_XDOMCreateNode(doc.get(), "e", "", 1));
  Handle inner(Q7_XDOMCreateNode(doc.get(), "f", "", 1));
  ASSERT_EQ(Q7_XDOMAddChild(loose.get(), inner.get()), 0);
  Handle found(Q7_XDOMLocate(loose.get(), "f", ""));
  ASSERT_TRUE(found) << messages();
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeName(found.get())), "f");
  // Placing e brings its child f along, so the element count goes from 3 to 3 + 2 = 5 in the next
  // transformation.
  ASSERT_EQ(Q7_XDOMAddChild(Handle(Q7_XDOMLocate(doc.get(), "/r", "")).get(), loose.get()), 0);
  EXPECT_EQ(text_or_null(static_cast<const char *>(Q7_XDOMTransform(doc.get(), sheet, 1, 1, nullptr))), "5");
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "name(/r/e/f/..)", "")), "e");
}

// XPath sees every node of the document the XPath rules know: ids the
// document type declares, its unparsed entities, nodes beside the document
// element, a CDATA section as a text, attributes in the document's order;
// a located node is the document's own, and a change of its value is seen
// by the next use.
TEST_F(XPath, EveryNodeOfTheDocumentIsSeen) {
  // The id() rows depend on k being declared as an ID in the document type; an attribute merely
  // named so would not be found. The NDATA entity is there for the style sheet at the end.
  Handle doc = open_text("<!DOCTYPE r [<!ELEMENT r (e)*><!ATTLIST r z CDATA #IMPLIED a CDATA #IMPLIED>"
                         "<!ELEMENT e (#PCDATA)><!ATTLIST e k ID #IMPLIED><!NOTATION gif SYSTEM 'image/gif'>"
                         "<!ENTITY pic SYSTEM 'pic.gif' NDATA gif>]>"
                         "<!--before--><r z='1' a='2'><e k='x1'>one</e><e k='x2'>t<![CDATA[w]]>o</e><?p d?></r>"
                         "<!--after-->");
  ASSERT_TRUE(doc) << messages();
  // The texts are "one", "t", "w" and "o", so 4, with the CDATA section counted apart from its
  // neighbours. After the first e follow the second e, its three texts, the processing instruction
  // and the last comment, so 6.
  const struct {
    const char *expression, *result;
  } rows[] = {
      {"string(id('x2'))", "two"},
      {"count(id('x1 x2'))", "2"},
      {"count(/comment())", "2"},
      {"string(/comment()[2])", "after"},
      {"name(/r/@*[1])", "a"}, // the document keeps them by name
      {"name(/r/@*[2])", "z"},
      {"count(//text())", "4"},
      {"string(/r/processing-instruction('p'))", "d"},
      {"count(/r/e[1]/following::node())", "6"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), row.expression, "")), row.result)
        << row.expression << ": " << messages();

  // The texts of this element are "t", "w" and "o", so the second is the CDATA section. XPath
  // matches it as text(), yet the handle still reports the DOM type 4.
  Handle cdata(Q7_XDOMLocate(doc.get(), "id('x2')/text()[2]", ""));
  ASSERT_TRUE(cdata) << messages();
  EXPECT_EQ(Q7_XDOMGetNodeType(cdata.get()), 4); // the document's CDATA section
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(cdata.get())), "w");
  Handle attribute(Q7_XDOMLocate(doc.get(), "/r/@a", ""));
  ASSERT_TRUE(attribute) << messages();
  EXPECT_EQ(Q7_XDOMGetNodeType(attribute.get()), 2);
  // The value is set through the located handle and read back through a path from the root, which
  // works only if the handle refers to the document's own attribute. The transformation below also
  // expects this 3.
  ASSERT_EQ(Q7_XDOMSetNodeValue(attribute.get(), "3"), 0);
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "string(/r/@a)", "")), "3");
  // The context of a locate is the node of the document.
  Handle first(Q7_XDOMLocate(doc.get(), "/r/e", ""));
  ASSERT_TRUE(first) << messages();
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(first.get(), "string(following-sibling::e/@k)", "")), "x2");

  const char sheet[] = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                       "<xsl:output method='text'/><xsl:template match='/'>"
                       "<xsl:value-of select='id(\"x2\")'/>,<xsl:value-of select='count(/comment())'/>,"
                       "<xsl:value-of select='/r/@a'/>,<xsl:value-of select='unparsed-entity-uri(\"pic\")'/>"
                       "</xsl:template></xsl:stylesheet>";
  // In order: the string of the element with id x2, the number of comments beside the document
  // element, the attribute value set above, and the system identifier of the unparsed entity.
  EXPECT_EQ(text_or_null(static_cast<const char *>(Q7_XDOMTransform(doc.get(), sheet, 1, 1, nullptr))), "two,2,3,pic.gif");
}

TEST_F(XPath, NamespaceMaps) {
  Handle doc = open_text("<r xmlns='urn:d'><x:i xmlns:x='urn:x'>1</x:i><i>2</i></r>");
  ASSERT_TRUE(doc);
  // Prefixes are matched by their URI: q is bound to the URI that the document binds to x, so q:i
  // finds x:i.
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "string(//q:i)", "xmlns:q=urn:x")), "1");
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "string(//d:i)", "xmlns:d=urn:d  xmlns:q=urn:x")), "2");
  // Declarations of earlier maps stay.
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//q:i | //d:i)", "xmlns:d=urn:d")), "2");
  Handle found(Q7_XDOMLocate(doc.get(), "/d:r/q:i", "xmlns:d=urn:d xmlns:q=urn:x"));
  ASSERT_TRUE(found) << messages();
  // The name is the one written in the document, with its prefix x, not the prefix q used to find
  // the node.
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeName(found.get())), "x:i");

  // A pair without "=" abandons the map; the expression still runs.
  U_XMLResetErrMsg();
  // The expression uses no prefix, so it does not depend on the abandoned map: r, x:i and i make
  // 3. The result is good while the status is 35, so a non-null result alone does not mean that
  // the map was accepted.
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(doc.get(), "count(//*)", "xmlns:d=urn:d broken")), "3");
  EXPECT_EQ(messages(), "Bad namespace map:'xmlns:d=urn:d broken'\n");
  EXPECT_EQ(U_XMLGetDOMStatus(), 35);
}

// The fourth argument of Transform chooses the result: 1 a string, 2 a new document handle, 0 a
// file at the given path, whose name is returned. The untyped pointer must be cast to match that
// choice.
TEST_F(Xslt, TransformsToTextDocumentAndFile) {
  const char sheet[] = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                       "<xsl:output method='xml' indent='no'/>"
                       "<xsl:template match='/'><list><xsl:for-each select='//a'>"
                       "<item n='{@id}'><xsl:value-of select='.'/></item></xsl:for-each></list></xsl:template>"
                       "</xsl:stylesheet>";
  Handle doc = open_text(kOrders);
  ASSERT_TRUE(doc);
  const char *text = static_cast<const char *>(Q7_XDOMTransform(doc.get(), sheet, 1, 1, nullptr));
  ASSERT_NE(text, nullptr) << messages();
  EXPECT_EQ(std::string(text), golden("transform_list_text.xml"));

  // With 2 the result is a handle the caller owns, so it goes into a guard, unlike the string
  // above.
  Handle result(static_cast<XDOMObject *>(Q7_XDOMTransform(doc.get(), sheet, 1, 2, nullptr)));
  ASSERT_TRUE(result) << messages();
  EXPECT_EQ(Q7_XDOMIsDoc(result.get()), 1);
  EXPECT_EQ(text_or_null(Q7_XDOMEvaluate(result.get(), "count(/list/item)", "")), "2");

  TempDir dir("xmldom");
  const auto sheet_file = dir.write("s.xsl", sheet);
  const std::string out = dir.str() + "/out.xml";
  // The third argument 0 says that the style sheet is named by its path instead of being given as
  // text.
  EXPECT_EQ(text_or_null(static_cast<const char *>(Q7_XDOMTransform(doc.get(), sheet_file.c_str(), 0, 0, out.c_str()))),
            out);
  EXPECT_EQ(TempDir::read(out), golden("transform_list_file.xml"));
}

// Covers an unknown XSLT instruction, an external entity naming a local file, a network address
// and a missing file. Each must end in null and status 16.
TEST_F(Xslt, BadAndOutsideStyleSheetsAreRefused) {
  Handle doc = open_text(kOrders);
  ASSERT_TRUE(doc);
  TempDir dir("xmldom");
  // The file exists and has a recognisable content, so the entity case is not refused merely for a
  // missing file, and any text read from it would be noticed in the messages.
  const auto secret = dir.write("secret.txt", "TOPSECRET");
  struct Case {
    std::string sheet;
    int is_text;
  };
  const Case cases[] = {
      {"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:nonsense/>"
       "</xsl:stylesheet>",
       1},
      {"<!DOCTYPE x [<!ENTITY e SYSTEM '" + secret.string() +
           "'>]><xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
           "<xsl:template match='/'>&e;</xsl:template></xsl:stylesheet>",
       1},
      {"http://127.0.0.1:9/sheet.xsl", 0},
      {dir.str() + "/missing.xsl", 0},
  };
  for (const Case &c : cases) {
    // Every case expects the same status and message text, so without this reset a case could pass
    // on what the one before it left behind.
    U_XMLResetErrMsg();
    EXPECT_EQ(Q7_XDOMTransform(doc.get(), c.sheet.c_str(), c.is_text, 1, nullptr), nullptr) << c.sheet;
    EXPECT_EQ(U_XMLGetDOMStatus(), 16) << c.sheet;
    EXPECT_EQ(U_XMLGetErrCode(), 16);
    EXPECT_NE(messages().find("DOM transform error: "), std::string::npos) << messages();
    EXPECT_EQ(messages().find("TOPSECRET"), std::string::npos);
  }
}

// Validate returns 0 or the error status, and takes its schema either as one path (third argument)
// or as pairs of namespace and location (fourth).
TEST_F(Validate, SchemaErrorsGiveOneMessageEach) {
  TempDir dir("xmldom");
  const auto xsd = dir.write("orders.xsd",
                             "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                             "<xs:element name='orders'><xs:complexType><xs:sequence>"
                             "<xs:element name='a' type='xs:int' maxOccurs='unbounded'/>"
                             "</xs:sequence></xs:complexType></xs:element></xs:schema>");
  EXPECT_EQ(Q7_XDOMValidate("<orders><a>1</a><a>2</a></orders>", 1, xsd.c_str(), nullptr), 0) << messages();
  EXPECT_EQ(messages(), "");

  EXPECT_EQ(Q7_XDOMValidate("<orders><a>x</a><a>y</a></orders>", 1, xsd.c_str(), nullptr), 29);
  EXPECT_EQ(U_XMLGetDOMStatus(), 29);
  // A document given as text has no path, so messages name it by this fixed identifier. Two values
  // are not integers, so two messages are due, and the newline count below shows that no further
  // line was added.
  EXPECT_EQ(count_of(messages(), "Error at file 'Q7XMLMemoryBufferID'"), 2) << messages();
  EXPECT_EQ(count_of(messages(), "\n"), 2);

  // The namespace form, from a file; a schema on the network is not fetched.
  const auto ns_xsd = dir.write("n.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' "
                                         "targetNamespace='urn:n' elementFormDefault='qualified'>"
                                         "<xs:element name='r' type='xs:string'/></xs:schema>");
  const auto doc = dir.write("d.xml", "<r xmlns='urn:n'>ok</r>");
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMValidate(doc.c_str(), 0, nullptr, ("urn:n " + ns_xsd.string()).c_str()), 0) << messages();
  U_XMLResetErrMsg();
  // Just the location differs from the call that succeeded above, so the failure comes from the
  // schema's place and not from the document.
  EXPECT_NE(Q7_XDOMValidate(doc.c_str(), 0, nullptr, "urn:n http://127.0.0.1:9/n.xsd"), 0);
  EXPECT_NE(messages().find("is not read"), std::string::npos) << messages();
}

} // namespace
} // namespace velmora::test
