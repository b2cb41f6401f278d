// XPath on a document object: the XSLT library's view of the document,
// built on first need and kept with the object; the namespace map that
// declares an expression's prefixes; Locate (first node selected) and
// Evaluate (the string value of the result).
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
bool apply_pairs(XDOMObject &doc, const std::string &map) {
  try {
    if (!doc.ns_map_element)
      doc.ns_map_element = doc.document->createElement(kNamespaceMapElement);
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
      doc.ns_map_element->setAttributeNS(kXmlnsNamespace, name.c_str(), value.c_str());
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

// The element whose namespace declarations resolve the expression's
// prefixes, or null (no declarations).
const xalanc::XalanElement *resolver_for(XDOMObject &doc, const char *namespace_map) {
  const std::string map = namespace_map ? namespace_map : "";
  if (map.empty()) {
    const xalanc::XalanElement *root = doc.wrapped->getDocumentElement();
    if (!root)
      fail(XDOM_E_NO_DOCUMENT_NODE);
    return root;
  }
  if (doc.ns_map_applied && doc.ns_map_view && map == doc.ns_map_text)
    return doc.ns_map_view;
  doc.ns_map_text = map;
  doc.ns_map_applied = false;
  doc.ns_map_view = nullptr;
  if (!apply_pairs(doc, map))
    return nullptr;
  doc.ns_map_view = doc.wrapper->mapNode(doc.ns_map_element);
  doc.ns_map_applied = true;
  return doc.ns_map_view;
}

xalanc::XalanNode *context_of(XDOMObject *handle, XDOMObject &doc) {
  if (handle->is_document)
    return doc.wrapped;
  return doc.wrapper->mapNode(handle->node);
}

void record_xpath_exception(const xalanc::XSLException &e) {
  std::string type = default_local(e.getType());
  std::string message = default_local(e.getMessage().c_str());
  type.resize(std::min(type.size(), kTypeNameMax));
  message.resize(std::min(message.size(), kMessageMax));
  fail(XDOM_E_XPATH, type.c_str(), message.c_str());
}

// Runs an evaluation of expression on handle; body gets the evaluator, the
// view's DOM support, the context node, the UTF-16 expression and the
// resolver. Failures are recorded; the result is then fallback.
template <class R, class F>
R with_xpath(XDOMObject *handle, const char *expression, const char *namespace_map, R fallback, F &&body) {
  try {
    set_dom_status(0);
    XDOMObject &doc = *handle->owner_object();
    build_xpath_support(doc);
    xalanc::XalanNode *context = context_of(handle, doc);
    const char *text = expression && *expression ? expression : ".";
    const xalanc::XalanElement *resolver = resolver_for(doc, namespace_map);
    const XString expr = from_local(text);
    xalanc::XPathEvaluator evaluator;
    return body(evaluator, *doc.dom_support, context, expr, resolver);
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

void build_xpath_support(XDOMObject &doc) {
  if (doc.wrapped)
    return;
  XDOMInitParser();
  auto liaison = std::make_unique<xalanc::XercesParserLiaison>();
  auto support = std::make_unique<xalanc::XercesDOMSupport>(*liaison);
  xalanc::XalanDocument *wrapped = liaison->createDocument(doc.document, false, false, false);
  doc.wrapper = liaison->mapDocumentToWrapper(wrapped);
  doc.wrapped = wrapped;
  doc.liaison = std::move(liaison);
  doc.dom_support = std::move(support);
}

} // namespace velmora::xmldom

using namespace velmora::xmldom;

XDOMObject *Q7_XDOMLocate(XDOMObject *handle, const char *expression, const char *namespaceMap) {
  return with_xpath(handle, expression, namespaceMap, static_cast<XDOMObject *>(nullptr),
                    [&](xalanc::XPathEvaluator &evaluator, xalanc::XercesDOMSupport &support,
                        xalanc::XalanNode *context, const XString &expr,
                        const xalanc::XalanElement *resolver) -> XDOMObject * {
                      xalanc::XalanNode *found = evaluator.selectSingleNode(support, context, expr.c_str(), resolver);
                      if (!found) {
                        fail(XDOM_E_PATH_NOT_FOUND, expression && *expression ? expression : ".");
                        return nullptr;
                      }
                      XDOMObject &doc = *handle->owner_object();
                      const xc::DOMNode *node = doc.wrapper->mapNode(found);
                      return hand_over(new_node_object(handle, const_cast<xc::DOMNode *>(node)));
                    });
}

char *Q7_XDOMEvaluate(XDOMObject *handle, const char *expression, const char *namespaceMap) {
  return with_xpath(handle, expression, namespaceMap, static_cast<char *>(nullptr),
                    [&](xalanc::XPathEvaluator &evaluator, xalanc::XercesDOMSupport &support,
                        xalanc::XalanNode *context, const XString &expr,
                        const xalanc::XalanElement *resolver) -> char * {
                      const xalanc::XObjectPtr result = evaluator.evaluate(support, context, expr.c_str(), resolver);
                      return handle->keep_text(to_local(result->str().c_str()));
                    });
}
