// XML handles held by BASIC values: a document held by two variables
// survives one release; the last release takes its nodes and maps with it
// and leaves their variables unassigned; the DIM check sees every holder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "velmora/basic.h"
#include "velmora/vdesc.h"
#include "velmora/xmlhandles.h"

namespace {

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

class XmlHolders : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }

  // A new document from text, held by v and on the document list.
  static XDOMHandle *hold_document(vdesc *v) {
    const std::string xml = "<a><b/></a>";
    STR s = text(xml);
    XDOMHandle *doc = nullptr;
    if (U_xdom_open(&s, 1, &doc) != 0) return nullptr;
    v->type = VD_XMLDOC;
    v->w0.obj = doc;
    U_xml_add_holder(doc, v);
    U_xdom_list_add(doc);
    return doc;
  }
};

TEST_F(XmlHolders, LastReleaseTakesNodesAndMaps) {
  vdesc a{}, b{}, node_var{}, map_var{};
  XDOMHandle *doc = hold_document(&a);
  ASSERT_NE(doc, nullptr);
  var_copy(&a, &b); // one more holder
  EXPECT_EQ(b.type, VD_XMLDOC);
  EXPECT_EQ(doc->holder_count, 2);

  // A node of the document (its own handle over the same library object
  // would be closed twice, so it carries none), and a map over it.
  auto *node = static_cast<XDOMHandle *>(KQcalloc(1, sizeof(XDOMHandle)));
  node_var.type = VD_XMLDOC;
  node_var.w0.obj = node;
  U_xml_add_holder(node, &node_var);
  U_xdom_attach_node(doc, node);
  EXPECT_EQ(node->owner, doc);
  auto *map = static_cast<XMAPHandle *>(KQcalloc(1, sizeof(XMAPHandle)));
  map_var.type = VD_XMLMAP;
  map_var.w0.obj = map;
  U_xml_add_holder(map, &map_var);
  map->document = doc;
  U_xdom_add_xmap(doc, map);

  EXPECT_EQ(U_xml_held_in_range(&a, &a), 1);
  EXPECT_EQ(U_xml_held_in_range(&map_var, &map_var), 1);
  vdesc elsewhere{};
  EXPECT_EQ(U_xml_held_in_range(&elsewhere, &elsewhere), 0);

  EXPECT_EQ(U_xdom_release(doc, &a), 0);
  EXPECT_EQ(a.type, VD_UNASSIGNED);
  EXPECT_EQ(b.type, VD_XMLDOC); // still held by b
  EXPECT_EQ(node_var.type, VD_XMLDOC);
  EXPECT_EQ(doc->holder_count, 1);
  EXPECT_EQ(U_xml_drop_holder(doc, &elsewhere), -1);

  EXPECT_EQ(U_xdom_release(doc, &b), 0);
  EXPECT_EQ(b.type, VD_UNASSIGNED);
  EXPECT_EQ(node_var.type, VD_UNASSIGNED);
  EXPECT_EQ(map_var.type, VD_UNASSIGNED);
  EXPECT_EQ(U_xml_held_in_range(&a, &map_var + 1), 0);
}

// Map data tied to no document is seen by the DIM check too.
TEST_F(XmlHolders, UnlinkedMapSeenByDimCheck) {
  vdesc cells[3]{};
  auto *map = static_cast<XMAPHandle *>(KQcalloc(1, sizeof(XMAPHandle)));
  cells[1].type = VD_XMLMAP;
  cells[1].w0.obj = map;
  U_xml_add_holder(map, &cells[1]);
  EXPECT_EQ(U_xml_held_in_range(&cells[0], &cells[2]), 1);
  vdesc copy{};
  var_copy(&cells[1], &copy);
  EXPECT_EQ(map->holder_count, 2);
  EXPECT_EQ(U_xmap_release(map, &cells[1]), 0);
  EXPECT_EQ(cells[1].type, VD_UNASSIGNED);
  EXPECT_EQ(U_xml_held_in_range(&cells[0], &cells[2]), 0);
  EXPECT_EQ(U_xmap_release(map, &copy), 0);
  EXPECT_EQ(copy.type, VD_UNASSIGNED);
}

} // namespace
