// Node routines: navigation, placing, removing, names, values, attributes
// and user data, and the errors each records.
#include "xmldom_fixture.h"

namespace velmora::test {
namespace {

using Nodes = XmlDomTest;

// Returns a string of its own, so a later text asked of the same handle cannot change it.
std::string name_of(XDOMObject *h) { return text_or_null(Q7_XDOMGetNodeName(h)); }

// The arguments are the start node, a direction, an index and a node type. The directions seen
// here are 0 next sibling, 1 previous sibling, 2 parent, 3 child, 4 and 5 the next and previous
// sibling of the same name. Type 0 accepts any node. For children the index counts from 1 among
// nodes of the wanted type, 0 also gives the first and -1 the last: in the first p, index 2 with
// type 1 is b, although a is the second child overall.
TEST_F(Nodes, LocateNodeMovesAndReportsBadIndexes) {
  Handle doc = open_text("<r><p>t1<a/>t2<b x='1' y='2'/></p><q/><p/></r>");
  ASSERT_TRUE(doc);
  Handle r(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle p(Q7_XDOMLocateNode(r.get(), 3, 1, 0));
  ASSERT_EQ(name_of(p.get()), "p");

  struct Case {
    XDOMObject *from;
    int direction, index, type;
    const char *reached; // null: nothing reached
  };
  Handle second_p(Q7_XDOMLocateNode(r.get(), 3, -1, 0));
  const Case cases[] = {
      {p.get(), 3, 2, 1, "b"},       // the second element child among text, element, text, element
      {p.get(), 3, 0, 3, "#text"},   // the first text child
      {p.get(), 3, -1, 0, "b"},      // the last child
      {p.get(), 0, 0, 0, "q"},       // the next sibling
      {p.get(), 4, 0, 0, "p"},       // the next sibling of the same name
      {second_p.get(), 5, 0, 0, "p"},
      {second_p.get(), 1, 0, 1, "q"},
      {p.get(), 2, 0, 0, "r"},
      {doc.get(), 2, 0, 0, nullptr}, // a document has no parent
  };
  for (const Case &c : cases) {
    U_XMLResetErrMsg();
    Handle got(Q7_XDOMLocateNode(c.from, c.direction, c.index, c.type));
    if (c.reached) {
      ASSERT_TRUE(got) << c.direction << "," << c.index << "," << c.type << ": " << messages();
      EXPECT_EQ(name_of(got.get()), c.reached);
      EXPECT_EQ(U_XMLGetDOMStatus(), 0);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(U_XMLGetDOMStatus(), 12);
    }
  }

  // Attributes: the second, and the owner element back from it.
  Handle b(Q7_XDOMLocateNode(p.get(), 3, -1, 1));
  // Type 2 makes the child direction walk the attributes. Going to the parent from an attribute
  // gives its element.
  Handle y(Q7_XDOMLocateNode(b.get(), 3, 2, 2));
  ASSERT_TRUE(y);
  EXPECT_EQ(name_of(y.get()), "y");
  Handle owner(Q7_XDOMLocateNode(y.get(), 2, 0, 0));
  EXPECT_EQ(name_of(owner.get()), "b");

  // An element of three children asked for its fifth: 13, then 12.
  Handle three = open_text("<r><a/><b/><c/></r>");
  Handle root(Q7_XDOMLocateNode(three.get(), 3, 0, 0));
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMLocateNode(root.get(), 3, 5, 0), nullptr);
  // The specific cause is recorded first and the general "no such node" after it, so the status
  // left behind is 12 whatever the cause was.
  EXPECT_EQ(messages(), "Invalid child index '5' was passed in.\nNo such node was found.\n");
  EXPECT_EQ(U_XMLGetDOMStatus(), 12);
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMLocateNode(root.get(), 7, 0, 0), nullptr);
  EXPECT_EQ(messages(), "Invalid node direction code '7' was passed in.\nNo such node was found.\n");
}

TEST_F(Nodes, PlacingNodes) {
  Handle doc = open_text("<r><a/></r>");
  Handle r(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle a(Q7_XDOMLocateNode(r.get(), 3, 0, 0));
  Handle b(Q7_XDOMCreateNode(doc.get(), "b", "", 1));
  Handle c(Q7_XDOMCreateNode(doc.get(), "c", "", 1));
  Handle attr(Q7_XDOMCreateNode(doc.get(), "k", "v", 2));
  // Append and Insert place a sibling after or before the first node; they do not add a child.
  // Starting from a, the calls give a b, then c a b, and the replacement below turns that into c a
  // d.
  EXPECT_EQ(Q7_XDOMAppend(a.get(), b.get()), 0);
  EXPECT_EQ(Q7_XDOMInsert(a.get(), c.get()), 0);
  // An attribute goes into the element itself and not beside it, hence k="v" on a in the output.
  EXPECT_EQ(Q7_XDOMAppend(a.get(), attr.get()), 0);
  Handle d(Q7_XDOMCreateNode(doc.get(), "d", "", 1));
  EXPECT_EQ(Q7_XDOMReplace(b.get(), d.get()), 0);
  XMLConfig flat = default_options();
  // Without indentation and declaration the whole document can be compared as one short string.
  flat.out_format_pretty_print = 0;
  flat.out_xml_declaration = 0;
  EXPECT_EQ(text_or_null(Q7_XDOMWrite(doc.get(), &flat, nullptr)), "<r><c/><a k=\"v\"/><d/></r>");

  // An element after the root element: the DOM refuses it.
  U_XMLResetErrMsg();
  Handle e(Q7_XDOMCreateNode(doc.get(), "e", "", 1));
  // The new node would be a second element at document level. The result is the recorded code,
  // 1000 plus DOM code 3.
  EXPECT_EQ(Q7_XDOMAppend(r.get(), e.get()), 1003);
  EXPECT_EQ(U_XMLGetErrCode(), 1003);
  EXPECT_EQ(messages(), "A DOM exception occured in function XDOMAppend, DOM Exception code: 3 (Any node is "
                        "inserted somewhere it doesn't belong)\n");
  // No parent, not an element, types that differ.
  U_XMLResetErrMsg();
  // The refused append left e without a parent, so there is nothing to insert beside: 19.
  EXPECT_EQ(Q7_XDOMInsert(e.get(), c.get()), 19);
  Handle t(Q7_XDOMCreateNode(doc.get(), "", "x", 3));
  Handle attr2(Q7_XDOMCreateNode(doc.get(), "k2", "v", 2));
  // An attribute offered to a text node is turned down with 18, while an element offered to it
  // three lines below ends as a DOM exception, 1003. Callers have to expect both kinds of result.
  EXPECT_EQ(Q7_XDOMAddChild(t.get(), attr2.get()), 18);
  EXPECT_EQ(Q7_XDOMReplace(attr2.get(), c.get()), 25);
  EXPECT_EQ(Q7_XDOMAddChild(t.get(), e.get()), 1003);
}

TEST_F(Nodes, RemoveAndAttributes) {
  Handle doc = open_text("<r xmlns:n='urn:n'><a id='1' n:k='2'/><b/></r>");
  Handle r(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle a(Q7_XDOMLocateNode(r.get(), 3, 0, 0));

  Handle id(Q7_XDOMGetAttribute(a.get(), "id"));
  ASSERT_TRUE(id);
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(id.get())), "1");
  // A namespaced attribute is asked for by local name, a colon and the namespace URI, not by its
  // prefix: "k:urn:n" finds n:k, and the URI may hold colons itself.
  Handle k(Q7_XDOMGetAttribute(a.get(), "k:urn:n"));
  ASSERT_TRUE(k);
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(k.get())), "2");

  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMGetAttribute(a.get(), ""), nullptr);
  EXPECT_EQ(messages(), "The attribute name was invalid.\nThe attribute by name '' didn't exist.\n");
  EXPECT_EQ(U_XMLGetDOMStatus(), 27);
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMGetAttribute(doc.get(), "id"), nullptr);
  EXPECT_EQ(messages(),
            "The type of parent node was wrong. Element node was expected.\nThe attribute by name 'id' didn't exist.\n");

  // With a name, Remove takes that attribute off the element and returns it, its value still
  // readable. With an empty name, as for b below, it takes out the node itself.
  Handle removed(Q7_XDOMRemove(a.get(), "id"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(removed.get())), "1");
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMGetAttribute(a.get(), "id"), nullptr);
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMRemove(a.get(), "id"), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 27);

  Handle b(Q7_XDOMLocateNode(a.get(), 0, 0, 0));
  Handle detached(Q7_XDOMRemove(b.get(), ""));
  ASSERT_TRUE(detached);
  EXPECT_EQ(name_of(detached.get()), "b");
  // With b gone, a has no next sibling left.
  EXPECT_EQ(Q7_XDOMLocateNode(a.get(), 0, 0, 0), nullptr);
  U_XMLResetErrMsg();
  // A node already taken out has no parent to be removed from, hence 19.
  EXPECT_EQ(Q7_XDOMRemove(detached.get(), ""), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 19);
}

TEST_F(Nodes, NamesValuesTypesAndUserData) {
  Handle doc = open_text("<r>v</r>");
  Handle r(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  Handle v(Q7_XDOMLocateNode(r.get(), 3, 0, 0));
  EXPECT_EQ(Q7_XDOMGetNodeType(doc.get()), 9);
  EXPECT_EQ(Q7_XDOMGetNodeType(r.get()), 1);
  EXPECT_EQ(Q7_XDOMGetNodeType(v.get()), 3);
  EXPECT_EQ(Q7_XDOMIsDoc(r.get()), 0);

  // A second text asked of a handle replaces the first in its slot.
  const char *first = Q7_XDOMGetNodeValue(v.get());
  // The text has to be used before the next one is requested through this handle; afterwards the
  // pointer must not be relied on.
  EXPECT_EQ(text_or_null(first), "v");
  EXPECT_EQ(Q7_XDOMSetNodeValue(v.get(), "w"), 0);
  EXPECT_EQ(text_or_null(Q7_XDOMGetNodeValue(v.get())), "w");

  U_XMLResetErrMsg();
  // An element has no value of its own, its text being in a child node, so the call gives null and
  // status 28.
  EXPECT_EQ(Q7_XDOMGetNodeValue(r.get()), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 28);

  // A fragment's name is "#document-fragment"; an empty comment has no value.
  Handle frag(Q7_XDOMCreateNode(doc.get(), "", "", 11));
  EXPECT_EQ(name_of(frag.get()), "#document-fragment");

  // Static, so that the data outlives every handle that may hand out its address.
  static const char data[] = "payload";
  EXPECT_EQ(Q7_XDOMSetUserData(r.get(), data), 0);
  Handle again(Q7_XDOMLocateNode(doc.get(), 3, 0, 0));
  // The data was set through another handle to the same element, so it belongs to the node and not
  // to the handle.
  EXPECT_EQ(text_or_null(Q7_XDOMGetUserData(again.get())), "payload");
  U_XMLResetErrMsg();
  EXPECT_EQ(Q7_XDOMGetUserData(v.get()), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 28);

  Handle owner(Q7_XDOMGetOwnerDocument(v.get()));
  ASSERT_TRUE(owner);
  EXPECT_EQ(Q7_XDOMGetNodeType(owner.get()), 9);
  // The node type is 9, yet this handle does not count as a document, unlike the cloned one in the
  // next test. The type alone therefore does not answer what IsDoc answers.
  EXPECT_EQ(Q7_XDOMIsDoc(owner.get()), 0);
}

TEST_F(Nodes, CreateCloneAndImport) {
  XMLConfig options = default_options();
  Handle doc(Q7_XDOMCreateRoot(&options));
  U_XMLResetErrMsg();
  // Type 13 gives null without recording an error, so null alone does not mean failure here; type
  // 14 is reported as invalid.
  EXPECT_EQ(Q7_XDOMCreateNode(doc.get(), "utf-8", "yes", 13), nullptr);
  EXPECT_EQ(U_XMLGetDOMStatus(), 0);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(Q7_XDOMCreateNode(doc.get(), "x", "", 14), nullptr);
  EXPECT_EQ(messages(), "Invalid node type '14' was passed in.\n");

  // The name is read as prefix, local name and namespace URI. The child below gives only its
  // prefix and is created from root, where that prefix is known, so the output declares urn:p just
  // once.
  Handle root(Q7_XDOMCreateNode(doc.get(), "p:root:urn:p", "", 1));
  ASSERT_EQ(Q7_XDOMAddChild(doc.get(), root.get()), 0);
  Handle child(Q7_XDOMCreateNode(root.get(), "p:child", "", 1));
  ASSERT_EQ(Q7_XDOMAddChild(root.get(), child.get()), 0);
  Handle pi(Q7_XDOMCreateNode(doc.get(), "app", "go", 7));
  ASSERT_EQ(Q7_XDOMInsert(root.get(), pi.get()), 0);
  XMLConfig flat = default_options();
  flat.out_format_pretty_print = 0;
  EXPECT_EQ(text_or_null(Q7_XDOMWrite(doc.get(), &flat, nullptr)),
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?><?app go?>"
            "<p:root xmlns:p=\"urn:p\"><p:child/></p:root>");

  Handle copy(Q7_XDOMClone(doc.get(), 1));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Q7_XDOMIsDoc(copy.get()), 1);
  Handle shallow(Q7_XDOMClone(root.get(), 0));
  EXPECT_EQ(Q7_XDOMIsDoc(shallow.get()), 0);
  // A second argument of 0 copies the element without its children; 1, as used for the document,
  // copies the whole subtree.
  EXPECT_EQ(Q7_XDOMLocateNode(shallow.get(), 3, 0, 0), nullptr);

  Handle other = open_text("<o/>");
  // Importing makes a copy that belongs to the other document but has no place in it yet; AddChild
  // puts it under o. The 1 brings p:child along.
  Handle imported(Q7_XDOMImportNode(other.get(), root.get(), 1));
  ASSERT_TRUE(imported);
  Handle o(Q7_XDOMLocateNode(other.get(), 3, 0, 0));
  ASSERT_EQ(Q7_XDOMAddChild(o.get(), imported.get()), 0);
  flat.out_xml_declaration = 0;
  EXPECT_EQ(text_or_null(Q7_XDOMWrite(other.get(), &flat, nullptr)),
            "<o><p:root xmlns:p=\"urn:p\"><p:child/></p:root></o>");
}

} // namespace
} // namespace velmora::test
