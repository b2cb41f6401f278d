// Creating, copying, placing and removing nodes. Each routine sets the DOM
// status to 0, and on a failure records the error and leaves its code as
// the status; the nodes involved are left as they were.
#include "xmldom_internal.h"

#include <strings.h>

namespace velmora::xmldom {
namespace {

bool is_attribute(const xc::DOMNode *n) { return n->getNodeType() == xc::DOMNode::ATTRIBUTE_NODE; }
bool is_element(const xc::DOMNode *n) { return n->getNodeType() == xc::DOMNode::ELEMENT_NODE; }

// A qualified name given to CreateNode: "name", "prefix:name" (the prefix's
// namespace in scope at context) or "prefix:name:uri".
struct QualifiedName {
  // For a prefixed name this holds prefix and local part together, which is the form the DOM's
  // namespace-aware create calls expect.
  XString name;
  XString uri;
  bool has_uri = false;
};

QualifiedName qualified_name(const XString &text, XDOMObject *handle) {
  QualifiedName q;
  const auto first = text.find(u':');
  // A plain name gets no namespace, even where a default namespace is in scope at the context
  // node.
  if (first == XString::npos) {
    q.name = text;
    return q;
  }
  const auto second = text.find(u':', first + 1);
  // Everything after the second colon is the URI, further colons included: "a:b:urn:x" gives the
  // name "a:b" and the URI "urn:x".
  if (second != XString::npos) {
    q.name = text.substr(0, second);
    q.uri = text.substr(second + 1);
    q.has_uri = true;
    return q;
  }
  q.name = text;
  xc::DOMNode *context = handle->node;
  // A document without children has no element that could declare a prefix, so there is nothing to
  // look up.
  const bool empty_document = handle->is_document && !context->hasChildNodes();
  if (!empty_document) {
    const XString prefix = text.substr(0, first);
    // A prefix that is not in scope leaves has_uri false. The create call then gets a prefixed
    // name with a null namespace, which the DOM rejects with a namespace exception.
    if (const XMLCh *uri = context->lookupNamespaceURI(prefix.c_str())) {
      q.uri = uri;
      q.has_uri = true;
    }
  }
  return q;
}

// The pointer refers into q, so q must outlive the call that uses it. An empty URI, as from
// "a:b:", becomes null, the DOM's way of saying no namespace.
const XMLCh *uri_or_null(const QualifiedName &q) { return q.has_uri && !q.uri.empty() ? q.uri.c_str() : nullptr; }

// What counts depends on the type: text, CDATA and comment nodes ignore the name, and elements
// ignore the value. The new node belongs to the document but has no place in the tree yet.
xc::DOMNode *create(xc::DOMDocument *doc, XDOMObject *handle, const char *name, const char *value, int type) {
  const XString n = from_local(name);
  const XString v = from_local(value);
  switch (type) {
  case xc::DOMNode::ELEMENT_NODE: {
    const QualifiedName q = qualified_name(n, handle);
    return doc->createElementNS(uri_or_null(q), q.name.c_str());
  }
  case xc::DOMNode::ATTRIBUTE_NODE: {
    const QualifiedName q = qualified_name(n, handle);
    xc::DOMAttr *a = doc->createAttributeNS(uri_or_null(q), q.name.c_str());
    a->setValue(v.c_str());
    return a;
  }
  case xc::DOMNode::TEXT_NODE:
    return doc->createTextNode(v.c_str());
  case xc::DOMNode::CDATA_SECTION_NODE:
    return doc->createCDATASection(v.c_str());
  case xc::DOMNode::ENTITY_REFERENCE_NODE:
    return doc->createEntityReference(n.c_str());
  case xc::DOMNode::ENTITY_NODE:
    return doc->createEntity(n.c_str());
  case xc::DOMNode::PROCESSING_INSTRUCTION_NODE:
    return doc->createProcessingInstruction(n.c_str(), v.c_str());
  case xc::DOMNode::COMMENT_NODE:
    return doc->createComment(v.c_str());
  // Gives back the existing document, not a new one.
  case xc::DOMNode::DOCUMENT_NODE:
    return doc;
  case xc::DOMNode::DOCUMENT_TYPE_NODE:
    return doc->createDocumentType(n.c_str());
  case xc::DOMNode::DOCUMENT_FRAGMENT_NODE:
    return doc->createDocumentFragment();
  case xc::DOMNode::NOTATION_NODE:
    return doc->createNotation(n.c_str());
  default:
    return nullptr;
  }
}

// The declaration pseudo-type of CreateNode: version, encoding, standalone.
constexpr int kDeclarationType = 13;

} // namespace

// The form here is "name:uri", unlike in CreateNode: "id:urn:x" looks for the local name "id" in
// the namespace "urn:x", so text before the first colon is not taken as a prefix. Without a colon
// the search goes by node name. Null means not found.
xc::DOMAttr *find_attribute(xc::DOMElement *element, const XString &name) {
  const auto colon = name.find(u':');
  if (colon == XString::npos)
    return element->getAttributeNode(name.c_str());
  const XString local = name.substr(0, colon);
  const XString uri = name.substr(colon + 1);
  return element->getAttributeNodeNS(uri.c_str(), local.c_str());
}

} // namespace velmora::xmldom

using namespace velmora::xmldom;

XDOMObject *Q7_XDOMCreateNode(XDOMObject *handle, const char *name, const char *value, int type) {
  return guard_export("XDOMCreateNode", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr), [&]() -> XDOMObject * {
    set_dom_status(0);
    xc::DOMDocument *doc = document_of(handle);
    if (!doc) {
      fail(XDOM_E_NEED_DOCUMENT);
      return nullptr;
    }
    // Must come before the range check, which would reject 13. The name carries the encoding and
    // the value the standalone setting, where anything but "yes" or "true" in any letter case,
    // null included, means no.
    if (type == kDeclarationType) {
      doc->setXmlVersion(u"1.0");
      set_declared_encoding(doc, from_local(name).c_str());
      const bool standalone = value && (strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0);
      doc->setXmlStandalone(standalone);
      // Null is the normal result here, since a declaration is no node; the DOM status tells
      // success from failure.
      return nullptr;
    }
    if (type < xc::DOMNode::ELEMENT_NODE || type > xc::DOMNode::NOTATION_NODE) {
      fail(XDOM_E_NODE_TYPE, type);
      return nullptr;
    }
    xc::DOMNode *node = create(doc, handle, name, value, type);
    return hand_over(new_node_object(handle, node));
  });
}

XDOMObject *Q7_XDOMClone(XDOMObject *handle, int deep) {
  return guard_export("XDOMClone", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr), [&]() -> XDOMObject * {
    set_dom_status(0);
    xc::DOMNode *clone = handle->node->cloneNode(deep != 0);
    if (!clone) {
      fail(XDOM_E_NOTHING_TO_CLONE);
      return nullptr;
    }
    // A cloned document is a document in its own right and gets its own document object, whereas
    // any other clone still belongs to the document of the original node.
    if (clone->getNodeType() == xc::DOMNode::DOCUMENT_NODE)
      return hand_over(new_document_object(static_cast<xc::DOMDocument *>(clone), true));
    return hand_over(new_node_object(handle, clone));
  });
}

XDOMObject *Q7_XDOMImportNode(XDOMObject *handle, XDOMObject *source, int deep) {
  return guard_export("XDOMImportNode", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr),
                      [&]() -> XDOMObject * {
                        set_dom_status(0);
                        xc::DOMDocument *doc = document_of(handle);
                        if (!doc) {
                          fail(XDOM_E_NEED_DOCUMENT);
                          return nullptr;
                        }
                        // The DOM refuses to insert a node that another document made, so this
                        // copy is what can be placed in the target. The source stays where it is.
                        xc::DOMNode *copy = doc->importNode(source->node, deep != 0);
                        return hand_over(new_node_object(handle, copy));
                      });
}

namespace {

// Sets attribute attr on element (replacing one of the same name).
void set_attribute(xc::DOMElement *element, xc::DOMAttr *attr) {
  // A null local name marks an attribute made without namespace support, which is matched by its
  // node name; others are matched by namespace and local name.
  if (attr->getLocalName())
    element->setAttributeNodeNS(attr);
  else
    element->setAttributeNode(attr);
}

// Sets the attribute node on element_node, which must be an element
// (else error 18).
void set_attribute_on(xc::DOMNode *element_node, xc::DOMNode *attr) {
  // The check has to come before the casts below, which do not test the type themselves.
  if (!is_element(element_node)) {
    fail(XDOM_E_NOT_ELEMENT);
    return;
  }
  set_attribute(static_cast<xc::DOMElement *>(element_node), static_cast<xc::DOMAttr *>(attr));
}

enum class Place { After, Before };

// Shared by Append and Insert. The results returned inside the guarded body are not used; the
// caller gets the DOM status read afterwards.
int place_beside(XDOMObject *target, XDOMObject *node, Place where, const char *tag, int failure) {
  guard_export(tag, failure, 0, [&]() -> int {
    set_dom_status(0);
    note_change(target);
    note_change(node);
    // Attributes have no order among siblings, so the attribute is set on the target itself and
    // After or Before makes no difference.
    if (is_attribute(node->node)) {
      set_attribute_on(target->node, node->node);
      return 0;
    }
    xc::DOMNode *parent = target->node->getParentNode();
    if (!parent) {
      fail(XDOM_E_NO_PARENT);
      return dom_status();
    }
    // The DOM can insert before a node but not after one, so After uses the next sibling: with
    // children a and c, placing b after a inserts it before c. If the target is last, the next
    // sibling is null, which puts the node at the end.
    parent->insertBefore(node->node, where == Place::After ? target->node->getNextSibling() : target->node);
    return 0;
  });
  return dom_status();
}

} // namespace

// The node becomes the target's next sibling, not its child; Q7_XDOMAddChild does the latter.
int Q7_XDOMAppend(XDOMObject *target, XDOMObject *node) {
  return place_beside(target, node, Place::After, "XDOMAppend", XDOM_E_APPEND);
}

int Q7_XDOMInsert(XDOMObject *target, XDOMObject *node) {
  return place_beside(target, node, Place::Before, "XDOMInsert", XDOM_E_INSERT);
}

int Q7_XDOMAddChild(XDOMObject *parent, XDOMObject *node) {
  guard_export("XDOMAddChild", XDOM_E_ADD_CHILD, 0, [&]() -> int {
    set_dom_status(0);
    note_change(parent);
    note_change(node);
    if (is_attribute(node->node)) {
      set_attribute_on(parent->node, node->node);
      return 0;
    }
    // A node that already has a parent is moved, not copied.
    parent->node->appendChild(node->node);
    return 0;
  });
  return dom_status();
}

int Q7_XDOMReplace(XDOMObject *oldNode, XDOMObject *newNode) {
  guard_export("XDOMReplace", XDOM_E_REPLACE, 0, [&]() -> int {
    set_dom_status(0);
    note_change(oldNode);
    note_change(newNode);
    const bool old_attr = is_attribute(oldNode->node);
    const bool new_attr = is_attribute(newNode->node);
    if (old_attr && new_attr) {
      auto *old_a = static_cast<xc::DOMAttr *>(oldNode->node);
      xc::DOMElement *owner = old_a->getOwnerElement();
      if (!owner) {
        fail(XDOM_E_NOT_ELEMENT);
        return dom_status();
      }
      // The old attribute is taken off explicitly because the new one may have another name, and
      // setting it would replace just an attribute of the same name.
      owner->removeAttributeNode(old_a);
      set_attribute(owner, static_cast<xc::DOMAttr *>(newNode->node));
      return 0;
    }
    // Only the mix of attribute and non-attribute is refused here; an element may replace a text
    // node, for example, if the DOM allows it in that place.
    if (old_attr || new_attr) {
      fail(XDOM_E_TYPES_DIFFER);
      return dom_status();
    }
    xc::DOMNode *parent = oldNode->node->getParentNode();
    if (!parent) {
      fail(XDOM_E_NO_PARENT);
      return dom_status();
    }
    parent->replaceChild(newNode->node, oldNode->node);
    return 0;
  });
  return dom_status();
}

XDOMObject *Q7_XDOMRemove(XDOMObject *handle, const char *attributeName) {
  return guard_export("XDOMRemove", XDOM_E_REMOVE, static_cast<XDOMObject *>(nullptr), [&]() -> XDOMObject * {
    set_dom_status(0);
    note_change(handle);
    if (!attributeName || !*attributeName) {
      xc::DOMNode *parent = handle->node->getParentNode();
      if (!parent) {
        fail(XDOM_E_NO_PARENT);
        return nullptr;
      }
      // Removal detaches the node without destroying it, so the returned object can refer to the
      // same node and the caller can place it again.
      parent->removeChild(handle->node);
      return hand_over(new_node_object(handle, handle->node));
    }
    if (!is_element(handle->node)) {
      fail(XDOM_E_NOT_ELEMENT);
      return nullptr;
    }
    auto *element = static_cast<xc::DOMElement *>(handle->node);
    xc::DOMAttr *attr = find_attribute(element, from_local(attributeName));
    if (!attr) {
      fail(XDOM_E_NO_ATTRIBUTE, attributeName);
      return nullptr;
    }
    // The copy is made while the attribute is still in place, and the caller gets this copy, not
    // the removed attribute. Cloning an attribute takes its value along even when the clone is not
    // deep.
    xc::DOMNode *copy = attr->cloneNode(false);
    element->removeAttributeNode(attr);
    return hand_over(new_node_object(handle, copy));
  });
}
