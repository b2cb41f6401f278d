// XPath on a document object: the XSLT library's view of the document,
// made on first need and kept with the object until the document changes;
// the namespace map that declares an expression's prefixes; Locate (first
// node selected) and Evaluate (the string value of the result).
//
// Building the view leaves the document as it is: its processing
// instructions stay in place.
#include "xpath_support.h"

#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xalanc/XPath/XObject.hpp>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanDOM/XalanDOMException.hpp>
#include <xalanc/XalanDOM/XalanDocument.hpp>
#include <xalanc/XalanDOM/XalanElement.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDocument.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeParserLiaison.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesDocumentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>

#include <cstring>

namespace velmora::xmldom {
namespace {

constexpr XMLCh kNamespaceMapElement[] = u"_TMP_NS_MAP_NODE_";
constexpr XMLCh kXmlnsNamespace[] = u"http://www.w3.org/2000/xmlns/";
constexpr std::size_t kTypeNameMax = 1023;
constexpr std::size_t kMessageMax = 2047;

// Applies the pairs of map to the namespace-map element; false when the map
// is abandoned (its error recorded).
bool apply_pairs(XDOMObject &doc, XPathView &view, const std::string &map) {
  try {
    if (!view.ns_map_element)
      view.ns_map_element = doc.document->createElement(kNamespaceMapElement);
    std::size_t at = 0;
    while (at < map.size()) {
      while (at < map.size() && map[at] == ' ')
        ++at;
      if (at >= map.size())
        break;
      const std::size_t end = std::min(map.find(' ', at), map.size());
      const std::size_t eq = map.find('=', at);
      if (eq == std::string::npos || eq >= end) {
        fail(XDOM_E_NAMESPACE_MAP, map.c_str());
        return false;
      }
      const XString name = from_local(map.substr(at, eq - at).c_str());
      const XString value = from_local(map.substr(eq + 1, end - eq - 1).c_str());
      view.ns_map_element->setAttributeNS(kXmlnsNamespace, name.c_str(), value.c_str());
      at = end;
    }
    return true;
  } catch (const xc::DOMException &e) {
    fail(XDOM_E_XALAN_DOM, static_cast<int>(e.code));
  } catch (const xalanc::XalanDOMException &e) {
    fail(XDOM_E_XALAN_DOM, static_cast<int>(e.getExceptionCode()));
  } catch (...) {
    fail(XDOM_E_XALAN_OTHER);
  }
  return false;
}

// The view a node outside the whole tree is reached through.
xalanc::XercesDocumentWrapper &loose_tree(XDOMObject &doc) {
  XPathView &view = xpath_view(doc);
  if (!view.loose)
    view.loose = view.liaison->mapDocumentToWrapper(view.liaison->createDocument(doc.document, false, false, true));
  return *view.loose;
}

// The element whose namespace declarations resolve the expression's
// prefixes, or null (no declarations). Without a map it is the document
// element of tree.
const xalanc::XalanElement *resolver_for(XDOMObject &doc, xalanc::XalanDocument &tree, const char *namespace_map) {
  const std::string map = namespace_map ? namespace_map : "";
  if (map.empty()) {
    const xalanc::XalanElement *root = tree.getDocumentElement();
    if (!root)
      fail(XDOM_E_NO_DOCUMENT_NODE);
    return root;
  }
  XPathView &view = xpath_view(doc);
  if (view.ns_map_applied && view.ns_map_view && map == view.ns_map_text)
    return view.ns_map_view;
  view.ns_map_text = map;
  view.ns_map_applied = false;
  view.ns_map_view = nullptr;
  if (!apply_pairs(doc, view, map))
    return nullptr;
  view.ns_map_view = loose_tree(doc).mapNode(view.ns_map_element);
  view.ns_map_applied = true;
  return view.ns_map_view;
}

// Where an evaluation starts: the tree its context node is reached
// through (the whole tree, or else the loose view), the node there and the
// library's support for that tree.
struct Context {
  xalanc::XalanDocument *tree;
  WholeTree *whole; // null: the loose view
  xalanc::XalanNode *node;
  xalanc::DOMSupport *support;

  // The document's node of found, a node of the context's tree.
  const xc::DOMNode *dom_node(xalanc::XalanNode *found) const {
    if (whole)
      return dom_node_of(*whole, found);
    return static_cast<xalanc::XercesDocumentWrapper *>(tree)->mapNode(found);
  }
};

Context context_of(XDOMObject *handle, XDOMObject &doc) {
  WholeTree &whole = whole_tree(doc);
  XPathView &view = xpath_view(doc);
  xalanc::XalanSourceTreeDocument *tree = whole.document.get();
  if (handle->is_document || handle->node == doc.document)
    return {tree, &whole, tree, view.tree_support.get()};
  if (xalanc::XalanNode *node = tree_node_of(whole, handle->node))
    return {tree, &whole, node, view.tree_support.get()};
  xalanc::XercesDocumentWrapper &loose = loose_tree(doc);
  return {&loose, nullptr, loose.mapNode(handle->node), view.dom_support.get()};
}

void record_xpath_exception(const xalanc::XSLException &e) {
  std::string type = default_local(e.getType());
  std::string message = default_local(e.getMessage().c_str());
  type.resize(std::min(type.size(), kTypeNameMax));
  message.resize(std::min(message.size(), kMessageMax));
  fail(XDOM_E_XPATH, type.c_str(), message.c_str());
}

bool is_name_char(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c == u'.' || c == u':' || c == u'*' || c >= 0x80;
}

std::size_t skip_space(const XString &x, std::size_t at) {
  while (at < x.size() && (x[at] == u' ' || x[at] == u'\t' || x[at] == u'\n' || x[at] == u'\r'))
    ++at;
  return at;
}

// Where the step after a "//" at from ends, when it is a name or node test
// on the child axis with no predicate ("//item", "//*", "//x:a",
// "//text()"); 0 otherwise.
std::size_t plain_child_step_end(const XString &x, std::size_t from) {
  std::size_t at = skip_space(x, from);
  const std::size_t start = at;
  while (at < x.size() && is_name_char(x[at]))
    ++at;
  if (at == start || x[start] == u'.' || x[start] == u'-' || (x[start] >= u'0' && x[start] <= u'9'))
    return 0;
  const XString name = x.substr(start, at - start);
  if (name.find(u"::") != XString::npos)
    return 0; // an axis of its own
  std::size_t next = skip_space(x, at);
  if (next < x.size() && x[next] == u'(') {
    // A node test: node(), text(), comment(), processing-instruction('t').
    if (name != u"node" && name != u"text" && name != u"comment" && name != u"processing-instruction")
      return 0;
    const std::size_t close = x.find(u')', next);
    if (close == XString::npos || x.substr(next, close - next).find_first_of(u"\"'") != XString::npos)
      return 0;
    at = close + 1;
    next = skip_space(x, at);
  }
  if (next < x.size() && (x[next] == u'[' || x[next] == u'('))
    return 0;
  return at;
}

// expression with each "//" before a plain child step written as
// "/descendant::": the same nodes, but selected in one walk in document
// order, where "descendant-or-self::node()/child::" gathers each node's
// children apart and merges them into document order one node at a time
// (quadratic in the document's size). Literals are left alone.
XString descendant_form(const XString &x) {
  XString out;
  out.reserve(x.size() + 16);
  for (std::size_t i = 0; i < x.size();) {
    const char16_t c = x[i];
    if (c == u'\'' || c == u'"') {
      const std::size_t close = x.find(c, i + 1);
      const std::size_t end = close == XString::npos ? x.size() : close + 1;
      out.append(x, i, end - i);
      i = end;
      continue;
    }
    if (c == u'/' && i + 1 < x.size() && x[i + 1] == u'/' && plain_child_step_end(x, i + 2) != 0) {
      out += u"/descendant::";
      i = skip_space(x, i + 2);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Runs an evaluation of expression on handle; body gets the evaluator, the
// context, the UTF-16 expression and the resolver.
// Failures are recorded; the result is then fallback.
template <class R, class F>
R with_xpath(XDOMObject *handle, const char *expression, const char *namespace_map, R fallback, F &&body) {
  try {
    set_dom_status(0);
    XDOMObject &doc = *handle->owner_object();
    const Context context = context_of(handle, doc);
    const char *text = expression && *expression ? expression : ".";
    const xalanc::XalanElement *resolver = resolver_for(doc, *context.tree, namespace_map);
    const XString expr = from_local(text);
    if (const XString fast = descendant_form(expr); fast != expr) {
      // Should the faster form fail, the expression as written is run
      // again, so that its own failure is the one reported.
      try {
        xalanc::XPathEvaluator evaluator;
        return body(evaluator, context, fast, resolver);
      } catch (const xalanc::XSLException &) {
        set_dom_status(0);
      }
    }
    xalanc::XPathEvaluator evaluator;
    return body(evaluator, context, expr, resolver);
  } catch (const xalanc::XSLException &e) {
    record_xpath_exception(e);
  } catch (...) {
    try {
      fail(XDOM_E_XPATH_OTHER);
    } catch (...) {
    }
  }
  return fallback;
}

} // namespace

// The whole tree keeps its document's unparsed entities itself.
const xalanc::XalanDOMString &TreeSupport::getUnparsedEntityURI(const xalanc::XalanDOMString &name,
                                                                const xalanc::XalanDocument &document) const {
  if (const auto *tree = dynamic_cast<const xalanc::XalanSourceTreeDocument *>(&document))
    return tree->getUnparsedEntityURI(name);
  return XalanSourceTreeDOMSupport::getUnparsedEntityURI(name, document);
}

XPathView::XPathView() = default;

XPathView::~XPathView() {
  // The wrapped documents go with the liaison that made them; the whole
  // tree before the support it was read through.
  whole.reset();
  tree_liaison.reset();
  tree_support.reset();
  dom_support.reset();
  liaison.reset();
}

std::shared_ptr<XPathView> new_xpath_view() { return std::make_shared<XPathView>(); }

XPathView &xpath_view(XDOMObject &doc) {
  if (!doc.view)
    doc.view = new_xpath_view();
  XPathView &view = *doc.view;
  if (!view.liaison) {
    XDOMInitParser();
    auto liaison = std::make_unique<xalanc::XercesParserLiaison>();
    view.dom_support = std::make_unique<xalanc::XercesDOMSupport>(*liaison);
    view.liaison = std::move(liaison);
    view.tree_support = std::make_unique<TreeSupport>();
    view.tree_liaison = std::make_unique<xalanc::XalanSourceTreeParserLiaison>(*view.tree_support);
  }
  return view;
}

WholeTree &whole_tree(XDOMObject &doc) {
  XPathView &view = xpath_view(doc);
  if (view.stale)
    view.whole.reset();
  if (!view.whole) {
    view.whole = build_whole_tree(*doc.document);
    view.stale = false;
  }
  return *view.whole;
}

void note_change(XDOMObject *handle) {
  if (handle && handle->owner_object()->view)
    handle->owner_object()->view->stale = true;
}

} // namespace velmora::xmldom

using namespace velmora::xmldom;

XDOMObject *Q7_XDOMLocate(XDOMObject *handle, const char *expression, const char *namespaceMap) {
  return with_xpath(handle, expression, namespaceMap, static_cast<XDOMObject *>(nullptr),
                    [&](xalanc::XPathEvaluator &evaluator, const Context &context, const XString &expr,
                        const xalanc::XalanElement *resolver) -> XDOMObject * {
                      xalanc::XalanNode *found =
                          evaluator.selectSingleNode(*context.support, context.node, expr.c_str(), resolver);
                      const xc::DOMNode *node = found ? context.dom_node(found) : nullptr;
                      if (!node) {
                        fail(XDOM_E_PATH_NOT_FOUND, expression && *expression ? expression : ".");
                        return nullptr;
                      }
                      return hand_over(new_node_object(handle, const_cast<xc::DOMNode *>(node)));
                    });
}

char *Q7_XDOMEvaluate(XDOMObject *handle, const char *expression, const char *namespaceMap) {
  return with_xpath(handle, expression, namespaceMap, static_cast<char *>(nullptr),
                    [&](xalanc::XPathEvaluator &evaluator, const Context &context, const XString &expr,
                        const xalanc::XalanElement *resolver) -> char * {
                      const xalanc::XObjectPtr result =
                          evaluator.evaluate(*context.support, context.node, expr.c_str(), resolver);
                      return handle->keep_text(to_local(result->str().c_str()));
                    });
}
