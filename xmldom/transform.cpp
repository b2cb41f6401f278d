// XSLT on a document object: the style sheet (a text or a file) is read
// through the library's guarded parse first, so that its external entities,
// outside DTDs and entity bombs are refused as they are for documents; the
// XSLT engine then compiles it with a resolver that refuses every external
// entity, and fetches nothing from the network unless the setting allows it
// (library_entry.cpp). The output goes into a new document, a text or a
// file.
#include "xpath_support.h"

#include <xalanc/XalanTransformer/XalanCompiledStylesheet.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDocument.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeParserLiaison.hpp>
#include <xalanc/XalanTransformer/XalanParsedSource.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xalanc/XercesParserLiaison/FormatterToXercesDOM.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/SAXException.hpp>

#include <sstream>

namespace velmora::xmldom {
namespace {

enum OutputKind { kToFile = 0, kToText = 1, kToDocument = 2 };

constexpr char kNoDetails[] = "no detailed message";
constexpr XMLCh kTextEncoding[] = u"ISO-8859-1";

class RefusingResolver : public xc::EntityResolver {
public:
  xc::InputSource *resolveEntity(const XMLCh *, const XMLCh *system_id) override {
    const XString message = XString(u"The external entity '") + (system_id ? system_id : u"") + u"' is not read";
    throw xc::SAXException(message.c_str());
  }
};

// Reads the style sheet through the guarded parse; false (its errors
// recorded) when it is not well formed or reaches outside. A location with
// a scheme is left to the XSLT engine, which fetches local files only
// unless the network setting allows more.
bool style_sheet_is_sound(const char *style_sheet, bool is_text) {
  if (!is_text && !outside_resource_allowed(from_local(style_sheet).c_str(), nullptr))
    return true; // refused by the fetch itself
  if (!is_text && std::string_view(style_sheet).find(':') != std::string_view::npos)
    return true;
  XDOMObject check;
  const int status = parse_into(check, style_sheet, is_text, SchemaSettings{});
  return status == 0 || status == XDOM_E_PARSE_ERROR;
}

std::string latin1_to_local(const std::string &bytes) {
  XString wide;
  wide.reserve(bytes.size());
  for (unsigned char c : bytes)
    wide.push_back(c);
  return to_local(wide);
}

void transform_failed(const xalanc::XalanTransformer &t) { fail(XDOM_E_TRANSFORM, t.getLastError()); }

// What a transformation reads its source through: the view's support,
// which finds the source's unparsed entities in the whole tree, and its
// liaison for the documents a style sheet reads.
class WholeTreeHelper final : public xalanc::XalanParsedSourceHelper {
public:
  explicit WholeTreeHelper(XPathView &view) : view_(view) {}
  xalanc::DOMSupport &getDOMSupport() override { return *view_.tree_support; }
  xalanc::XMLParserLiaison &getParserLiaison() override { return *view_.tree_liaison; }

private:
  XPathView &view_;
};

// The document's whole tree (the one XPath searches too) as the source of a
// transformation, so that an unchanged document is not copied again.
class WholeTreeSource final : public xalanc::XalanParsedSource {
public:
  WholeTreeSource(XPathView &view, WholeTree &tree) : view_(view), tree_(tree) {}
  xalanc::XalanDocument *getDocument() const override { return tree_.document.get(); }
  // The transformer releases the helper through manager, as the library's
  // own sources make theirs.
  xalanc::XalanParsedSourceHelper *createHelper(xalanc::MemoryManager &manager) const override {
    void *place = manager.allocate(sizeof(WholeTreeHelper));
    return ::new (place) WholeTreeHelper(view_);
  }
  const xalanc::XalanDOMString &getURI() const override { return uri_; }

private:
  XPathView &view_;
  WholeTree &tree_;
  xalanc::XalanDOMString uri_;
};

} // namespace
} // namespace velmora::xmldom

using namespace velmora::xmldom;

void *Q7_XDOMTransform(XDOMObject *handle, const char *styleSheet, int styleSheetIsText, int outputKind,
                       const char *outputFile) {
  try {
    set_dom_status(0);
    XDOMObject &doc = *handle->owner_object();
    WholeTree *tree = nullptr;
    try {
      tree = &whole_tree(doc);
    } catch (...) {
      fail(XDOM_E_INIT);
      return nullptr;
    }
    XDOMInitXSLT();
    if (!styleSheet || (outputKind != kToText && outputKind != kToDocument && !outputFile)) {
      fail(XDOM_E_TRANSFORM, kNoDetails);
      return nullptr;
    }
    if (!style_sheet_is_sound(styleSheet, styleSheetIsText != 0)) {
      fail(XDOM_E_TRANSFORM, "the style sheet is not well formed or refers to outside entities");
      return nullptr;
    }

    const WholeTreeSource source(xpath_view(doc), *tree);
    xalanc::XalanTransformer transformer;
    RefusingResolver resolver;
    transformer.setEntityResolver(&resolver);
    // Problems reach the caller through the error store, not the process's
    // standard error.
    transformer.setErrorStream(nullptr);
    transformer.setWarningStream(nullptr);

    const xalanc::XalanCompiledStylesheet *compiled = nullptr;
    int rc;
    if (styleSheetIsText) {
      std::istringstream text(styleSheet);
      rc = transformer.compileStylesheet(xalanc::XSLTInputSource(&text), compiled);
    } else {
      rc = transformer.compileStylesheet(xalanc::XSLTInputSource(styleSheet), compiled);
    }
    if (rc != 0 || !compiled) {
      transform_failed(transformer);
      return nullptr;
    }

    if (outputKind == kToDocument) {
      xc::DOMImplementation *impl = xc::DOMImplementationRegistry::getDOMImplementation(u"Core");
      std::unique_ptr<XDOMObject> result = new_document_object(impl->createDocument(), true);
      xalanc::FormatterToXercesDOM formatter(result->document, nullptr);
      if (transformer.transform(source, compiled, xalanc::XSLTResultTarget(formatter)) != 0) {
        transform_failed(transformer);
        return nullptr;
      }
      return hand_over(std::move(result));
    }
    if (outputKind == kToText) {
      std::ostringstream out;
      xalanc::XSLTResultTarget target(out);
      target.setEncoding(kTextEncoding);
      if (transformer.transform(source, compiled, target) != 0) {
        transform_failed(transformer);
        return nullptr;
      }
      return handle->keep_text(latin1_to_local(out.str()));
    }
    if (transformer.transform(source, compiled, xalanc::XSLTResultTarget(outputFile)) != 0) {
      transform_failed(transformer);
      return nullptr;
    }
    return const_cast<char *>(outputFile);
  } catch (...) {
    try {
      fail(XDOM_E_TRANSFORM, kNoDetails);
    } catch (...) {
    }
  }
  return nullptr;
}
