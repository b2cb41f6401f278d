// Mapping documents the compilation refuses, and the records a map refuses
// to take: each failure leaves its message (or messages, in order) with the
// map prefix and the code of the last one, and the open gives null.
#include "xmap_fixture.h"

namespace velmora::test {
namespace {

using XmapErrors = XmapTest;

// A table map over ORDERS with its ID mapped, and more columns.
std::string order_map(const std::string &more, const std::string &attrs = "StartNode=\"/orders/order\"") {
  // The extra attributes land between MapName and TableName, so an empty string drops StartNode
  // and leaves the rest intact. @ID is mapped here because a table map without its ID is refused
  // with 3050, which could hide the failure a case is after.
  return "<TABLECLASSMAP MapName=\"ORDER\" " + attrs + " TableName=\"ORDERS\"><ColumnMap Column=\"@ID\" Node=\"@id\"/>" +
         more + "</TABLECLASSMAP>";
}

struct BadMapping {
  const char *what;
  std::string mapping;
  // Must not be empty, since the loop calls back() on it. That last entry is compared with the
  // recorded code, while the earlier ones only add to the number of messages expected.
  std::vector<int> codes; // recorded in this order
};

TEST_F(XmapErrors, BadMappingDocumentsAreRefusedWithTheirMessages) {
  // LINE starts at the node line, so the case that nests it at item disagrees with it and gets
  // 3035. The parent key case uses the same map but fails on SEQ, which its ORDER map leaves out.
  const std::string line_map = R"xml(<TABLECLASSMAP MapName="LINE" StartNode="line" TableName="LINES">
      <ColumnMap Column="@ID" Node="@sku"/></TABLECLASSMAP>)xml";
  // The column cases lean on the fixture's dictionary. CUSTOMER and NAME both sit at field 1,
  // hence 3051; TOTAL is type I, for which read_item gives -1, hence 3044; NOPE is absent, which
  // gives -2, hence 3045; and NOFILE has no dictionary to open, hence 3043. Changing those items
  // in the fixture changes what these cases prove.
  const BadMapping cases[] = {
      {"two maps", "<r>" + q7xmap(order_map("")) + "<Q7XMAP/></r>", {3020}},
      {"null option without IsNull", q7xmap("<OPTIONS><EmptyString/></OPTIONS>" + order_map("")), {3003}},
      {"attribute before a level", q7xmap(order_map(R"(<ColumnMap Column="ITEMS" Node="item/@sku,part"/>)")),
       {3030, 3029}},
      {"four levels", q7xmap(order_map(R"(<ColumnMap Column="ITEMS" Node="a,b,c,d"/>)")), {3031, 3029}},
      {"undeclared prefix", q7xmap(order_map(R"(<ColumnMap Column="CUSTOMER" Node="z:customer"/>)")), {3018}},
      {"two columns at one place",
       q7xmap(order_map(R"(<ColumnMap Column="CUSTOMER" Node="a"/><ColumnMap Column="NAME" Node="b"/>)")),
       {3051}},
      {"generated ID on a field", q7xmap(order_map(R"(<GenerateID Column="CUSTOMER"/>)")), {3047}},
      {"no start path", q7xmap(order_map("", "")), {3001}},
      {"no mapping root", "<other/>", {3053}},
      {"empty map", "<Q7XMAP/>", {3055}},
      {"unknown option", q7xmap("<OPTIONS><Shout/></OPTIONS>" + order_map("")), {3026}},
      {"prefix after IgnoreNameSpace",
       q7xmap(R"(<OPTIONS><IgnoreNameSpace/><NameSpace Prefix="p" URI="u"/></OPTIONS>)" + order_map("")), {3024}},
      {"second default namespace",
       q7xmap(R"(<OPTIONS><NameSpace URI="u"/><NameSpace URI="v"/></OPTIONS>)" + order_map("")), {3025}},
      {"prefix when names are local",
       q7xmap("<OPTIONS><IgnoreNameSpace/></OPTIONS>" + order_map(R"(<ColumnMap Column="NAME" Node="p:n"/>)")),
       {3015}},
      {"computed field", q7xmap(order_map(R"(<ColumnMap Column="TOTAL" Node="t"/>)")), {3044}},
      {"unknown column", q7xmap(order_map(R"(<ColumnMap Column="NOPE" Node="t"/>)")), {3045}},
      {"unknown dictionary", q7xmap(R"(<TABLECLASSMAP StartNode="/a" TableName="NOFILE"/>)"), {3043}},
      {"no ID", q7xmap(R"(<TABLECLASSMAP StartNode="/a" TableName="ORDERS"/>)"), {3050}},
      {"nested in itself", q7xmap(order_map(R"(<TableMap MapName="ORDER" Node="/orders/order"/>)")), {3033}},
      {"nested unknown", q7xmap(order_map(R"(<TableMap MapName="NONE" Node="x"/>)")), {3034}},
      {"nested at another node", q7xmap(order_map(R"(<TableMap MapName="LINE" Node="item"/>)") + line_map),
       {3035}},
      {"order column not mapped", q7xmap(order_map(R"(<OrderColumn Column="SEQ"/>)")), {3042}},
      {"relation without child key", q7xmap(order_map("") + "<RelatedTable><MapParentKey/></RelatedTable>"),
       {3022}},
      {"relation to an unknown table",
       q7xmap(order_map("") + R"(<RelatedTable><MapParentKey TableName="X"/><MapChildKey/></RelatedTable>)"),
       {3023}},
      {"parent key not mapped",
       q7xmap(order_map("") + line_map +
              R"(<RelatedTable><MapParentKey TableName="ORDER" Column="SEQ" KeyGenerate="NO"/>
                 <MapChildKey TableName="LINE" Column="ORDER.NO"/></RelatedTable>)"),
       {3038}},
      {"two extraction roots", "<r><Q7XML_extraction/><Q7XML_extraction/></r>", {3019}},
      {"extraction without file_extraction", "<Q7XML_extraction/>", {3002}},
      {"extraction start not rooted", R"(<Q7XML_extraction><file_extraction start="a/b"/></Q7XML_extraction>)",
       {3027}},
      {"extraction by name without dictionary",
       R"(<Q7XML_extraction><file_extraction start="/a" by_name="ON"/></Q7XML_extraction>)", {3001}},
  };
  for (const BadMapping &c : cases) {
    SCOPED_TRACE(c.what);
    // Messages pile up across opens, so without this reset the count below would include those of
    // earlier cases.
    U_XMLResetErrMsg();
    // The data is a plain root element that parses, and open_map expects the mapping text to parse
    // too, so the null map comes from the mapping rules and not from bad XML.
    auto m = open_map(c.mapping, "<orders/>");
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(U_XMLGetErrCode(), c.codes.back()) << messages();
    // Each message carries the prefix once, so counting prefixes counts messages: the path
    // item/@sku,part gives two, one for the path rule (3030) and one for the column that holds it
    // (3029).
    EXPECT_EQ(count_of(messages(), "Q7XMAP/Q7XML_extraction: "), static_cast<int>(c.codes.size())) << messages();
    // rfind from position 0 can match only at the start, so this says the text begins with the
    // prefix.
    EXPECT_EQ(messages().rfind("Q7XMAP/Q7XML_extraction: ", 0), 0u) << messages();
  }
  // Every dictionary opened on the way was closed again.
  EXPECT_EQ(FakeEngine::get().opened, FakeEngine::get().closed);
}

TEST_F(XmapErrors, MessagesNameWhatFailed) {
  auto m = open_map(q7xmap(order_map(R"(<ColumnMap Column="ITEMS" Node="item/@sku, part"/>)")), "<orders/>");
  EXPECT_EQ(m, nullptr);
  // The reason comes first and the column it spoiled second. The path is shown without the blank
  // that the mapping has after its comma.
  EXPECT_EQ(messages(), "Q7XMAP/Q7XML_extraction: @attribute, text() and xmldata() can only appear in the lowest "
                        "lever of xpath.\nQ7XMAP/Q7XML_extraction: Invalid xpath item/@sku,part (from Node) for "
                        "Column ITEMS.\n");
  U_XMLResetErrMsg();
  m = open_map(q7xmap("<OPTIONS><EmptyString/></OPTIONS>" + order_map("")), "<orders/>");
  EXPECT_EQ(messages(), "Q7XMAP/Q7XML_extraction: Must have IsNULL attribute in <EmptyString> option.\n");
  U_XMLResetErrMsg();
  // A node handle is not a mapping document.
  Handle doc = open_text("<Q7XMAP/>");
  // This handle is on the element, not on the document that owns it. The assertion below keeps a
  // failed search from passing a null mapping to the open.
  Handle node(Q7_XDOMLocate(doc.get(), "/Q7XMAP", nullptr));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Q7_XMAPOpen(nullptr, node.get(), nullptr, kFieldMark, kValueMark, kSubvalueMark, kNullMark,
                        XMAP_MODE_CREATE),
            nullptr);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_NOT_DOCUMENT);
}

TEST_F(XmapErrors, RecordsWithoutAPlaceAreRefused) {
  // A single-step start path makes the record element the root: one only.
  auto m = open_map(q7xmap(order_map("", "StartNode=\"/order\"")), "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  const std::string r = marks("1^x");
  EXPECT_EQ(Q7_XMAPWriteNext(m.get(), "ORDER", r.c_str(), static_cast<int>(r.size())), 0);
  EXPECT_EQ(Q7_XMAPWriteNext(m.get(), "ORDER", r.c_str(), static_cast<int>(r.size())), -1);
  EXPECT_EQ(messages(), "Q7XMAP/Q7XML_extraction: Cannot have more than one root element.\n");
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XMAPWriteNext(m.get(), "NOSUCH", r.c_str(), static_cast<int>(r.size())), -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_NO_TABLE);

  // LINE hangs below ORDER through ORDER.NO, field 1 of LINES, which must hold the @ID of an ORDER
  // record already written.
  const std::string related = q7xmap(order_map(R"(<TableMap MapName="LINE" Node="line"/>)") +
                                     R"xml(<TABLECLASSMAP MapName="LINE" StartNode="line" TableName="LINES">
      <ColumnMap Column="@ID" Node="@sku"/></TABLECLASSMAP>
      <RelatedTable><MapParentKey TableName="ORDER" Column="@ID" KeyGenerate="NO"/>
      <MapChildKey TableName="LINE" Column="ORDER.NO"/></RelatedTable>)xml");
  auto n = open_map(related, "", XMAP_MODE_CREATE);
  ASSERT_NE(n, nullptr) << messages();
  // Clears the NOSUCH failure, so that the count at the end sees the orphan's message alone.
  U_XMLResetErrMsg();
  // Key A with ORDER.NO 7, while no ORDER record has been written to this map.
  const std::string orphan = marks("A^7");
  EXPECT_EQ(Q7_XMAPWriteNext(n.get(), "LINE", orphan.c_str(), static_cast<int>(orphan.size())), -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_NO_PARENT_RECORD);
  EXPECT_EQ(count_of(messages(), "Q7XMAP/Q7XML_extraction: "), 1);
}

} // namespace
} // namespace velmora::test
