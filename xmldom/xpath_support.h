// The XSLT library's view of a document object's document, shared by the
// XPath routines and the transformation.
#pragma once

#include "xmldom_internal.h"

#include <xalanc/Include/PlatformDefinitions.hpp>

namespace XALAN_CPP_NAMESPACE {
class XercesDOMSupport;
class XercesParserLiaison;
class XercesDocumentWrapper;
class XalanElement;
} // namespace XALAN_CPP_NAMESPACE

namespace velmora::xmldom {

// What the XSLT library sees of one document. The whole tree is a
// snapshot: built in one walk, every node numbered in document order and
// mapped both ways, so that sorting a node set in document order compares
// numbers. A change to the document marks it stale, and the next use builds
// it again. Nodes outside the tree (a context not yet placed, the
// namespace map's element) are wrapped one at a time as they are reached,
// in a view that follows the document as it changes.
struct XPathView {
  XPathView();
  XPathView(const XPathView &) = delete;
  XPathView &operator=(const XPathView &) = delete;
  ~XPathView();

  std::unique_ptr<xalanc::XercesParserLiaison> liaison;
  std::unique_ptr<xalanc::XercesDOMSupport> dom_support;
  xalanc::XercesDocumentWrapper *whole = nullptr;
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
xalanc::XercesDocumentWrapper &whole_tree(XDOMObject &doc);

} // namespace velmora::xmldom
