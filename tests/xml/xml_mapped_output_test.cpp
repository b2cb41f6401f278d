// The columns of a TOXML report bound to the map and the element tree made
// from them: associations gathered and ordered, group names, duplicate
// attribute and element names refused, encode lists, text marks split into
// "_TM" children, and a DTD comment that stays a comment whatever the
// sentence holds. The statement's output columns are built by hand here;
// whole listings are in tests/e2e/toxml_records_session.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../../xml/query_xml_columns.h"
#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/message_numbers.h"
#include "velmora/query_block.h"
#include "velmora/query_xml.h"
#include "velmora/vdesc.h"

namespace {

using velmora::xml::column_state;
using velmora::xml::XmlColumn;

STR text(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}
std::string str(const STR &s) {
  return s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length) : std::string();
}

struct ArenaMark {
  int mark = U_mark_expbuf();
  ~ArenaMark() { U_release_expbuf(mark); }
};

// A statement over one file with the output columns given: name, value
// kind and association.
struct Statement {
  struct Column {
    const char *name;
    int kind;
    const char *assoc;
  };
  std::deque<outcol> cols;
  tableref table{};
  queryblock block{};
  Statement(const char *file, const std::vector<Column> &columns, uint32_t options = 0) {
    table.name = text(file);
    block.tables = &table;
    block.xml_flags = QB_XML | options;
    outcol *last = nullptr;
    for (const Column &c : columns) {
      cols.emplace_back();
      outcol &oc = cols.back();
      oc.name = text(c.name);
      oc.value_mark = c.kind;
      oc.association = text(c.assoc);
      if (last != nullptr)
        last->next = &oc;
      else
        block.outcols = &oc;
      last = &oc;
    }
    XMLMapReset(options);
  }
  std::string order() const {
    std::string s;
    for (const XmlColumn &c : column_state().cols)
      s += (s.empty() ? "" : " ") + c.name();
    return s;
  }
};

// The number of the warning fn gives (0 none), printed nowhere.
template <typename Fn> int warning_of(Fn fn) {
  const int saved = Warnmode;
  Warnmode = 0;
  ::testing::internal::CaptureStdout();
  const int before = velmora::last_message_number();
  fn();
  ::testing::internal::GetCapturedStdout();
  Warnmode = saved;
  const int after = velmora::last_message_number();
  return after != before || after != 0 ? after : 0;
}

void parse_map(const std::string &map) {
  ASSERT_EQ(XMLMapParseText(static_cast<int32_t>(map.size()), map.data()), 1) << map;
}

class MappedOutput : public ::testing::Test {
protected:
  void SetUp() override { Warnmode = 1; }
  void TearDown() override {
    XMLMapReset(0);
    parse_map("<r useunderscore='1'/>");
    XMLMapReset(0);
  }
  ArenaMark arena_;
};

// Columns of one association follow its first column; inside the run the
// multi-valued columns come before the sub-valued ones.
TEST_F(MappedOutput, AssociationsGatherAndOrder) {
  struct Case {
    std::vector<Statement::Column> columns;
    const char *order;
  };
  const std::vector<Case> cases = {
      {{{"A1", 'M', "A"}, {"x", 'S', ""}, {"A2", 'M', "A"}}, "A1 A2 x"},
      {{{"A1", 'M', "A"}, {"x", 'S', ""}, {"B1", 'M', "B"}, {"A2", 'M', "A"}, {"y", 'S', ""}, {"B2", 'M', "B"},
        {"A3", 'M', "A"}},
       "A1 A2 A3 x B1 B2 y"},
      {{{"m1", 'm', "A"}, {"M1", 'M', "A"}, {"m2", 'm', "A"}, {"M2", 'M', "A"}}, "M1 M2 m2 m1"},
      {{{"m1", 'm', "A"}, {"S1", 'S', ""}, {"M1", 'M', "A"}}, "M1 m1 S1"},
  };
  for (const Case &c : cases) {
    Statement st("F", c.columns);
    XMLGroupColumns(&st.block);
    ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
    EXPECT_EQ(st.order(), c.order);
  }
}

// Group names from the association or the field, with "_" or "-".
TEST_F(MappedOutput, GroupNames) {
  for (const char *underscore : {"1", "0"}) {
    Statement st("F", {{"A.1", 'M', "ADDR"}, {"A2", 'm', "ADDR"}, {"NOTE", 'M', ""}}, XMLOPT_ELEMENTS);
    parse_map(std::string("<r useunderscore='") + underscore + "'/>");
    XMLGroupColumns(&st.block);
    ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
    const std::string sep = underscore[0] == '1' ? "_" : "-";
    EXPECT_EQ(str(XMLAssocMVName(0)), "ADDR" + sep + "MV");
    EXPECT_EQ(str(XMLAssocMSName(0)), "ADDR" + sep + "MS");
    EXPECT_EQ(std::string(XMLMVGroupName(2)), "NOTE" + sep + "MV");
    // The tree: the record, its association group with the sub-group.
    XMLElemNode *record = XMLTreeRoot()->child;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(str(record->name), "F");
    XMLElemNode *group = record->child;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(str(group->name), "ADDR" + sep + "MV");
    EXPECT_EQ(str(group->child->name), "A.1");
    EXPECT_EQ(str(group->child->next->name), "ADDR" + sep + "MS");
    EXPECT_EQ(str(group->child->next->child->name), "A2");
    EXPECT_EQ(str(group->next->name), "NOTE" + sep + "MV");
  }
}

// Two attributes of one name on an element are refused with 100113; two
// elements of one name in a ref-form schema with 100112, and no schema is
// written.
TEST_F(MappedOutput, DuplicateNames) {
  {
    Statement st("F", {{"NAME", 'S', ""}, {"NAME", 'S', ""}});
    XMLGroupColumns(&st.block);
    int result = 0;
    EXPECT_EQ(warning_of([&] { result = XMLPrepareMappedOutput(&st.block); }), KQMSG_XML_DUPLICATE_ATTRIBUTE);
    EXPECT_EQ(result, -1);
  }
  {
    Statement st("F", {{"NAME", 'S', ""}, {"NAME", 'S', ""}}, XMLOPT_ELEMENTS | XMLOPT_WITHSCHEMA);
    XMLGroupColumns(&st.block);
    ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
    XMLCaptureStart();
    int result = 0;
    EXPECT_EQ(warning_of([&] { result = XMLWriteSchema(&st.block); }), KQMSG_XML_DUPLICATE_ELEMENT);
    STR doc{0, nullptr}, schema{0, nullptr};
    XMLCaptureStop(&doc, &schema);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(schema.length, 0);
    KQfree(doc.data);
    KQfree(schema.data);
  }
  // The check keeps its table sorted and takes distinct names.
  XMLCheckElementNames(nullptr);
  for (const char *n : {"b", "a", "c"})
    EXPECT_EQ(XMLAddSchemaName(1, n), 0);
  EXPECT_EQ(warning_of([] { EXPECT_EQ(XMLAddSchemaName(1, "a"), -1); }), KQMSG_XML_DUPLICATE_ELEMENT);
}

TEST_F(MappedOutput, EncodeLists) {
  using velmora::xml::parse_encode;
  EXPECT_EQ(parse_encode("0x26 0x3C"), (std::vector<int32_t>{0x26, 0x3C}));
  EXPECT_EQ(parse_encode("0x4"), (std::vector<int32_t>{0x04}));
  EXPECT_EQ(parse_encode("0X4f 0x"), (std::vector<int32_t>{0x4F}));
  EXPECT_TRUE(parse_encode("26").empty());
  EXPECT_EQ(parse_encode("0x26 26 0x3C"), (std::vector<int32_t>{0x26}));
}

// A value cut at text marks: a piece before each mark, and the rest after
// the last one when it is not empty.
TEST_F(MappedOutput, TextMarks) {
  struct Case {
    std::string value;
    std::vector<std::string> children;
  };
  const std::vector<Case> cases = {
      {"a\xFB"
       "b\xFB",
       {"a", "b"}},
      {"\xFB"
       "x",
       {"", "x"}},
      {"whole", {"whole"}},
      {"", {}},
  };
  XmlColumn column;
  for (const Case &c : cases) {
    XMLElemNode *e = XMLNewElemNode();
    e->name = text("NOTE");
    velmora::xml::XMLSplitTextMarks(column, c.value, e);
    std::vector<std::string> got;
    for (XMLElemNode *k = e->child; k != nullptr; k = k->next) {
      EXPECT_EQ(str(k->name), "NOTE_TM");
      got.push_back(str(k->value));
    }
    EXPECT_EQ(got, c.children);
    EXPECT_EQ(e->value.length, 0);
  }
}

// The DTD's comment block names the sentence without ending the comment.
TEST_F(MappedOutput, DtdCommentStaysAComment) {
  Statement st("F", {{"NAME", 'S', ""}}, XMLOPT_WITHDTD);
  XMLGroupColumns(&st.block);
  ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
  rel_var(&ATvar[AT_COMMAND]);
  str_store(text("LIST--F---"), &ATvar[AT_COMMAND], 0);
  rel_var(&ATvar[AT_SENTENCE]);
  str_store(text("LIST--F---"), &ATvar[AT_SENTENCE], 0);
  XMLCaptureStart();
  XMLWriteDTD(XMLTreeRoot(), 0);
  STR doc{0, nullptr}, schema{0, nullptr};
  XMLCaptureStop(&doc, &schema);
  const std::string dtd = str(schema);
  KQfree(doc.data);
  KQfree(schema.data);
  rel_var(&ATvar[AT_COMMAND]);
  rel_var(&ATvar[AT_SENTENCE]);
  const std::size_t open = dtd.find("<!--"), close = dtd.find("-->");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  const std::string body = dtd.substr(open + 4, close - open - 4);
  EXPECT_EQ(body.find("--"), std::string::npos) << body;
  EXPECT_NE(body.find("LIST- -F- - -"), std::string::npos) << body;
  EXPECT_NE(dtd.find("<!ELEMENT ROOT (F*)>\r\n<!ELEMENT F  EMPTY>\r\n<!ATTLIST F\r\n\tNAME CDATA #IMPLIED\r\n>\r\n"),
            std::string::npos)
      << dtd;
}

} // namespace

namespace {

// The DTD or schema a statement's tree gives (written to the capture).
std::string schema_of(bool dtd) {
  XMLCaptureStart();
  if (dtd)
    XMLWriteDTD(XMLTreeRoot(), 0);
  else
    XMLWriteXSD(XMLTreeRoot(), 0, XMLMatchElement());
  STR doc{0, nullptr}, schema{0, nullptr};
  XMLCaptureStop(&doc, &schema);
  std::string s = str(schema);
  KQfree(doc.data);
  KQfree(schema.data);
  std::string out;
  for (char ch : s)
    if (ch != '\r') out += ch;
  return out;
}

// A hidden association group declares nothing of its own: its members stand
// in its place in the record's content model, which then repeats, and in
// the ref form they sit in a nested repeating sequence.
TEST_F(MappedOutput, HiddenGroups) {
  Statement st("F", {{"A1", 'M', "ADDR"}, {"A2", 'M', "ADDR"}}, XMLOPT_ELEMENTS);
  parse_map("<m hidemv='1'/>");
  XMLGroupColumns(&st.block);
  ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
  const std::string dtd = schema_of(true);
  EXPECT_NE(dtd.find("\n<!ELEMENT ROOT (F*)>\n<!ELEMENT F ( A1* , A2* )*>\n<!ELEMENT A1  (#PCDATA) >\n"
                     "<!ELEMENT A2  (#PCDATA) >\n"),
            std::string::npos)
      << dtd;
  EXPECT_EQ(dtd.find("ADDR_MV"), std::string::npos) << dtd;
  XMLGroupColumns(&st.block);
  ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
  const std::string xsd = schema_of(false);
  EXPECT_NE(xsd.find("      <xsd:sequence>\n"
                     "        <xsd:sequence minOccurs=\"0\" maxOccurs='unbounded'>\n"
                     "        <xsd:element name=\"A1\" type=\"xsd:string\"/>\n"
                     "        <xsd:element name=\"A2\" type=\"xsd:string\"/>\n"
                     "        </xsd:sequence>\n"
                     "      </xsd:sequence>\n"),
            std::string::npos)
      << xsd;
}

// With matchelement off every leaf may be left out: each is declared with
// minOccurs="0" in every form.
TEST_F(MappedOutput, LeavesOptionalWithoutMatchElement) {
  for (const char *form : {"ref", "inline", "type"}) {
    Statement st("F", {{"NAME", 'S', ""}, {"CITY", 'S', ""}}, XMLOPT_ELEMENTS | XMLOPT_WITHSCHEMA);
    parse_map(std::string("<m matchelement='0' schema='") + form + "'/>");
    XMLGroupColumns(&st.block);
    ASSERT_EQ(XMLPrepareMappedOutput(&st.block), 0);
    const std::string xsd = schema_of(false);
    for (const char *leaf : {"NAME", "CITY"}) {
      const std::size_t at = xsd.find(std::string("<xsd:element name=\"") + leaf + "\"");
      ASSERT_NE(at, std::string::npos) << form << xsd;
      const std::string line = xsd.substr(at, xsd.find('\n', at) - at);
      EXPECT_NE(line.find("minOccurs=\"0\""), std::string::npos) << form << ": " << line;
      EXPECT_NE(line.find("type=\"xsd:string\"/>"), std::string::npos) << form << ": " << line;
    }
  }
}

} // namespace
