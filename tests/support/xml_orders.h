// A small XML document of three orders and the XMAP that reads it as the
// table ORDERS (columns @ID and CLERK), for the tests of XML maps.
#pragma once

namespace velmora::test {

constexpr char kOrdersXml[] = R"xml(<?xml version="1.0"?>
<orders><order id="O1"><clerk>ANN</clerk></order><order id="O2"><clerk>BO</clerk></order>
<order id="O3"><clerk>CY</clerk></order></orders>)xml";

constexpr char kOrdersMap[] = R"xml(<Q7XMAP>
  <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
    <ColumnMap Column="@ID" Node="@id"/>
    <ColumnMap Column="CLERK" Node="clerk"/>
  </TABLECLASSMAP>
</Q7XMAP>)xml";

} // namespace velmora::test
