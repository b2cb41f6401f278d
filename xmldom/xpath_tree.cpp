// The whole tree of an XPath view: the document copied into the XSLT
// library's own tree in one walk, each node paired with the document's node
// it copies. The tree's pools of names and attribute values are hashed into
// as many buckets as the document needs, so that a lookup stays short
// however large the document is; a text is kept as it is, without a lookup.
#include "xpath_support.h"

#include <xalanc/XalanDOM/XalanNamedNodeMap.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeComment.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDocument.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeElement.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeHelper.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeProcessingInstruction.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeText.hpp>
#include <xercesc/sax2/Attributes.hpp>

#include <type_traits>

namespace velmora::xmldom {
namespace {

// Stands in for a null string wherever the tree's builder is handed text, so a missing namespace,
// processing instruction data or entity identifier arrives as an empty string.
constexpr XMLCh kEmpty[] = u"";
constexpr XMLCh kIdType[] = u"ID";
constexpr XMLCh kCdataType[] = u"CDATA";
// The pools' sizes: at least the library's own bucket counts, more for a
// larger document. Names are few beside nodes; values about one an
// attribute.
constexpr std::size_t kMinNameBuckets = 101;
// The minimums hold until the document outgrows them: 1,600 elements give 1600 / 16 = 100, so 101
// name buckets are used, while 3,200 give 200, which is rounded up to the prime 211. With 4,000
// attributes the value pool gets 4000 / 2 = 2000, rounded up to 2003.
constexpr std::size_t kMinValueBuckets = 997;
constexpr std::size_t kNodesPerNameBucket = 16;
constexpr std::size_t kValuesPerBucket = 2;
constexpr std::size_t kBucketStartSize = 2;
constexpr std::size_t kPoolBlockSize = 256;

// Trial division by every d up to the square root of n, moving on to the next n at the first
// divisor. 0 and 1 give 2, and a number that is already prime is returned unchanged. The cost is
// small because it runs just twice for each tree built.
std::size_t prime_at_least(std::size_t n) {
  for (;; ++n) {
    bool prime = n > 1;
    for (std::size_t d = 2; prime && d * d <= n; ++d)
      prime = n % d != 0;
    if (prime)
      return n;
  }
}

const XMLCh *or_empty(const XMLCh *text) { return text ? text : kEmpty; }

// The attributes of one element as the tree's builder reads them: in the
// element's order, an attribute the document marks as an ID typed "ID" (so
// that id() finds its element).
class ElementAttributes final : public xc::Attributes {
public:
  explicit ElementAttributes(const xc::DOMNamedNodeMap *map) : map_(map) {}

  XMLSize_t getLength() const override { return map_ ? map_->getLength() : 0; }
  const XMLCh *getURI(const XMLSize_t i) const override { return or_empty(at(i)->getNamespaceURI()); }
  // A node made without namespace support has a null local name in the DOM, so its whole name
  // serves instead.
  const XMLCh *getLocalName(const XMLSize_t i) const override {
    const XMLCh *local = at(i)->getLocalName();
    return local ? local : at(i)->getName();
  }
  const XMLCh *getQName(const XMLSize_t i) const override { return at(i)->getName(); }
  const XMLCh *getType(const XMLSize_t i) const override { return at(i)->isId() ? kIdType : kCdataType; }
  const XMLCh *getValue(const XMLSize_t i) const override { return at(i)->getValue(); }

  // Both sides of the namespace comparison turn null into empty, so an attribute in no namespace
  // is found whether the caller passes null or an empty string. When nothing matches, index is
  // left untouched, and the lookups below rely on the returned bool alone.
  bool getIndex(const XMLCh *const uri, const XMLCh *const local, XMLSize_t &index) const override {
    for (XMLSize_t i = 0; i < getLength(); ++i)
      if (xc::XMLString::equals(getURI(i), or_empty(uri)) && xc::XMLString::equals(getLocalName(i), local)) {
        index = i;
        return true;
      }
    return false;
  }
  int getIndex(const XMLCh *const uri, const XMLCh *const local) const override {
    XMLSize_t i = 0;
    return getIndex(uri, local, i) ? static_cast<int>(i) : -1;
  }
  bool getIndex(const XMLCh *const qname, XMLSize_t &index) const override {
    for (XMLSize_t i = 0; i < getLength(); ++i)
      if (xc::XMLString::equals(getQName(i), qname)) {
        index = i;
        return true;
      }
    return false;
  }
  int getIndex(const XMLCh *const qname) const override {
    XMLSize_t i = 0;
    return getIndex(qname, i) ? static_cast<int>(i) : -1;
  }
  const XMLCh *getType(const XMLCh *const uri, const XMLCh *const local) const override {
    XMLSize_t i = 0;
    return getIndex(uri, local, i) ? getType(i) : nullptr;
  }
  const XMLCh *getType(const XMLCh *const qname) const override {
    XMLSize_t i = 0;
    return getIndex(qname, i) ? getType(i) : nullptr;
  }
  const XMLCh *getValue(const XMLCh *const uri, const XMLCh *const local) const override {
    XMLSize_t i = 0;
    return getIndex(uri, local, i) ? getValue(i) : nullptr;
  }
  const XMLCh *getValue(const XMLCh *const qname) const override {
    XMLSize_t i = 0;
    return getIndex(qname, i) ? getValue(i) : nullptr;
  }

private:
  // i must be below getLength(). A null map has length 0, so the searching methods never get here
  // with one.
  const xc::DOMAttr *at(XMLSize_t i) const { return static_cast<const xc::DOMAttr *>(map_->item(i)); }
  const xc::DOMNamedNodeMap *map_;
};

// The node after node in document order within the document, entering an
// element's or entity reference's children, and an entity reference's
// children standing for it; null after the last.
const xc::DOMNode *next_in_order(const xc::DOMNode *node, bool enter) {
  // Without a child to enter, the climb starts at node itself and stops at the first ancestor that
  // has a next sibling. In <a><b>x</b><c/></a>, the node after x is c: x has no sibling, but its
  // parent b has. The document has neither sibling nor parent, which ends the walk.
  if (enter)
    if (const xc::DOMNode *child = node->getFirstChild())
      return child;
  for (; node; node = node->getParentNode())
    if (const xc::DOMNode *next = node->getNextSibling())
      return next;
  return nullptr;
}

struct Counts {
  std::size_t elements = 0;
  std::size_t attributes = 0;
};

// Enters the same kinds of node as TreeBuilder::build, so elements inside entity references are
// counted too, and a document type's children are not.
Counts count_nodes(const xc::DOMDocument &document) {
  Counts counts;
  for (const xc::DOMNode *node = document.getFirstChild(); node;) {
    const bool element = node->getNodeType() == xc::DOMNode::ELEMENT_NODE;
    if (element) {
      ++counts.elements;
      counts.attributes += node->getAttributes()->getLength();
    }
    node = next_in_order(node, element || node->getNodeType() == xc::DOMNode::ENTITY_REFERENCE_NODE);
  }
  return counts;
}

// Where the next node of a level of the tree goes: under parent (the
// document or an element), after last.
struct Level {
  xalanc::XalanNode *parent;
  xalanc::XalanSourceTreeElement *element; // null at the document's level
  xalanc::XalanNode *last = nullptr;
  const xc::DOMNode *end; // the document node whose children these are
  // Such a level starts as a copy of the one around it, with the same parent, element and last, so
  // its nodes become children of the enclosing element. Only end differs.
  bool transparent = false; // an entity reference's children
};

class TreeBuilder {
public:
  TreeBuilder(WholeTree &tree, const xc::DOMDocument &document) : tree_(tree), document_(document) {}

  // Walks with an explicit stack of levels instead of recursion, so a deeply nested document does
  // not exhaust the call stack. A null node means that the top level has run out of children. The
  // tree numbers nodes as they are created, so each element has to be created before its children
  // and siblings from left to right.
  void build() {
    xalanc::XalanSourceTreeDocument &doc = *tree_.document;
    tree_.first_index = doc.getIndex();
    // The document takes slot 0, since first_index is its own index.
    record(&doc, &document_);
    std::vector<Level> levels{Level{&doc, nullptr, nullptr, &document_}};
    const xc::DOMNode *node = document_.getFirstChild();
    while (!levels.empty()) {
      // done is a copy because pop_back destroys the level, while its last and end are still
      // needed.
      if (!node) {
        // The level's children are placed: back to its parent's next child.
        const Level done = levels.back();
        levels.pop_back();
        if (levels.empty())
          break;
        // Nodes placed from the reference moved last on in the inner copy only. Handing it back
        // makes the next sibling follow them: for a, &e; holding b, then c, the children come out
        // as a, b, c.
        if (done.transparent)
          levels.back().last = done.last;
        node = done.end->getNextSibling();
        continue;
      }
      Level &level = levels.back();
      switch (node->getNodeType()) {
      case xc::DOMNode::ELEMENT_NODE: {
        xalanc::XalanSourceTreeElement *element = element_of(level, static_cast<const xc::DOMElement &>(*node));
        if (node->getFirstChild()) {
          levels.push_back(Level{element, element, nullptr, node});
          node = node->getFirstChild();
          // Skips the step to the next sibling at the bottom of the loop, which is taken from end
          // once this element's level is finished.
          continue;
        }
        break;
      }
      // A CDATA section becomes an ordinary text node. Text directly under the document gets no
      // node in the tree.
      case xc::DOMNode::TEXT_NODE:
      case xc::DOMNode::CDATA_SECTION_NODE:
        if (level.element) {
          const auto &text = static_cast<const xc::DOMCharacterData &>(*node);
          place(level, node, doc.createTextNode(text.getData(), text.getLength(), level.parent, level.last));
        }
        break;
      case xc::DOMNode::COMMENT_NODE: {
        const auto &comment = static_cast<const xc::DOMCharacterData &>(*node);
        place(level, node, doc.createCommentNode(comment.getData(), comment.getLength(), level.parent, level.last));
        break;
      }
      case xc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
        const auto &pi = static_cast<const xc::DOMProcessingInstruction &>(*node);
        place(level, node,
              doc.createProcessingInstructionNode(pi.getTarget(), or_empty(pi.getData()), level.parent, level.last));
        break;
      }
      case xc::DOMNode::ENTITY_REFERENCE_NODE:
        if (node->getFirstChild()) {
          Level inner = level;
          inner.end = node;
          inner.transparent = true;
          levels.push_back(inner);
          node = node->getFirstChild();
          continue;
        }
        break;
      case xc::DOMNode::DOCUMENT_TYPE_NODE:
        declare_unparsed_entities(static_cast<const xc::DOMDocumentType &>(*node));
        break;
      default:
        break;
      }
      node = node->getNextSibling();
    }
  }

private:
  xalanc::XalanSourceTreeElement *element_of(Level &level, const xc::DOMElement &from) {
    const ElementAttributes attributes(from.getAttributes());
    const XMLCh *local = from.getLocalName();
    xalanc::XalanSourceTreeElement *element = tree_.document->createElementNode(
        or_empty(from.getNamespaceURI()), local ? local : from.getTagName(), from.getTagName(), attributes,
        level.parent, level.last);
    // Linked and recorded before build descends, so the children find their parent already in
    // place.
    place(level, &from, element);
    // The tree keeps the element's attributes, perhaps in another order.
    const xalanc::XalanNamedNodeMap *copies = element->getAttributes();
    const xc::DOMNamedNodeMap *originals = from.getAttributes();
    // The original at the same position is tried first, which avoids a lookup by name when the
    // orders agree. If the document has a, b and the tree b, a, both names differ at their
    // positions and both are found by name. A copy with no original of its name is recorded with
    // null, and dom_node_of then returns null for it.
    for (xalanc::XalanSize_t i = 0; copies && i < copies->getLength(); ++i) {
      xalanc::XalanNode *copy = copies->item(i);
      const xc::DOMNode *original = i < originals->getLength() ? originals->item(i) : nullptr;
      if (!original || copy->getNodeName() != xalanc::XalanDOMString(original->getNodeName(), manager()))
        original = originals->getNamedItem(copy->getNodeName().c_str());
      record(copy, original);
    }
    return element;
  }

  // The first child goes through the element, so that the element knows where its children start;
  // later ones are linked straight behind last. The text type is excluded at compile time in the
  // document's branch, which build never reaches with text.
  template <class T> void place(Level &level, const xc::DOMNode *from, T *node) {
    if (!level.element) {
      // The document's few children; the document notes its element.
      if constexpr (!std::is_same_v<T, xalanc::XalanSourceTreeText>)
        tree_.document->appendChildNode(node);
    } else if (level.last) {
      xalanc::XalanSourceTreeHelper::appendSibling(level.last, node);
    } else {
      level.element->appendChildNode(node);
    }
    level.last = node;
    record(node, from);
  }

  // The slot is the distance from the document's index: with first_index 1, a node of index 4 goes
  // to slot 3. Growing the vector fills skipped slots with null pairs, so nodes may be recorded in
  // any order.
  void record(xalanc::XalanNode *node, const xc::DOMNode *from) {
    const std::size_t at = node->getIndex() - tree_.first_index;
    if (at >= tree_.nodes.size())
      tree_.nodes.resize(at + 1);
    tree_.nodes[at] = {node, from};
  }

  void declare_unparsed_entities(const xc::DOMDocumentType &type) {
    const xc::DOMNamedNodeMap *entities = type.getEntities();
    for (XMLSize_t i = 0; entities && i < entities->getLength(); ++i) {
      const auto *entity = static_cast<const xc::DOMEntity *>(entities->item(i));
      // Only an unparsed entity names a notation; parsed ones are passed over.
      if (entity->getNotationName())
        tree_.document->unparsedEntityDeclaration(entity->getNodeName(), or_empty(entity->getPublicId()),
                                                  or_empty(entity->getSystemId()), entity->getNotationName());
    }
  }

  xalanc::MemoryManager &manager() { return xalanc::XalanMemMgrs::getDefaultXercesMemMgr(); }

  WholeTree &tree_;
  const xc::DOMDocument &document_;
};

} // namespace

// Defined here because destroying the unique_ptr needs the complete document type, which the
// header only forward-declares.
WholeTree::WholeTree() = default;
WholeTree::~WholeTree() = default;

// Counting takes a pass of its own because the bucket counts must be given when the tree's
// document is constructed.
std::unique_ptr<WholeTree> build_whole_tree(const xc::DOMDocument &document) {
  const Counts counts = count_nodes(document);
  auto tree = std::make_unique<WholeTree>();
  tree->document = std::make_unique<xalanc::XalanSourceTreeDocument>(
      xalanc::XalanMemMgrs::getDefaultXercesMemMgr(), false, kPoolBlockSize,
      prime_at_least(std::max(kMinNameBuckets, counts.elements / kNodesPerNameBucket)), kBucketStartSize,
      kPoolBlockSize, prime_at_least(std::max(kMinValueBuckets, counts.attributes / kValuesPerBucket)),
      kBucketStartSize);
  // An estimate of one slot for the document, one for each element and attribute, and about one
  // text per element: 3 elements and 2 attributes reserve 9. Exceeding it costs only a
  // reallocation in record.
  tree->nodes.reserve(1 + 2 * counts.elements + counts.attributes);
  TreeBuilder(*tree, document).build();
  return tree;
}

const xc::DOMNode *dom_node_of(const WholeTree &tree, const xalanc::XalanNode *node) {
  // Indexes mean something only within one tree, so a node of another is turned away first. The
  // document is compared directly, since a document's own owner is null in the DOM.
  if (!node || (node != tree.document.get() && node->getOwnerDocument() != tree.document.get()))
    return nullptr;
  const std::size_t at = node->getIndex() - tree.first_index;
  // An index below first_index wraps round to a huge number and fails the bounds check. Comparing
  // the stored pointer rejects a node that was never recorded.
  return at < tree.nodes.size() && tree.nodes[at].first == node ? tree.nodes[at].second : nullptr;
}

xalanc::XalanNode *tree_node_of(WholeTree &tree, const xc::DOMNode *node) {
  // A built tree holds at least the document's pair, so the map is filled once and is not empty
  // afterwards. Pairs with a null side are left out, so looking up a null node gives null.
  if (tree.tree_by_dom.empty()) {
    tree.tree_by_dom.reserve(tree.nodes.size());
    for (const auto &[copy, original] : tree.nodes)
      if (copy && original)
        tree.tree_by_dom.emplace(original, copy);
  }
  const auto it = tree.tree_by_dom.find(node);
  return it == tree.tree_by_dom.end() ? nullptr : it->second;
}

} // namespace velmora::xmldom
