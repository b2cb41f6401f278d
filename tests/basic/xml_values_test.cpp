// BASIC values that hold XML documents and nodes, driven by assembled
// programs: copies are holders of one document, the last release takes the
// document's nodes with it, and DIM refuses to move a matrix that holds one.
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "velmora/message_numbers.h"
#include "velmora/xmlhandles.h"

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

class XmlValues : public MachineTest {
protected:
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }

  // v holds a new document parsed from its text, as XDOMOpen leaves it.
  static XDOMHandle *hold_document(vdesc *v, const std::string &xml) {
    const STR s{static_cast<int32_t>(xml.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(xml.data()))};
    XDOMHandle *doc = nullptr;
    if (U_xdom_open(&s, 1, &doc) != 0) return nullptr;
    *v = vdesc{};
    v->type = VD_XMLDOC;
    v->w0.obj = doc;
    v->imark = 1;
    U_xml_add_holder(doc, v);
    U_xdom_list_add(doc);
    return doc;
  }
  // v holds a node of doc (another document object standing for it).
  static XDOMHandle *hold_node(vdesc *v, XDOMHandle *doc) {
    const std::string xml = "<n/>";
    const STR s{static_cast<int32_t>(xml.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(xml.data()))};
    XDOMHandle *node = nullptr;
    if (U_xdom_open(&s, 1, &node) != 0) return nullptr;
    *v = vdesc{};
    v->type = VD_XMLDOC;
    v->w0.obj = node;
    v->imark = 1;
    U_xml_add_holder(node, v);
    U_xdom_attach_node(doc, node);
    return node;
  }
};

TEST_F(XmlValues, CopiesHoldOneDocumentUntilTheLastGoes) {
  vdesc first{}, copy{}, node{};
  XDOMHandle *doc = hold_document(&first, "<a><b/></a>");
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(hold_node(&node, doc), nullptr);

  // COPY = FIRST; FIRST = 0
  A a;
  auto f = a.arg(), c = a.arg();
  a.op(OP_MOVE, {A::in(f), A::in(c)});
  a.op(OP_MOVE, {A::in(a.const_int(0)), A::in(f)});
  a.op(OP_RETURN);
  ASSERT_EQ(run_program("COPY", a, {&first, &copy}), 0);
  EXPECT_EQ(first.type, VD_INTEGER);
  ASSERT_EQ(copy.type, VD_XMLDOC);
  EXPECT_EQ(copy.w0.obj, doc);
  EXPECT_EQ(doc->holder_count, 1);
  EXPECT_NE(doc->object, nullptr) << "the copy keeps the document open";
  EXPECT_EQ(node.type, VD_XMLDOC);

  // COPY = "" releases the last holder: the node variable is unassigned.
  A b;
  auto c2 = b.arg();
  b.op(OP_MOVE, {A::in(b.const_string("")), A::in(c2)});
  b.op(OP_RETURN);
  ASSERT_EQ(run_program("LAST", b, {&copy}), 0);
  EXPECT_EQ(copy.type, VD_STRING);
  EXPECT_EQ(node.type, VD_UNASSIGNED);
  EXPECT_EQ(U_xml_held_in_range(&first, &node + 1), 0);
  rel_var(&first);
}

TEST_F(XmlValues, DimRefusesToMoveAMatrixHoldingADocument) {
  vdesc doc_var{}, m{};
  XDOMHandle *doc = hold_document(&doc_var, "<a/>");
  ASSERT_NE(doc, nullptr);
  // DIM M(2,2); M(1,2) = DOC; DIM M(3,3)
  A a;
  auto mv = a.arg(), dv = a.arg();
  a.op(OP_DIM, {A::in(mv), A::in(a.const_int(2)), A::in(a.const_int(2))});
  a.op(OP_MOVE_MATRIX, {A::in(dv), A::in(a.const_int(1)), A::in(a.const_int(2)), A::in(mv)});
  a.op(OP_DIM, {A::in(mv), A::in(a.const_int(3)), A::in(a.const_int(3))});
  a.op(OP_RETURN);
  EXPECT_EQ(run_program("DIMXML", a, {&m, &doc_var}), KQMSG_XML_HELD_IN_MATRIX);
  ASSERT_EQ(m.type, VD_MATRIX);
  EXPECT_EQ(m.w0.rows, 2) << "the matrix was not moved";
  EXPECT_EQ(m.w2.elems[2].type, VD_XMLDOC);
  EXPECT_EQ(doc->holder_count, 2);
  reset_machine();

  // Without an XML value the same DIM goes ahead.
  vdesc plain{};
  A b;
  auto pv = b.arg();
  b.op(OP_DIM, {A::in(pv), A::in(b.const_int(2)), A::in(b.const_int(2))});
  b.op(OP_MOVE_MATRIX, {A::in(b.const_string("x")), A::in(b.const_int(1)), A::in(b.const_int(2)), A::in(pv)});
  b.op(OP_DIM, {A::in(pv), A::in(b.const_int(3)), A::in(b.const_int(3))});
  b.op(OP_RETURN);
  EXPECT_EQ(run_program("DIMPLAIN", b, {&plain}), 0);
  EXPECT_EQ(plain.w0.rows, 3);
  rel_var(&plain);
  rel_var(&m);
  rel_var(&doc_var);
}

} // namespace
