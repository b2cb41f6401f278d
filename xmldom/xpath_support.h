// The XSLT library's view of a document object's document, shared by the
// XPath routines and the transformation.
#pragma once

#include "xmldom_internal.h"

#include <xalanc/Include/PlatformDefinitions.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>

#include <unordered_map>
#include <vector>

namespace XALAN_CPP_NAMESPACE {
class XercesDOMSupport;
class XercesParserLiaison;
class XercesDocumentWrapper;
class XalanElement;
class XalanNode;
class XalanSourceTreeDocument;
class XalanSourceTreeParserLiaison;
} // namespace XALAN_CPP_NAMESPACE

namespace velmora::xmldom {

// A copy of the document in the XSLT library's own tree, made in one walk:
// every node numbered in document order (so that sorting a node set in
// document order compares numbers), names and attribute values pooled in
// tables sized to the document, text read without a lookup. It is a
// snapshot: a change to the document makes it stale.
struct WholeTree {
  WholeTree();
  WholeTree(const WholeTree &) = delete;
  WholeTree &operator=(const WholeTree &) = delete;
  ~WholeTree();

  std::unique_ptr<xalanc::XalanSourceTreeDocument> document;
  // Each tree node with the document's node it copies, by the tree node's
  // index less first_index (null pairs where the tree numbered a node the
  // document has not).
  std::vector<std::pair<xalanc::XalanNode *, const xc::DOMNode *>> nodes;
  std::size_t first_index = 0;
  // The tree node of each document node, made on first need.
  std::unordered_map<const xc::DOMNode *, xalanc::XalanNode *> tree_by_dom;
};

// The tree of document, built from it.
std::unique_ptr<WholeTree> build_whole_tree(const xc::DOMDocument &document);
// The document's node of node (a node of tree), or null (a node the tree
// made of its own, such as a namespace node).
const xc::DOMNode *dom_node_of(const WholeTree &tree, const xalanc::XalanNode *node);
// The tree's node of node, or null when node is not in the document.
xalanc::XalanNode *tree_node_of(WholeTree &tree, const xc::DOMNode *node);

// The XSLT library's support for reading the whole tree.
class TreeSupport final : public xalanc::XalanSourceTreeDOMSupport {
public:
  const xalanc::XalanDOMString &getUnparsedEntityURI(const xalanc::XalanDOMString &name,
                                                     const xalanc::XalanDocument &document) const override;
};

// What the XSLT library sees of one document: the whole tree, built again
// at the next use after a change, and a view wrapping the document's nodes
// one at a time as they are reached, following the document as it changes,
// for the nodes outside the tree (a context not yet placed, the namespace
// map's element).
struct XPathView {
  XPathView();
  XPathView(const XPathView &) = delete;
  XPathView &operator=(const XPathView &) = delete;
  ~XPathView();

  std::unique_ptr<xalanc::XercesParserLiaison> liaison;
  std::unique_ptr<xalanc::XercesDOMSupport> dom_support;
  std::unique_ptr<TreeSupport> tree_support;
  std::unique_ptr<xalanc::XalanSourceTreeParserLiaison> tree_liaison;
  std::unique_ptr<WholeTree> whole;
  bool stale = false; // the document changed after whole was built
  xalanc::XercesDocumentWrapper *loose = nullptr;
  // The namespace-map cache of the XPath evaluations.
  xc::DOMElement *ns_map_element = nullptr;
  std::string ns_map_text;
  bool ns_map_applied = false;
  const xalanc::XalanElement *ns_map_view = nullptr;
};

// doc's view (a document object's), made on its first use.
XPathView &xpath_view(XDOMObject &doc);
// The view's whole tree of doc's document, built again when it is stale.
WholeTree &whole_tree(XDOMObject &doc);

} // namespace velmora::xmldom
