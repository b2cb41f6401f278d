// Reading and changing a node (name, value, type, attributes, user data)
// and moving from it to a sibling, its parent or a child.
#include "xmldom_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velmora::xmldom {
namespace {

// A node's user data is the node's own copy of the caller's text, freed
// when the node goes (with its document or on its own) or is given new data.
class UserDataOwner : public xc::DOMUserDataHandler {
public:
  void handle(DOMOperationType operation, const XMLCh *, void *data, const xc::DOMNode *, xc::DOMNode *) override {
    // The DOM also calls the handler when a node is cloned, imported or renamed. The original node
    // still holds the data then, so freeing it in those cases would leave a dangling pointer.
    if (operation == NODE_DELETED) std::free(data);
  }
};

// Never destroyed: documents may still be released during the exit.
UserDataOwner &user_data_owner() {
  // One object serves all nodes because it has no state; the text to free arrives as an argument.
  static UserDataOwner &owner = *new UserDataOwner;
  return owner;
}

bool is_element(const xc::DOMNode *n) { return n->getNodeType() == xc::DOMNode::ELEMENT_NODE; }

// Null counts as empty, so a node without a namespace matches another one without.
bool same_text(const XMLCh *a, const XMLCh *b) { return xc::XMLString::equals(a ? a : u"", b ? b : u""); }

// Directions of LocateNode.
enum Direction {
  // The first two directions filter by the node type the caller asks for, while the last two take
  // the starting node itself as the pattern.
  kNextSibling = 0,
  kPreviousSibling = 1,
  kParent = 2,
  kChild = 3,
  kNextSame = 4,
  kPreviousSame = 5,
};

// DOM node types start at 1, so 0 is free to mean no filter.
constexpr int kAnyType = 0;
// Positive indexes count from 1, which leaves 0 and -1 free for the two ends.
constexpr int kFirst = 0;
constexpr int kLast = -1;

xc::DOMNode *sibling(xc::DOMNode *n, bool forward) { return forward ? n->getNextSibling() : n->getPreviousSibling(); }

// The search begins beside the given node, so that node is not a result; running out of siblings
// gives null.
xc::DOMNode *sibling_of_type(xc::DOMNode *from, bool forward, int type) {
  for (xc::DOMNode *n = sibling(from, forward); n; n = sibling(n, forward))
    if (type == kAnyType || n->getNodeType() == type)
      return n;
  return nullptr;
}

// The next (or previous) sibling of the same type and, unless a text node,
// the same name (node name or local name) and namespace.
xc::DOMNode *sibling_like(xc::DOMNode *from, bool forward) {
  for (xc::DOMNode *n = sibling(from, forward); n; n = sibling(n, forward)) {
    if (n->getNodeType() != from->getNodeType())
      continue;
    // Text nodes all share one name and have no namespace, so the type alone decides.
    if (n->getNodeType() == xc::DOMNode::TEXT_NODE)
      return n;
    // Either name may match, so a:item and b:item count as alike when both prefixes stand for the
    // same namespace. Nodes made without namespace support have a null local name and are compared
    // by node name.
    const bool same_name = same_text(n->getNodeName(), from->getNodeName()) ||
                           (n->getLocalName() && same_text(n->getLocalName(), from->getLocalName()));
    if (same_name && same_text(n->getNamespaceURI(), from->getNamespaceURI()))
      return n;
  }
  return nullptr;
}

// A child chosen by index and type; records 13 for an index out of range.
xc::DOMNode *child(xc::DOMNode *node, int index, int type) {
  if (index < kLast) {
    record_error(XDOM_E_CHILD_INDEX, index);
    return nullptr;
  }
  // Attributes are not among a node's children and need their own list. Its order is the map's,
  // not necessarily that of the document.
  if (type == xc::DOMNode::ATTRIBUTE_NODE) {
    xc::DOMNamedNodeMap *attrs = node->getAttributes();
    // Nodes other than elements have no attribute map and count as having none. Index 1 then
    // records an index error, while 0 and -1 give null without one.
    const XMLSize_t count = attrs ? attrs->getLength() : 0;
    if (index > 0 && static_cast<XMLSize_t>(index) > count) {
      record_error(XDOM_E_CHILD_INDEX, index);
      return nullptr;
    }
    if (count == 0)
      return nullptr;
    if (index == kFirst)
      return attrs->item(0);
    // The empty case has been handled above; with a count of 0 this unsigned subtraction would
    // wrap.
    if (index == kLast)
      return attrs->item(count - 1);
    return attrs->item(index - 1);
  }
  xc::DOMNodeList *children = node->getChildNodes();
  const XMLSize_t count = children->getLength();
  // The limit is the number of children of all types, not of matching ones. With five children,
  // two of them elements, asking for element 3 passes here and ends in null below, while 6 records
  // the error.
  if (index > 0 && static_cast<XMLSize_t>(index) > count) {
    record_error(XDOM_E_CHILD_INDEX, index);
    return nullptr;
  }
  const auto matches = [type](xc::DOMNode *n) { return type == kAnyType || n->getNodeType() == type; };
  if (index == kFirst) {
    for (xc::DOMNode *n = node->getFirstChild(); n; n = n->getNextSibling())
      if (matches(n))
        return n;
    return nullptr;
  }
  if (index == kLast) {
    for (xc::DOMNode *n = node->getLastChild(); n; n = n->getPreviousSibling())
      if (matches(n))
        return n;
    return nullptr;
  }
  // Only matching children are counted: among text, a, text, b, element 2 is b.
  int seen = 0;
  for (xc::DOMNode *n = node->getFirstChild(); n; n = n->getNextSibling())
    if (matches(n) && ++seen == index)
      return n;
  return nullptr;
}

xc::DOMNode *move(xc::DOMNode *node, int direction, int index, int type) {
  switch (direction) {
  case kNextSibling:
    return sibling_of_type(node, true, type);
  case kPreviousSibling:
    return sibling_of_type(node, false, type);
  case kParent:
    // In the DOM an attribute has no parent node, so the step up goes to the element that carries
    // it.
    if (node->getNodeType() == xc::DOMNode::ATTRIBUTE_NODE)
      return static_cast<xc::DOMAttr *>(node)->getOwnerElement();
    return node->getParentNode();
  case kChild:
    return child(node, index, type);
  case kNextSame:
    return sibling_like(node, true);
  case kPreviousSame:
    return sibling_like(node, false);
  default:
    record_error(XDOM_E_DIRECTION, direction);
    return nullptr;
  }
}

} // namespace
} // namespace velmora::xmldom

using namespace velmora::xmldom;

char *Q7_XDOMGetNodeName(XDOMObject *handle) {
  return guard_export("XDOMGetNodeName", XDOM_E_EXCEPTION, static_cast<char *>(nullptr), [&]() -> char * {
    set_dom_status(0);
    std::string name = to_local(handle->node->getNodeName());
    // An empty name gives null without recording an error, unlike a missing value in
    // Q7_XDOMGetNodeValue.
    if (name.empty())
      return nullptr;
    return handle->keep_text(std::move(name));
  });
}

char *Q7_XDOMGetNodeValue(XDOMObject *handle) {
  return guard_export("XDOMGetNodeValue", XDOM_E_EXCEPTION, static_cast<char *>(nullptr), [&]() -> char * {
    set_dom_status(0);
    const XMLCh *value = handle->node->getNodeValue();
    // Elements have a null value in the DOM, and an empty text is treated the same way: both are
    // reported as no data.
    if (!value || !*value) {
      fail(XDOM_E_NO_DATA);
      return nullptr;
    }
    return handle->keep_text(to_local(value));
  });
}

int Q7_XDOMGetNodeType(XDOMObject *handle) {
  return guard_export("XDOMGetNodeType", XDOM_E_EXCEPTION, -1,
                      [&]() -> int { return static_cast<int>(handle->node->getNodeType()); });
}

XDOMObject *Q7_XDOMGetAttribute(XDOMObject *handle, const char *attributeName) {
  return guard_export("XDOMGetAttribute", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr),
                      [&]() -> XDOMObject * {
                        set_dom_status(0);
                        // A null name becomes empty, so the message format below still gets a
                        // string to print.
                        const char *name = attributeName ? attributeName : "";
                        xc::DOMAttr *attr = nullptr;
                        // The first two branches record the particular reason; the failure below
                        // then adds the general one, so two messages can result and the last code
                        // is that of the missing attribute.
                        if (!*name)
                          record_error(XDOM_E_ATTRIBUTE_NAME);
                        else if (!is_element(handle->node))
                          record_error(XDOM_E_NOT_ELEMENT);
                        else
                          attr = find_attribute(static_cast<xc::DOMElement *>(handle->node), from_local(name));
                        if (!attr) {
                          fail(XDOM_E_NO_ATTRIBUTE, name);
                          return nullptr;
                        }
                        return hand_over(new_node_object(handle, attr));
                      });
}

int Q7_XDOMSetNodeValue(XDOMObject *handle, const char *value) {
  guard_export("XDOMSetNodeValue", XDOM_E_EXCEPTION, 0, [&]() -> int {
    set_dom_status(0);
    note_change(handle);
    handle->node->setNodeValue(from_local(value).c_str());
    return 0;
  });
  // The status is read after the guarded body has finished, so the caller gets what that body left
  // behind instead of the guard's own result.
  return dom_status();
}

int Q7_XDOMSetUserData(XDOMObject *handle, const char *data) {
  guard_export("XDOMSetUserData", XDOM_E_EXCEPTION, 0, [&]() -> int {
    set_dom_status(0);
    char *copy = strdup(data != nullptr ? data : "");
    if (copy == nullptr) throw std::bad_alloc();
    // The data is filed under the node's name, and Q7_XDOMGetUserData must use the same key.
    // Replacing data does not call the handler; setUserData returns the old copy, which is freed
    // here, and on first use that is a harmless null.
    std::free(handle->node->setUserData(handle->node->getNodeName(), copy, &user_data_owner()));
    return 0;
  });
  return dom_status();
}

char *Q7_XDOMGetUserData(XDOMObject *handle) {
  return guard_export("XDOMGetUserData", XDOM_E_EXCEPTION, static_cast<char *>(nullptr), [&]() -> char * {
    set_dom_status(0);
    const auto *data = static_cast<const char *>(handle->node->getUserData(handle->node->getNodeName()));
    // Null means that nothing was set. Data set from a null pointer was stored as an empty text
    // and is returned as such.
    if (!data) {
      fail(XDOM_E_NO_DATA);
      return nullptr;
    }
    return handle->keep_text(data);
  });
}

XDOMObject *Q7_XDOMLocateNode(XDOMObject *handle, int direction, int childIndex, int nodeType) {
  return guard_export("XDOMLocateNode", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr),
                      [&]() -> XDOMObject * {
                        set_dom_status(0);
                        xc::DOMNode *reached = move(handle->node, direction, childIndex, nodeType);
                        // A bad index or direction has already been recorded by move(), so its
                        // message stands before this one.
                        if (!reached) {
                          fail(XDOM_E_NO_SUCH_NODE);
                          return nullptr;
                        }
                        return hand_over(new_node_object(handle, reached));
                      });
}
