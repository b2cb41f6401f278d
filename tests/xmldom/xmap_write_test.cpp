// Building XML documents from records through a mapping: golden output
// with the namespaces declared on the root, ordering by an order column,
// children placed under their parents by key or by the cascade, the
// document shared by the handles made from it, and the options and
// information routines.
#include "xmap_fixture.h"

namespace velmora::test {
namespace {

using XmapWrite = XmapTest;

// Records for this map are spelled @ID, CUSTOMER, ITEMS, DATE, SEQ, by the dictionary's positions
// and not by the order of the ColumnMap elements.
const char kOrderMap[] = R"xml(<Q7XMAP>
  <OPTIONS>
    <NameSpace URI="urn:orders"/>
    <NameSpace Prefix="x" URI="urn:extra"/>
    <NameSpace Prefix="unused" URI="urn:unused"/>
  </OPTIONS>
  <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
    <ColumnMap Column="@ID" Node="@id"/>
    <ColumnMap Column="SEQ" Node="@seq"/>
    <ColumnMap Column="CUSTOMER" Node="x:customer"/>
    <ColumnMap Column="ITEMS" Node="item,@sku"/>
    <ColumnMap Column="DATE" Node="shipped/@date"/>
    <OrderColumn Column="SEQ"/>
  </TABLECLASSMAP>
</Q7XMAP>)xml";

TEST_F(XmapWrite, RecordsBuildTheGoldenDocumentInOrderColumnOrder) {
  auto m = open_map(kOrderMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  // The expected order is 2, 3, 4, 1. SEQ 9 comes before 10, which a plain text comparison would
  // reverse, and records 3 and 4 tie on 9a and keep the order they were written in. The date bad
  // is not eight characters long, so the conversion rejects it, yet the record is taken.
  for (const char *rec : {"1^Ann^A]B^20240115^10", "2^Bob^C]D^^9", "3^^E]F^^9a", "4^Dan^G^bad^9a"}) {
    const std::string r = marks(rec);
    ASSERT_EQ(Q7_XMAPWriteNext(m.get(), "ORDER", r.c_str(), static_cast<int>(r.size())), 0) << messages();
  }
  // Reading is refused in create mode.
  char *rec = nullptr;
  EXPECT_EQ(Q7_XMAPReadNext(m.get(), "ORDER", &rec), -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_READ_IN_CREATE_MODE);
  U_XMLResetErrMsg();

  XMLConfig options = default_options();
  std::strcpy(options.encoding, "UTF-8");
  Handle doc(Q7_XMAPToDOM(m.get(), &options));
  ASSERT_NE(doc, nullptr) << messages();
  const char *text = Q7_XDOMWrite(doc.get(), &options, nullptr);
  ASSERT_NE(text, nullptr) << messages();
  EXPECT_EQ(text, golden("xmap_orders.xml"));

  // The written document reads back into the same records, in the order
  // the order column gave them (an extraction mapping matches by local
  // name, whatever namespace the elements are in).
  auto back = Handle(Q7_XDOMOpen(text, 1));
  ASSERT_NE(back, nullptr) << messages();
  // This replaces the fixture's mapping document and Q7_XMAPOpen is called directly, because the
  // data is already an open document and open_map takes text.
  map_doc_ = open_text(R"xml(<Q7XML_extraction><file_extraction start="/orders/order"/>
      <field_extraction field="ID" path="@id"/><field_extraction field="C" path="customer"/>
      <field_extraction field="I" path="item,@sku"/><field_extraction field="D" path="shipped/@date"/>
      <field_extraction field="S" path="@seq"/></Q7XML_extraction>)xml");
  ASSERT_NE(map_doc_, nullptr) << messages();
  MapHandle r(Q7_XMAPOpen(back.get(), map_doc_.get(), &rec, kFieldMark, kValueMark, kSubvalueMark, kNullMark,
                          XMAP_MODE_READ));
  ASSERT_NE(r, nullptr) << messages();
  // Without a dictionary the date stays as the document has it, 2024-01-15, and record 4, whose
  // date was rejected, reads back an empty field.
  EXPECT_EQ(read_all(r.get(), ""), (std::vector<std::string>{"2^Bob^C]D^^9", "3^^E]F^^9a", "4^Dan^G^^9a",
                                                             "1^Ann^A]B^2024-01-15^10"}));
}

TEST_F(XmapWrite, ToDomTwiceSharesOneDocumentThatOutlivesTheMap) {
  auto m = open_map(kOrderMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  const std::string r = marks("7^Eve^Z^^1");
  ASSERT_EQ(Q7_XMAPWriteNext(m.get(), "ORDERS", r.c_str(), static_cast<int>(r.size())), 0);
  Handle first(Q7_XMAPToDOM(m.get(), nullptr));
  ASSERT_NE(first, nullptr) << messages();
  // Records written later are not added to the built document.
  const std::string later = marks("8^Fay^^^2");
  // The write still succeeds; the count of one order near the end of the test proves that the
  // record did not reach the document.
  ASSERT_EQ(Q7_XMAPWriteNext(m.get(), "ORDERS", later.c_str(), static_cast<int>(later.size())), 0);
  Handle second(Q7_XMAPToDOM(m.get(), nullptr));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  // A change made through the first handle is seen through the second.
  {
    // The map's default namespace puts order in urn:orders, and a bare name in XPath matches only
    // elements without a namespace, so the searches for it go by local name.
    Handle order(Q7_XDOMLocate(first.get(), "//*[local-name()='order']", nullptr));
    ASSERT_NE(order, nullptr) << messages();
    Handle id(Q7_XDOMGetAttribute(order.get(), "id"));
    ASSERT_NE(id, nullptr) << messages();
    ASSERT_EQ(Q7_XDOMSetNodeValue(id.get(), "77"), 0);
  }
  EXPECT_STREQ(Q7_XDOMEvaluate(second.get(), "string(//*[local-name()='order']/@id)", nullptr), "77");
  // So is a node added through the first after the second searched.
  {
    Handle root(Q7_XDOMLocate(first.get(), "/*", nullptr));
    Handle extra(Q7_XDOMCreateNode(first.get(), "extra", "", 1));
    ASSERT_EQ(Q7_XDOMAddChild(root.get(), extra.get()), 0);
  }
  EXPECT_STREQ(Q7_XDOMEvaluate(second.get(), "count(//extra)", nullptr), "1");
  Handle found(Q7_XDOMLocate(second.get(), "//*[local-name()='order']", nullptr));
  ASSERT_NE(found, nullptr) << messages();
  // Takes one more document handle, from a node found through the second. Closing it, the node,
  // the first handle and the map must leave the document alive for the second handle.
  Handle root_of_found(Q7_XDOMGetOwnerDocument(found.get()));
  found.reset();
  root_of_found.reset();
  first.reset();
  m.reset();
  // The second handle still reaches the document after the first handle and
  // the map are closed.
  char *count = Q7_XDOMEvaluate(second.get(), "count(//*[local-name()='order'])", nullptr);
  ASSERT_NE(count, nullptr) << messages();
  EXPECT_STREQ(count, "1");
  const char *text = Q7_XDOMWrite(second.get(), nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("Eve"), std::string::npos) << text;
}

// The TableMap stands before CUSTOMER, which fixes where lines go among an order's children. The
// relation names its tables by TableName here, and QTY is the text of the line element itself.
const char kRelatedMap[] = R"xml(<Q7XMAP>
  <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
    <ColumnMap Column="@ID" Node="@id"/>
    <TableMap MapName="LINE" Node="line"/>
    <ColumnMap Column="CUSTOMER" Node="customer"/>
  </TABLECLASSMAP>
  <TABLECLASSMAP MapName="LINE" StartNode="line" TableName="LINES">
    <ColumnMap Column="@ID" Node="@sku"/>
    <ColumnMap Column="QTY" Node="text()"/>
  </TABLECLASSMAP>
  <RelatedTable>
    <MapParentKey TableName="ORDERS" Column="@ID" KeyGenerate="no"/>
    <MapChildKey TableName="LINES" Column="ORDER.NO"/>
  </RelatedTable>
</Q7XMAP>)xml";

// An expectation rather than an assertion, so an unexpected result is reported with the record's
// readable spelling and the test goes on. Callers that expect a refusal pass -1.
void write(XMAPObject *m, const char *table, const char *rec, int expect = 0) {
  const std::string r = marks(rec);
  EXPECT_EQ(Q7_XMAPWriteNext(m, table, r.c_str(), static_cast<int>(r.size())), expect) << rec;
}

TEST_F(XmapWrite, ChildrenGoUnderTheParentTheirKeyNames) {
  auto m = open_map(kRelatedMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  write(m.get(), "ORDER", "1^Ann");
  write(m.get(), "ORDER", "2^Bob");
  // A^2^5 is sku A for order 2 with quantity 5. Lines may come in any order of parents, but the
  // parent has to be there first: D names order 9, which was not written, and is refused.
  write(m.get(), "LINE", "A^2^5");
  write(m.get(), "LINE", "B^1^3");
  write(m.get(), "LINE", "C^2^4");
  write(m.get(), "LINE", "D^9^1", -1);
  EXPECT_EQ(messages(), "Q7XMAP/Q7XML_extraction: Cannot find the 'parent record' associated to current record.\n");
  char *info = nullptr;
  EXPECT_EQ(Q7_XMAPGetInfo(m.get(), &info), 0);
  EXPECT_EQ(readable(info), "ORDERS\\1]0\\4^LINES\\2]1\\5\\1\\0");
  Handle doc(Q7_XMAPToDOM(m.get(), nullptr));
  ASSERT_NE(doc, nullptr) << messages();
  // Each line stands before customer, as the map lists them, though it was written after the
  // order's own fields. Order 2 keeps A before C, the order they came in.
  EXPECT_EQ(flat_text(doc.get()),
            "<orders><order id=\"1\"><line sku=\"B\">3</line><customer>Ann</customer></order>"
            "<order id=\"2\"><line sku=\"A\">5</line><line sku=\"C\">4</line><customer>Bob</customer></order>"
            "</orders>");
}

TEST_F(XmapWrite, TheCascadePutsChildrenUnderTheParentWrittenLast) {
  auto m = open_map(kRelatedMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  ASSERT_EQ(Q7_XMAPSetOption(m.get(), XMAP_OPTION_CASCADE, 1), 0);
  write(m.get(), "ORDER", "1^Ann");
  // There is no order 9, and without the cascade this record would be refused, as D is in the test
  // above. With it the key does not decide the place.
  write(m.get(), "LINE", "A^9^5");
  write(m.get(), "ORDER", "2^Bob");
  write(m.get(), "LINE", "B^9^3");
  Handle doc(Q7_XMAPToDOM(m.get(), nullptr));
  ASSERT_NE(doc, nullptr) << messages();
  EXPECT_EQ(flat_text(doc.get()),
            "<orders><order id=\"1\"><line sku=\"A\">5</line><customer>Ann</customer></order>"
            "<order id=\"2\"><line sku=\"B\">3</line><customer>Bob</customer></order></orders>");
}

TEST_F(XmapWrite, OptionsInfoAndModesAreChecked) {
  auto m = open_map(kOrderMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  char *info = nullptr;
  EXPECT_EQ(Q7_XMAPGetInfo(m.get(), &info), 0);
  // Copied so that the text can be compared after the options have changed: setting the
  // exist-record option alters what GetInfo returns, here to 2, but not the description.
  const std::string first = info;
  // Field 4 is SEQ, the order column.
  EXPECT_EQ(readable(first), "ORDERS\\1]4\\2");
  EXPECT_EQ(Q7_XMAPSetOption(m.get(), XMAP_OPTION_EXIST_RECORD, 2), 0);
  EXPECT_EQ(Q7_XMAPSetOption(m.get(), XMAP_OPTION_NULL, 1), 0);
  EXPECT_EQ(Q7_XMAPGetInfo(m.get(), &info), 2);
  EXPECT_EQ(info, first);
  EXPECT_EQ(Q7_XMAPSetOption(m.get(), 4, 1), -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_BAD_OPTION);
  U_XMLResetErrMsg();
  // With the null option a field of the null mark alone makes nothing.
  write(m.get(), "ORDER", "5^~^~^~^1");
  Handle doc(Q7_XMAPToDOM(m.get(), nullptr));
  // The prefix unused is left out because no path in the map uses it, while x is declared even
  // though this record's customer is null. No shipped element appears either, since the date, its
  // only mapped content, is null.
  EXPECT_EQ(flat_text(doc.get()),
            "<orders xmlns=\"urn:orders\" xmlns:x=\"urn:extra\"><order id=\"5\" seq=\"1\"/></orders>");
  // Closing a null map has to be accepted.
  Q7_XMAPClose(nullptr);

  // A map opened for reading takes no records and builds no document.
  auto r = open_map(kOrderMap, "<orders/>");
  ASSERT_NE(r, nullptr) << messages();
  write(r.get(), "ORDER", "1", -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_WRITE_IN_READ_MODE);
  EXPECT_EQ(Q7_XMAPToDOM(r.get(), nullptr), nullptr);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_READ_ONLY);
}

TEST_F(XmapWrite, ColumnsSharingALevelFillTheSameElements) {
  auto m = open_map(q7xmap(R"xml(<TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/><ColumnMap Column="ITEMS" Node="item,@sku"/>
      <ColumnMap Column="QTYS" Node="item,@qty"/></TABLECLASSMAP>)xml"),
                    "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  // Five marks after C lead from field 2 to QTYS at field 7. Both columns start at item, so values
  // at the same position share an element: the second item gets sku B and quantity 2.
  write(m.get(), "ORDER", "1^^A]B]C^^^^^1]2]3");
  Handle doc(Q7_XMAPToDOM(m.get(), nullptr));
  EXPECT_EQ(flat_text(doc.get()),
            "<orders><order id=\"1\"><item qty=\"1\" sku=\"A\"/><item qty=\"2\" sku=\"B\"/>"
            "<item qty=\"3\" sku=\"C\"/></order></orders>");
}

TEST_F(XmapWrite, ChildrenOfAMultivaluedKeyGoBesideTheirValue) {
  auto m = open_map(kMultivaluedKeyMap, "", XMAP_MODE_CREATE);
  ASSERT_NE(m, nullptr) << messages();
  write(m.get(), "ORDER", "1^^^^^^10]20");
  // The child's key is matched against the single values of LINENOS: z has 20 and goes to the
  // second line even though it is written first, while 30 matches neither value and is refused.
  write(m.get(), "DETAIL", "z^^^20");
  write(m.get(), "DETAIL", "x^^^10");
  write(m.get(), "DETAIL", "w^^^30", -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_NO_PARENT_RECORD);
  Handle doc(Q7_XMAPToDOM(m.get(), nullptr));
  EXPECT_EQ(flat_text(doc.get()),
            "<orders><order id=\"1\"><lines><line no=\"10\"><detail code=\"x\"/></line>"
            "<line no=\"20\"><detail code=\"z\"/></line></lines></order></orders>");
}

} // namespace
} // namespace velmora::test
