// Reading XML documents into records through a mapping: single, two- and
// three-level columns, the null option, dates through the conversion
// callback, generated IDs with a related child table, the cascade option,
// and the extraction form.
#include "xmap_fixture.h"

namespace velmora::test {
namespace {

using XmapRead = XmapTest;

// Each order covers its own edge cases: order 1 has items with two parts and with one, order 2 has
// no date, and order 3 has no customer and a date that the fixture's conversion rejects. The items
// of orders 2 and 3 have no parts.
const char kOrders[] = R"xml(<?xml version="1.0"?>
<orders>
  <order id="1" date="2024-01-15"><customer>Ann</customer>
    <item sku="A" qty="2"><part code="a1"/><part code="a2"/></item><item sku="B" qty="1"><part code="b1"/></item>
  </order>
  <order id="2"><customer>Bob</customer><item sku="C" qty="5"/><item sku="D" qty="4"/></order>
  <order id="3" date="15/01/2024"><item sku="E" qty="3"/><item sku="F" qty="6"/></order>
</orders>)xml";

TEST_F(XmapRead, ThreeOrdersGiveThreeRecordsThenTheEnd) {
  auto m = open_map(q7xmap(R"xml(<TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/>
      <ColumnMap Column="CUSTOMER" Node="customer"/>
      <ColumnMap Column="ITEMS" Node="item,@sku"/>
    </TABLECLASSMAP>)xml"),
                    kOrders);
  ASSERT_NE(m, nullptr) << messages();
  // CUSTOMER is field 1 and ITEMS field 2 in the dictionary, so each sku becomes a value of field
  // 2. Order 3 has no customer, and its empty field keeps the items in place.
  EXPECT_EQ(read_all(m.get(), "ORDER"), (std::vector<std::string>{"1^Ann^A]B", "2^Bob^C]D", "3^^E]F"}));
  char *rec = nullptr;
  // ORDERS is the TableName of the map read above as ORDER. Both names reach the same map, so it
  // is already at its end, while an unknown name is an error and not an end.
  EXPECT_EQ(Q7_XMAPReadNext(m.get(), "ORDERS", &rec), XMAP_READ_END);
  EXPECT_EQ(Q7_XMAPReadNext(m.get(), "NOSUCH", &rec), -1);
  EXPECT_EQ(U_XMLGetErrCode(), XMAP_E_NO_TABLE);
  EXPECT_EQ(messages(), "Q7XMAP/Q7XML_extraction: Cannot find the table or map named as NOSUCH.\n");
  // Every dictionary opened was closed once.
  EXPECT_EQ(FakeEngine::get().opened, 1);
  EXPECT_EQ(FakeEngine::get().closed, 1);
}

TEST_F(XmapRead, AThreeLevelColumnGivesValuesAndSubvalues) {
  // Each comma starts a lower level: item gives the values, part the subvalues and @code the text.
  // The . step and the blanks after the commas change nothing in the match.
  auto m = open_map(q7xmap(R"xml(<TABLECLASSMAP MapName="ORDER" StartNode="/orders/./order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/>
      <ColumnMap Column="ITEMS" Node="item, part, @code"/>
    </TABLECLASSMAP>)xml"),
                    kOrders);
  ASSERT_NE(m, nullptr) << messages();
  // One value per item, one subvalue per part; an item without parts gives
  // an empty value.
  EXPECT_EQ(read_all(m.get(), ""), (std::vector<std::string>{"1^^a1\\a2]b1", "2^^]", "3^^]"}));
}

TEST_F(XmapRead, TheNullOptionMarksMissingAndUnmappedFields) {
  // ITEMS, field 2, has no ColumnMap, so DATE at field 3 leaves an unmapped gap after CUSTOMER.
  const std::string body = R"xml(<TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/>
      <ColumnMap Column="CUSTOMER" Node="customer/text()"/>
      <ColumnMap Column="DATE" Node="@date"/>
    </TABLECLASSMAP>)xml";
  {
    auto m = open_map(q7xmap(body), kOrders);
    ASSERT_NE(m, nullptr) << messages();
    // Without the option missing fields are empty; a date the conversion
    // rejects leaves its field empty too.
    EXPECT_EQ(read_all(m.get(), "ORDER"), (std::vector<std::string>{"1^Ann^^20240115", "2^Bob^^", "3^^^"}));
  }
  auto m = open_map(q7xmap(R"xml(<OPTIONS><EmptyString IsNull="on"/></OPTIONS>)xml" + body), kOrders);
  ASSERT_NE(m, nullptr) << messages();
  // Field 2 and the absent customer and date become the null mark, but order 3's rejected date
  // stays empty: the attribute was there, only its value did not convert.
  EXPECT_EQ(read_all(m.get(), "ORDER"), (std::vector<std::string>{"1^Ann^~^20240115", "2^Bob^~^~", "3^~^~^"}));
}

const char kRelated[] = R"xml(
    <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <GenerateID Column="@ID"/>
      <ColumnMap Column="CUSTOMER" Node="customer"/>
      <TableMap MapName="LINE" Node="item"/>
    </TABLECLASSMAP>
    <TABLECLASSMAP MapName="LINE" StartNode="item" TableName="LINES">
      <ColumnMap Column="@ID" Node="@sku"/>
      <ColumnMap Column="QTY" Node="@qty"/>
    </TABLECLASSMAP>
    <RelatedTable>
      <MapParentKey TableName="ORDER" Column="@ID" KeyGenerate="NO"/>
      <MapChildKey TableName="LINE" Column="ORDER.NO"/>
    </RelatedTable>)xml";

TEST_F(XmapRead, GeneratedIdsNumberRecordsAndChildrenCarryThem) {
  auto m = open_map(q7xmap(kRelated), kOrders);
  ASSERT_NE(m, nullptr) << messages();
  EXPECT_EQ(read_all(m.get(), "ORDER"), (std::vector<std::string>{"1^Ann", "2^Bob", "3^"}));
  // A^1^2 is sku A, order 1, quantity 2. Without the cascade the child table runs through the
  // items of all three orders, even though ORDER has been read to its end.
  EXPECT_EQ(read_all(m.get(), "LINES"),
            (std::vector<std::string>{"A^1^2", "B^1^1", "C^2^5", "D^2^4", "E^3^3", "F^3^6"}));
  char *info = nullptr;
  EXPECT_EQ(Q7_XMAPGetInfo(m.get(), &info), 0);
  // ORDERS at depth 1 with its generated ID; LINES at depth 2 with a child
  // key on the generated key of table map 1, position 0.
  EXPECT_EQ(readable(info), "ORDERS\\1]0\\1^LINES\\2]1\\6\\1\\0");
}

TEST_F(XmapRead, TheCascadeGivesOnlyTheCurrentParentsChildren) {
  auto m = open_map(q7xmap(std::string("<OPTIONS><Cascade/></OPTIONS>") + kRelated), kOrders);
  ASSERT_NE(m, nullptr) << messages();
  char *rec = nullptr;
  ASSERT_EQ(Q7_XMAPReadNext(m.get(), "ORDER", &rec), 0);
  EXPECT_EQ(readable(rec), "1^Ann");
  // read_all stops at the end of the current parent's lines and not of the whole table; the next
  // read of ORDER gives LINE a new set. The parent therefore has to be read before its children.
  EXPECT_EQ(read_all(m.get(), "LINE"), (std::vector<std::string>{"A^1^2", "B^1^1"}));
  ASSERT_EQ(Q7_XMAPReadNext(m.get(), "ORDER", &rec), 0);
  EXPECT_EQ(read_all(m.get(), "LINE"), (std::vector<std::string>{"C^2^5", "D^2^4"}));
  ASSERT_EQ(Q7_XMAPReadNext(m.get(), "ORDER", &rec), 0);
  EXPECT_EQ(read_all(m.get(), "LINE"), (std::vector<std::string>{"E^3^3", "F^3^6"}));
  EXPECT_EQ(Q7_XMAPReadNext(m.get(), "ORDER", &rec), XMAP_READ_END);
}

TEST_F(XmapRead, TheExtractionFormMapsTheIdThenFieldsInOrder) {
  // Position follows the order of the field_extraction elements: @id is the key, the quantities
  // are field 1 and the customer is field 2. The field names play no part here, as ANYTHING, which
  // the dictionary does not hold, shows.
  const char extraction[] = R"xml(<Q7XML_extraction>
      <file_extraction start="/orders/order" dictionary="ORDERS" null="NULL"/>
      <field_extraction field="ANYTHING" path="@id"/>
      <field_extraction field="NAME" path="item,@qty"/>
      <field_extraction field="OTHER" path="customer"/>
    </Q7XML_extraction>)xml";
  auto m = open_map(extraction, kOrders);
  ASSERT_NE(m, nullptr) << messages();
  EXPECT_EQ(read_all(m.get(), ""), (std::vector<std::string>{"1^2]1^Ann", "2^5]4^Bob", "3^3]6^~"}));
  // Naming a dictionary does not open it; without by_name its positions and conversions are not
  // used.
  EXPECT_EQ(FakeEngine::get().opened, 0);
  // By name the dictionary gives the positions and the conversions.
  const char by_name[] = R"xml(<Q7xml_extraction>
      <file_extraction start="/orders/order" dictionary="ORDERS" by_name="on"/>
      <field_extraction field="DATE" path="@date"/>
      <field_extraction field="@ID" path="@id"/>
    </Q7xml_extraction>)xml";
  // DATE is listed before @ID but still lands in field 3, and its value is converted. With no null
  // attribute a missing date is empty. The root's spelling, with xml in lower case, is accepted
  // too.
  auto n = open_map(by_name, kOrders);
  ASSERT_NE(n, nullptr) << messages();
  EXPECT_EQ(read_all(n.get(), "ORDERS"), (std::vector<std::string>{"1^^^20240115", "2^^^", "3^^^"}));
}

TEST_F(XmapRead, PrefixedPathsMatchByNamespace) {
  // The first order is in urn:o and the second in no namespace. The mapping below calls the
  // namespace p where the data calls it o, so only the URI can make them match.
  const char data[] = R"xml(<o:orders xmlns:o="urn:o"><o:order id="1"><name>x</name></o:order>
      <order id="2"><name>y</name></order></o:orders>)xml";
  auto m = open_map(q7xmap(R"xml(<OPTIONS><NameSpace Prefix="p" URI="urn:o"/></OPTIONS>
      <TABLECLASSMAP MapName="ORDER" StartNode="/p:orders/p:order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/><ColumnMap Column="CUSTOMER" Node="name"/></TABLECLASSMAP>)xml"),
                    data);
  ASSERT_NE(m, nullptr) << messages();
  EXPECT_EQ(read_all(m.get(), ""), (std::vector<std::string>{"1^x"}));
  // Only local names count now, so both orders match.
  auto n = open_map(q7xmap(R"xml(<OPTIONS><IgnoreNameSpace/></OPTIONS>
      <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/><ColumnMap Column="CUSTOMER" Node="name"/></TABLECLASSMAP>)xml"),
                    data);
  ASSERT_NE(n, nullptr) << messages();
  EXPECT_EQ(read_all(n.get(), ""), (std::vector<std::string>{"1^x", "2^y"}));
}

TEST_F(XmapRead, OptionsSetDateCodeAndActions) {
  auto m = open_map(q7xmap(R"xml(<OPTIONS><DateFormat Format="xmlformat"/><ExistRecord Action="append"/></OPTIONS>
      <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
      <ColumnMap Column="@ID" Node="@id"/><ColumnMap Column="CUSTOMER" Node="customer" Action="Replace"/>
      <ColumnMap Column="ITEMS" Node="item,@sku"/><ColumnMap Column="DATE" Node="@date"/></TABLECLASSMAP>)xml"),
                    kOrders);
  ASSERT_NE(m, nullptr) << messages();
  EXPECT_EQ(read_all(m.get(), "ORDER").front(), "1^Ann^A]B^20240115");
  // The option's code replaces the dictionary's D4-. convert stores the code before it checks the
  // value, so even order 3's rejected date, the last one it is given, records it.
  EXPECT_EQ(FakeEngine::get().last_code, "D-YMD[4,2,2]");
  char *info = nullptr;
  // The table map without an Action takes the ExistRecord action (2):
  // the multivalued ITEMS append (1001), CUSTOMER replaces (1000).
  EXPECT_EQ(Q7_XMAPGetInfo(m.get(), &info), 2);
  EXPECT_EQ(readable(info), "ORDERS\\1]1\\1000]2\\1001");
}

TEST_F(XmapRead, AChildKeyReadsItsParentsValueBesideIt) {
  auto m = open_map(kMultivaluedKeyMap, R"xml(<orders><order id="1"><lines>
      <line no="10"><detail code="x"/><detail code="y"/></line><line no="20"><detail code="z"/></line>
      </lines></order></orders>)xml");
  ASSERT_NE(m, nullptr) << messages();
  EXPECT_EQ(read_all(m.get(), "ORDER"), (std::vector<std::string>{"1^^^^^^10]20"}));
  EXPECT_EQ(read_all(m.get(), "DETAIL"), (std::vector<std::string>{"x^^^10", "y^^^10", "z^^^20"}));
  char *info = nullptr;
  Q7_XMAPGetInfo(m.get(), &info);
  EXPECT_EQ(readable(info), "ORDERS\\1]6\\4^LINES\\2]3\\7\\1\\6");
}

} // namespace
} // namespace velmora::test
