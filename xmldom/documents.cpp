// Document objects and the handle object itself: open (parse), create,
// write, close, and the owner-document and is-document questions.
#include "parse_handlers.h"

#include <xercesc/dom/impl/DOMDocumentImpl.hpp>

#include <cstring>

XDOMObject::XDOMObject() = default;

// A document is released here only if this object owns it. A shared one just loses this object's
// share and lives on while others hold it. The parser goes after the documents, and the parse set
// last.
XDOMObject::~XDOMObject() {
  // The XPath view goes before the document it shows.
  view.reset();
  if (owns_document && document)
    document->release();
  shared_document.reset();
  parser.reset();
  parse_set.reset();
}

// The returned pointer refers to this object's own string: it holds until the next keep_text or
// until the object is closed, and the caller must not free it.
char *XDOMObject::keep_text(std::string t) {
  text = std::move(t);
  text_set = true;
  return text.data();
}

namespace velmora::xmldom {

// doc must not be null. The encoding is the one the input was read in, else the one in the XML
// declaration, else utf-8, so a created document with no declared encoding gets utf-8.
std::unique_ptr<XDOMObject> new_document_object(xc::DOMDocument *doc, bool owns) {
  auto obj = std::make_unique<XDOMObject>();
  obj->document = doc;
  obj->node = doc;
  obj->is_document = true;
  obj->owner = obj.get();
  obj->owns_document = owns;
  const XMLCh *encoding = doc->getInputEncoding();
  if (!encoding || !*encoding)
    encoding = doc->getXmlEncoding();
  obj->encoding = encoding && *encoding ? XString(encoding) : XString(u"utf-8");
  return obj;
}

std::unique_ptr<XDOMObject> new_shared_document_object(std::shared_ptr<xc::DOMDocument> doc,
                                                       std::shared_ptr<XPathView> view) {
  // Built as non-owning, because the shared pointer frees the document; releasing it in the
  // destructor as well would free it twice. doc.get() is read before doc is moved away.
  auto obj = new_document_object(doc.get(), false);
  obj->shared_document = std::move(doc);
  obj->view = std::move(view);
  return obj;
}

std::unique_ptr<XDOMObject> new_node_object(XDOMObject *owner, xc::DOMNode *node) {
  auto obj = std::make_unique<XDOMObject>();
  obj->node = node;
  // The owner is a plain pointer that keeps nothing alive, so the document's object must stay open
  // as long as its node handles are used.
  obj->owner = owner->owner_object();
  return obj;
}

xc::DOMDocument *document_of(XDOMObject *handle) {
  // In the DOM, getOwnerDocument returns null for a document node, so that case is answered with
  // the node itself.
  if (handle->node->getNodeType() == xc::DOMNode::DOCUMENT_NODE)
    return static_cast<xc::DOMDocument *>(handle->node);
  return handle->node->getOwnerDocument();
}

// Node objects are created without an encoding, so theirs is read from the owner. The reference is
// valid only while that object lives.
const XString &encoding_of(XDOMObject *handle) {
  return handle->is_document ? handle->encoding : handle->owner_object()->encoding;
}

// The setter belongs to the Xerces implementation class, not to the DOMDocument interface, hence
// the cast. A document of another class is left unchanged.
void set_declared_encoding(xc::DOMDocument *doc, const XMLCh *name) {
  if (auto *impl = dynamic_cast<xc::DOMDocumentImpl *>(doc))
    impl->setXmlEncoding(name);
}

} // namespace velmora::xmldom

using namespace velmora::xmldom;

XDOMObject *Q7_XDOMOpen(const char *source, int sourceKind) {
  return guard_export("XDOMOpen", XDOM_E_PARSE_DOM, static_cast<XDOMObject *>(nullptr), [&]() -> XDOMObject * {
    set_dom_status(0);
    XDOMInitParser();
    auto obj = std::make_unique<XDOMObject>();
    obj->is_document = true;
    obj->owner = obj.get();
    if (!source)
      source = "";
    // On failure the status is copied out before the return, because obj is destroyed there and
    // its status with it.
    if (parse_into(*obj, source, sourceKind != 0, SchemaSettings{}) != 0) {
      set_dom_status(obj->status);
      return nullptr;
    }
    return hand_over(std::move(obj));
  });
}

XDOMObject *Q7_XDOMCreateRoot(const XMLConfig *options) {
  return guard_export("XDOMCreateRoot", XDOM_E_CREATE_DOCUMENT, static_cast<XDOMObject *>(nullptr),
                      [&]() -> XDOMObject * {
                        set_dom_status(0);
                        XDOMInitParser();
                        xc::DOMImplementation *impl = xc::DOMImplementationRegistry::getDOMImplementation(u"Core");
                        xc::DOMDocument *doc = impl ? impl->createDocument() : nullptr;
                        if (!doc) {
                          fail(XDOM_E_CREATE_DOCUMENT);
                          return nullptr;
                        }
                        if (options) {
                          // The encoding has to be declared before new_document_object, which
                          // reads it back into the handle. An empty option leaves the utf-8
                          // default in force.
                          if (options->encoding[0])
                            set_declared_encoding(doc, from_local(options->encoding).c_str());
                          doc->setXmlStandalone(options->standalone != 0);
                        }
                        return hand_over(new_document_object(doc, true));
                      });
}

// With a file name the result is the caller's own pointer, returned as a sign of success. Without
// one it is text held by the handle, replaced by the next text kept there. Null means failure.
char *Q7_XDOMWrite(XDOMObject *handle, const XMLConfig *options, const char *fileName) {
  return guard_export("XDOMWrite", XDOM_E_EXCEPTION, static_cast<char *>(nullptr), [&]() -> char * {
    set_dom_status(0);
    const XString &encoding = encoding_of(handle);
    if (encoding.empty()) {
      fail(XDOM_E_NO_ENCODING);
      return nullptr;
    }
    std::string text;
    if (!write_node(handle->node, encoding, options, fileName, fileName ? nullptr : &text)) {
      set_dom_status(error_code());
      return nullptr;
    }
    if (fileName)
      return const_cast<char *>(fileName);
    return handle->keep_text(std::move(text));
  });
}

int Q7_XDOMClose(XDOMObject *handle) {
  // Taking the pointer into a unique_ptr runs the destructor at return; a null handle is harmless.
  std::unique_ptr<XDOMObject> closing(handle);
  return 0;
}

int Q7_XDOMCloseHandle(XDOMObject *handle) { return Q7_XDOMClose(handle); }

int Q7_XDOMIsDoc(XDOMObject *handle) { return handle && handle->is_document ? 1 : 0; }

XDOMObject *Q7_XDOMGetOwnerDocument(XDOMObject *handle) {
  return guard_export("XDOMGetOwnerDocument", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr),
                      [&]() -> XDOMObject * {
                        set_dom_status(0);
                        xc::DOMDocument *doc = document_of(handle);
                        if (!doc) {
                          fail(XDOM_E_NO_DOCUMENT_NODE);
                          return nullptr;
                        }
                        // The result is a new handle, separate from the one that opened the
                        // document. new_node_object gives it no ownership, so the original must
                        // stay open.
                        return hand_over(new_node_object(handle, doc));
                      });
}
