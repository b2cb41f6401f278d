// The XMAP and XML data functions and XMLExecute, as programs call them in
// an account with an engine: records read through a mapping document to
// their end, map data in create mode built into documents that outlive the
// map, prepared documents with the map data tied to them, and a query run
// by XMLExecute with its document, its error hand-over and a mapping name
// that stays one word.
#include "attached_engine.h"
#include "ext_support.h"
#include "query_fixture.h"
#include "test_home.h"
#include "xml_orders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmora/dbwrite.h"
#include "velmora/message_numbers.h"
#include "velmora/xmlhandles.h"

using namespace velmora::test;

namespace {

const std::string kF = "\xFE";

STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

class XmlMaps : public ExtTest {
protected:
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }
  int code(uint16_t op, const std::vector<vdesc *> &args) {
    const Outcome o = call(op, args);
    EXPECT_EQ(o.fatal, 0) << "opcode " << op;
    return o.value;
  }
  std::string error_text() {
    Vars e(1);
    EXPECT_EQ(code(OP_XMLERROR, {e[0]}), 0);
    return e.text(0);
  }
  // Runs body in a child attached to an engine whose home has the message
  // catalogue, in the query account with the orders document and its
  // mapping beside the files.
  void in_account(const std::function<void(const QueryFixture &)> &body) {
    const int rc = run_in_child([&] {
      AttachedEngine eng;
      if (!eng.ok()) return 2;
      std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", eng.home().home() + "/SYS.MESSAGE",
                            std::filesystem::copy_options::recursive);
      std::filesystem::create_directories(eng.home().home() + "/bin");
      std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                      eng.home().home() + "/bin/create.file");
      const QueryFixture f = make_query_fixture(eng.home().root() + "/accounts");
      std::ofstream(f.path("orders.xml")) << kOrdersXml;
      std::ofstream(f.path("orders.map")) << kOrdersMap;
      body(f);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
};

TEST_F(XmlMaps, RecordsThroughAMappingThenTheEnd) {
  in_account([&](const QueryFixture &) {
    Vars v(8);
    v.set(0, kOrdersXml);
    v.set(1, 1);
    v.set(2, kOrdersMap);
    EXPECT_EQ(code(OP_XMAPOPEN, {v[0], v[1], v[2], v[1], v[3]}), 0) << error_text();
    ASSERT_EQ(v[3]->type, VD_XMLMAP);
    EXPECT_EQ(static_cast<XMAPHandle *>(v[3]->w0.obj)->document, nullptr) << "documents opened for the call";
    v.set(4, "");
    std::vector<std::string> records;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(code(OP_XMAPREADNEXT, {v[3], v[4], v[5]}), 0);
      records.push_back(v.text(5));
    }
    EXPECT_EQ(records, (std::vector<std::string>{"O1" + kF + kF + kF + "ANN", "O2" + kF + kF + kF + "BO",
                                                 "O3" + kF + kF + kF + "CY"}));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(code(OP_XMAPREADNEXT, {v[3], v[4], v[5]}), 100);
      EXPECT_EQ(v.text(5), "O3" + kF + kF + kF + "CY") << "the record output stays";
    }
    v.set(4, "NOSUCH");
    EXPECT_EQ(code(OP_XMAPREADNEXT, {v[3], v[4], v[5]}), -1);
    v.set(6, "O9");
    EXPECT_EQ(code(OP_XMAPAPPENDREC, {v[3], v[4], v[6]}), -1);
    EXPECT_EQ(error_text(), "Q7XMAP/Q7XML_extraction: Cannot write the record into the XMAP dataset opened for reading.\n");
    // Option types 1 to 3 only; 3.7 is 3.
    v.set(6, 1);
    vdesc type{};
    type.type = VD_DOUBLE;
    type.w0.dval = 3.7;
    EXPECT_EQ(code(OP_XMAPSETOPTION, {v[3], &type, v[6]}), 0);
    v.set(7, 4);
    EXPECT_EQ(code(OP_XMAPSETOPTION, {v[3], v[7], v[6]}), -1);
    EXPECT_EQ(error_text(), "Q7XMAP/Q7XML_extraction: Illegal option set.\n");
    // Two holders: closing one leaves the map data to the other.
    move(v[3], v[7]);
    EXPECT_EQ(code(OP_XMAPCLOSE, {v[3]}), 0);
    EXPECT_EQ(v[3]->type, VD_UNASSIGNED);
    v.set(4, "ORDERS");
    EXPECT_EQ(code(OP_XMAPREADNEXT, {v[7], v[4], v[5]}), 100);
  });
}

TEST_F(XmlMaps, CreatedDocumentsOutliveTheMap) {
  in_account([&](const QueryFixture &) {
    Vars v(10);
    v.set(0, kOrdersMap);
    v.set(1, 1);
    EXPECT_EQ(code(OP_XMAPCREATE, {v[0], v[1], v[2]}), 0) << error_text();
    v.set(3, "ORDERS");
    EXPECT_EQ(code(OP_XMAPREADNEXT, {v[2], v[3], v[4]}), -1);
    EXPECT_EQ(error_text(),
              "Q7XMAP/Q7XML_extraction: Cannot read the record from the XMAP dataset opened with XML_CREATE mode.\n");
    v.set(4, "O7" + kF + kF + kF + "ZED");
    EXPECT_EQ(code(OP_XMAPAPPENDREC, {v[2], v[3], v[4]}), 0) << error_text();
    v.set(4, "");
    EXPECT_EQ(code(OP_XMAPAPPENDREC, {v[2], v[3], v[4]}), 0) << "an empty record adds nothing";

    v.set(5, 2);
    EXPECT_EQ(code(OP_XMAPTOXMLDOC, {v[2], v[6], v[5]}), 0) << error_text();
    ASSERT_EQ(v[6]->type, VD_XMLDOC);
    EXPECT_EQ(code(OP_XMAPTOXMLDOC, {v[2], v[7], v[5]}), 0);
    v.set(5, 1);
    EXPECT_EQ(code(OP_XMAPTOXMLDOC, {v[2], v[8], v[5]}), 0);
    const std::string text = v.text(8);
    EXPECT_NE(text.find("<clerk>ZED</clerk>"), std::string::npos) << text;

    // The second document and the map data go; the first still reads.
    EXPECT_EQ(code(OP_XDOMCLOSE, {v[7]}), 0);
    EXPECT_EQ(code(OP_XMAPCLOSE, {v[2]}), 0);
    v.set(9, 1);
    EXPECT_EQ(code(OP_XDOMWRITE, {v[6], v[8], v[9]}), 0);
    EXPECT_EQ(v.text(8), text);
    v.set(3, "/orders/order/@id");
    v.set(4, "");
    EXPECT_EQ(code(OP_XDOMEVALUATE, {v[6], v[3], v[4], v[8]}), 0);
    EXPECT_EQ(v.text(8), "O7");

    // Map data tied to no document, held in a matrix: DIM does not move it.
    EXPECT_EQ(code(OP_XMAPCREATE, {v[0], v[1], v[2]}), 0);
    vdesc m{};
    ObjectAssembler a;
    auto mv = a.arg(), map = a.arg();
    a.op(OP_DIM, {ObjectAssembler::in(mv), ObjectAssembler::in(a.const_int(2)), ObjectAssembler::in(a.const_int(2))});
    a.op(OP_MOVE_MATRIX, {ObjectAssembler::in(map), ObjectAssembler::in(a.const_int(1)),
                          ObjectAssembler::in(a.const_int(2)), ObjectAssembler::in(mv)});
    a.op(OP_DIM, {ObjectAssembler::in(mv), ObjectAssembler::in(a.const_int(3)), ObjectAssembler::in(a.const_int(3))});
    a.op(OP_RETURN);
    EXPECT_EQ(run_program("DIMMAP", a, {&m, v[2]}), KQMSG_XML_HELD_IN_MATRIX);
    EXPECT_EQ(m.w0.rows, 2) << "the matrix was not moved";
    reset_machine();
    rel_var(&m);

    // Map data opened for reading builds no document.
    v.set(0, kOrdersXml);
    v.set(3, kOrdersMap);
    EXPECT_EQ(code(OP_XMAPOPEN, {v[0], v[1], v[3], v[1], v[2]}), 0);
    v.set(5, 2);
    v.set(7, "untouched");
    EXPECT_EQ(code(OP_XMAPTOXMLDOC, {v[2], v[7], v[5]}), -1);
    EXPECT_EQ(v.text(7), "untouched");
  });
}

TEST_F(XmlMaps, PreparedDocumentsAndTheirMapData) {
  in_account([&](const QueryFixture &) {
    Vars v(8);
    v.set(0, "orders.xml");
    EXPECT_EQ(code(OP_PREPAREXML, {v[0], v[1]}), 0) << error_text();
    ASSERT_EQ(v[1]->type, VD_XMLDOC);
    move(v[1], v[2]);
    v.set(3, "orders.map");
    EXPECT_EQ(code(OP_OPENXMLDATA, {v[1], v[3], v[4]}), 0) << error_text();
    ASSERT_EQ(v[4]->type, VD_XMLMAP);
    EXPECT_EQ(static_cast<XMAPHandle *>(v[4]->w0.obj)->document, v[1]->w0.obj) << "tied to the prepared document";
    for (const char *clerk : {"ANN", "BO", "CY"}) {
      EXPECT_EQ(code(OP_READXMLDATA, {v[4], v[5]}), 0);
      EXPECT_NE(v.text(5).find(clerk), std::string::npos) << v.text(5);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(code(OP_READXMLDATA, {v[4], v[5]}), 100);
      EXPECT_NE(v.text(5).find("CY"), std::string::npos);
    }
    // One copy released leaves the document; the last takes the map data.
    EXPECT_EQ(code(OP_RELEASEXML, {v[1]}), 0);
    EXPECT_EQ(v[1]->type, VD_UNASSIGNED);
    EXPECT_EQ(v[4]->type, VD_XMLMAP);
    EXPECT_EQ(code(OP_RELEASEXML, {v[2]}), 0);
    EXPECT_EQ(v[4]->type, VD_UNASSIGNED);
    EXPECT_EQ(code(OP_CLOSEXMLDATA, {v[4]}), -2);

    // The map data stored into the document's own variable: the records
    // were read when it was made, and the variable holds the map data.
    EXPECT_EQ(code(OP_PREPAREXML, {v[0], v[1]}), 0);
    EXPECT_EQ(code(OP_OPENXMLDATA, {v[1], v[3], v[1]}), 0);
    ASSERT_EQ(v[1]->type, VD_XMLMAP);
    EXPECT_EQ(code(OP_READXMLDATA, {v[1], v[5]}), 0);
    EXPECT_NE(v.text(5).find("ANN"), std::string::npos);
    EXPECT_EQ(code(OP_CLOSEXMLDATA, {v[1]}), 0);
    EXPECT_EQ(v[1]->type, VD_UNASSIGNED);

    // A missing document or mapping: -1 with the reason, the output as it was.
    v.set(0, "missing.xml");
    v.set(6, "untouched");
    EXPECT_EQ(code(OP_PREPAREXML, {v[0], v[6]}), -1);
    EXPECT_EQ(v.text(6), "untouched");
    EXPECT_NE(error_text(), "");
    v.set(0, "orders.xml");
    EXPECT_EQ(code(OP_PREPAREXML, {v[0], v[1]}), 0);
    v.set(3, "missing.map");
    EXPECT_EQ(code(OP_OPENXMLDATA, {v[1], v[3], v[6]}), -1);
    EXPECT_EQ(v.text(6), "untouched");
    v.set(7, "");
    EXPECT_EQ(code(OP_XMLGETERROR, {v[7], v[6]}), 0);
    EXPECT_NE(v.text(7), "i0");
    EXPECT_NE(v.text(6), "untouched");
  });
}

TEST_F(XmlMaps, XmlExecuteRunsAQuery) {
  in_account([&](const QueryFixture &) {
    // LIST as the command processor dispatches it, and the TOXML keywords.
    const std::vector<std::pair<std::string, std::string>> voc = {
        {"LIST", "V" + kF + "LIST" + kF + "Q"},   {"TOXML", "K" + kF + "701"},      {"ELEMENTS", "K" + kF + "702"},
        {"WITHDTD", "K" + kF + "703"},            {"WITHSCHEMA", "K" + kF + "704"}, {"XMLMAPPING", "K" + kF + "706"},
        {"SCHEMAONLY", "K" + kF + "708"},
    };
    for (const auto &[id, record] : voc) {
      int status = 0;
      ASSERT_EQ(DBwrite(&VOC, counted(id), counted(record), 0, &status), 0) << id;
    }
    Vars v(6);
    v.set(0, "LIST CUST NAME");
    v.set(1, "");
    v.set(2, "old");
    v.set(3, "old");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), 0) << error_text();
    // The document with its declaration, lines ending in CR LF, and its
    // records; the schema in the fourth argument.
    std::string doc = v.text(2);
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT\r\n", 0), 0u) << doc;
    EXPECT_NE(doc.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\r\n<CUST _ID = \"C1\" NAME = \"ANN\"/>"), std::string::npos) << doc;
    EXPECT_EQ(doc.substr(doc.size() - 9), "</ROOT>\r\n") << doc;
    EXPECT_EQ(v[3]->type, VD_STRING);
    std::string schema = v.text(3);
    EXPECT_EQ(schema.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xsd:schema ", 0), 0u) << schema;
    EXPECT_NE(schema.find("<xsd:attribute name=\"NAME\" type=\"xsd:string\"/>"), std::string::npos) << schema;
    EXPECT_EQ(schema.substr(schema.size() - 15), "</xsd:schema>\r\n") << schema;

    // WITHDTD: no declaration, the newline before the root tag.
    v.set(1, "withdtd");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), 0);
    doc = v.text(2);
    EXPECT_EQ(doc.rfind("\r\n<ROOT>\r\n", 0), 0u) << doc;
    schema = v.text(3);
    EXPECT_EQ(schema.rfind("<!-- DTD for account:", 0), 0u) << schema;
    EXPECT_NE(schema.find("\r\n<!ELEMENT ROOT (CUST*)>\r\n"), std::string::npos) << schema;
    // SCHEMAONLY: no document at all.
    v.set(1, "schemaonly");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), 0);
    EXPECT_EQ(v.text(2), "");
    EXPECT_NE(v.text(3).find("<xsd:element name=\"ROOT\">"), std::string::npos) << v.text(3);

    // A failing query: its negative code, its messages in the store.
    v.set(0, "LIST NOSUCHFILE");
    v.set(1, "");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), -1);
    std::string messages = error_text();
    EXPECT_EQ(messages.rfind("syntax error: ", 0), 0u) << messages;
    EXPECT_NE(messages.find("NOSUCHFILE"), std::string::npos) << messages;
    Vars e(2);
    EXPECT_EQ(code(OP_XMLGETERROR, {e[0], e[1]}), 0);
    EXPECT_EQ(e.text(0), "i4002");
    EXPECT_EQ(e.text(1), messages);

    // A mapping name with an apostrophe stays one word: the map is looked
    // for under that whole name.
    v.set(0, "LIST CUST NAME");
    v.set(1, "elements" + kF + "xmlmapping=o'k");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), -1);
    messages = error_text();
    EXPECT_NE(messages.find("The XML map \"o'k\" is missing"), std::string::npos) << messages;
    // A mapping value that is no record name runs nothing.
    v.set(1, "xmlmapping=a\"b'c\\d");
    v.set(2, "untouched");
    EXPECT_EQ(code(OP_XMLEXECUTE, {v[0], v[1], v[2], v[3]}), -1);
    EXPECT_EQ(v.text(2), "untouched");
    EXPECT_EQ(error_text(), "The xmlmapping value \"a\"b'c\\d\" of XMLExecute is not a record name\n");
  });
}

} // namespace
