// Parsing XML text or files into a document object. Every parse runs with
// a resolver that refuses external entities and outside DTD subsets (a
// document whose DOCTYPE names only an outside DTD is read without it and
// without validation, unless validation was asked for) and
// fetches schema documents from local files only (network locations only
// when the setting allows), and with an entity expansion limit, so that an
// input cannot read local files, reach the network or blow up in memory.
#include "parse_handlers.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <cstring>

namespace velmora::xmldom {
namespace {

constexpr char kNetworkSetting[] = "VELMORA_XML_NETWORK";
constexpr char kNetworkAllowed[] = "allow";

void record_parse_error(int code, const xc::SAXParseException &e) {
  record_error(code, default_local(e.getSystemId()).c_str(), static_cast<int>(e.getLineNumber()),
               static_cast<int>(e.getColumnNumber()), default_local(e.getMessage()).c_str());
}

// The scheme of a URI ("http" of "http://..."), empty when it has none.
std::u16string scheme_of(const XMLCh *uri) {
  std::u16string scheme;
  if (!uri)
    return scheme;
  for (const XMLCh *p = uri; *p; ++p) {
    const XMLCh c = *p;
    const bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    if (c == u':')
      return scheme.size() >= 2 ? scheme : std::u16string();
    if (!(alpha || (!scheme.empty() && other)))
      return {};
    scheme.push_back(c >= u'A' && c <= u'Z' ? static_cast<XMLCh>(c + 32) : c);
  }
  return {};
}

bool is_local(const XMLCh *uri) {
  const std::u16string s = scheme_of(uri);
  return s.empty() || s == u"file";
}

// The parser of a document for which no validation was asked: a DOCTYPE
// that names only an outside DTD (no internal subset) turns validation off
// and leaves that DTD unread, as if the document had none, so that an
// entity only it would declare is the undeclared entity it is. Under the
// scheme "auto" the parser itself would validate against it, and so read it.
class ParserWithoutOutsideDtd : public xc::XercesDOMParser {
public:
  void doctypeDecl(const xc::DTDElementDecl &root, const XMLCh *const public_id, const XMLCh *const system_id,
                   const bool internal_subset, const bool outside_subset) override {
    xc::XercesDOMParser::doctypeDecl(root, public_id, system_id, internal_subset, outside_subset);
    if (internal_subset || !outside_subset)
      return;
    getScanner()->setValidationScheme(xc::XMLScanner::Val_Never);
    getScanner()->setLoadExternalDTD(false);
    getScanner()->setHasNoDTD(true);
  }
};

} // namespace

bool network_allowed() {
  const char *setting = std::getenv(kNetworkSetting);
  return setting && std::strcmp(setting, kNetworkAllowed) == 0;
}

bool outside_resource_allowed(const XMLCh *system_id, const XMLCh *base) {
  const bool local = scheme_of(system_id).empty() ? is_local(base) : is_local(system_id);
  return local || network_allowed();
}

void Q7XDOMErrorHandler::error(const xc::SAXParseException &e) {
  last_code = XDOM_E_PARSE_ERROR;
  record_parse_error(XDOM_E_PARSE_ERROR, e);
}

void Q7XDOMErrorHandler::refuse(const XMLCh *system_id, int line, int column, const XMLCh *message) {
  last_code = XDOM_E_PARSE_FATAL;
  record_error(XDOM_E_PARSE_FATAL, default_local(system_id).c_str(), line, column, default_local(message).c_str());
}

void Q7XDOMErrorHandler::fatalError(const xc::SAXParseException &e) {
  last_code = XDOM_E_PARSE_FATAL;
  record_parse_error(XDOM_E_PARSE_FATAL, e);
}

xc::InputSource *Q7XDOMEntityResolver::refuse(xc::XMLResourceIdentifier *resource, const char16_t *what) {
  XString message = what;
  message += u" '";
  message += resource->getSystemId() ? resource->getSystemId() : u"";
  message += u"' is not read";
  const xc::Locator *at = resource->getLocator();
  handler_.refuse(at ? at->getSystemId() : nullptr, at ? static_cast<int>(at->getLineNumber()) : 0,
                  at ? static_cast<int>(at->getColumnNumber()) : 0, message.c_str());
  // The parse ends here; parse_into() takes the refusal as its status.
  throw EntityRefused{};
}

xc::InputSource *Q7XDOMEntityResolver::resolveEntity(xc::XMLResourceIdentifier *resource) {
  switch (resource->getResourceIdentifierType()) {
  case xc::XMLResourceIdentifier::SchemaGrammar:
  case xc::XMLResourceIdentifier::SchemaImport:
  case xc::XMLResourceIdentifier::SchemaInclude:
  case xc::XMLResourceIdentifier::SchemaRedefine:
    if (outside_resource_allowed(resource->getSystemId(), resource->getBaseURI()))
      return nullptr; // the parser's own resolution
    return refuse(resource, u"The network schema document");
  default:
    return refuse(resource, u"The external entity");
  }
}

int parse_into(XDOMObject &obj, const char *source, bool from_text, const SchemaSettings &schemas) {
  auto set = std::make_unique<ParserSet>();
  set->handler = std::make_unique<Q7XDOMErrorHandler>();
  set->resolver = std::make_unique<Q7XDOMEntityResolver>(*set->handler);
  set->security = std::make_unique<xc::SecurityManager>();
  std::unique_ptr<xc::XercesDOMParser> parser;
  if (schemas.validation_asked)
    parser = std::make_unique<xc::XercesDOMParser>();
  else
    parser = std::make_unique<ParserWithoutOutsideDtd>();
  parser->setValidationScheme(xc::XercesDOMParser::Val_Auto);
  parser->setDoNamespaces(true);
  parser->setDoSchema(false);
  parser->setCreateEntityReferenceNodes(false);
  parser->setErrorHandler(set->handler.get());
  parser->setXMLEntityResolver(set->resolver.get());
  parser->setSecurityManager(set->security.get());
  XString no_ns;
  XString locations;
  if (schemas.no_namespace_schema) {
    no_ns = from_local(schemas.no_namespace_schema);
    parser->setExternalNoNamespaceSchemaLocation(no_ns.c_str());
    parser->setDoSchema(true);
    parser->setValidationSchemaFullChecking(true);
  }
  if (schemas.schema_locations) {
    locations = from_local(schemas.schema_locations);
    parser->setExternalSchemaLocation(locations.c_str());
    parser->setDoSchema(true);
    parser->setValidationSchemaFullChecking(true);
  }

  obj.status = 0;
  try {
    if (from_text) {
      xc::MemBufInputSource input(reinterpret_cast<const XMLByte *>(source), std::strlen(source), kMemoryBufferId,
                                  false);
      parser->parse(input);
    } else {
      const XString path = from_local(source);
      xc::LocalFileInputSource input(path.c_str());
      parser->parse(input);
    }
    obj.status = set->handler->last_code;
  } catch (const EntityRefused &) {
    obj.status = XDOM_E_PARSE_FATAL;
  } catch (const xc::XMLException &e) {
    obj.status = XDOM_E_XML_EXCEPTION + static_cast<int>(e.getCode());
    record_error(obj.status, default_local(e.getMessage()).c_str());
  } catch (const xc::DOMException &e) {
    obj.status = XDOM_E_DOM_EXCEPTION + static_cast<int>(e.code);
    record_error(obj.status, "XDOMParse", static_cast<int>(e.code));
  } catch (...) {
    obj.status = XDOM_E_PARSE_DOM;
    record_error(XDOM_E_PARSE_DOM);
  }
  if (obj.status != 0)
    return obj.status; // the parser, its partial document and the handler go here

  xc::DOMDocument *doc = parser->getDocument();
  obj.document = doc;
  obj.node = doc;
  const XMLCh *encoding = doc->getInputEncoding();
  if (!encoding || !*encoding)
    encoding = doc->getXmlEncoding();
  obj.encoding = encoding && *encoding ? XString(encoding) : XString(u"utf-8");
  doc->normalize();
  obj.parse_set = std::move(set);
  obj.parser = std::move(parser);
  return 0;
}

} // namespace velmora::xmldom
