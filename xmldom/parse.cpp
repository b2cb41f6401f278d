// Parsing XML text or files into a document object. Every parse runs with
// a resolver that refuses external entities and outside DTD subsets (a
// document whose DOCTYPE names only an outside DTD is read without it and
// without validation, unless validation was asked for) and
// fetches schema documents from local files only (network locations only
// when the setting allows), with a limit on the count of entity
// expansions and a room for the characters they may add (ExpansionRoom),
// so that an input cannot read local files, reach the network or blow up
// in memory.
#include "parse_handlers.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::xmldom {
namespace {

constexpr char kNetworkSetting[] = "VELMORA_XML_NETWORK";
constexpr char kNetworkAllowed[] = "allow";
constexpr char kExpansionSetting[] = "VELMORA_XML_EXPANSION_LIMIT";
constexpr std::size_t kDefaultExpansion = std::size_t{4} << 20;
// A value of the document becomes at most this many bytes of the parser's
// text: two bytes a character, in a buffer that doubles.
constexpr std::size_t kTextBytesPerByte = 4;

// The room of the setting: a count of characters, else the default.
std::size_t expansion_setting() {
  const char *text = std::getenv(kExpansionSetting);
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultExpansion;
  char *end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' ? static_cast<std::size_t>(n) : kDefaultExpansion;
}

// The size of the document a parse reads: the text's, or the file's (0
// when it cannot be had; the parse then fails by itself).
std::size_t document_size(const char *source, bool from_text) {
  if (from_text) return std::strlen(source);
  struct stat st {};
  return ::stat(source, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The refusal of a document past the room, as a fatal error of the parse.
std::u16string past_room_message(std::size_t room) {
  const std::string text = "The document's entity expansions pass the room of " + std::to_string(room) +
                           " characters beyond its own size (" + kExpansionSetting + ")";
  return std::u16string(text.begin(), text.end());
}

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

ExpansionRoom expansion_room(std::size_t document_size) {
  ExpansionRoom r;
  r.characters = expansion_setting();
  r.block = kTextBytesPerByte * document_size + r.characters;
  return r;
}

namespace {
// The guard of the parse this thread runs, if any.
thread_local BoundedMemory::Parsing *t_parsing = nullptr;
} // namespace

BoundedMemory &BoundedMemory::instance() {
  static BoundedMemory *memory = new BoundedMemory; // never destroyed: documents may outlive everything
  return *memory;
}

xc::MemoryManager *BoundedMemory::getExceptionMemoryManager() {
  return xc::XMLPlatformUtils::fgMemoryManager;
}

void *BoundedMemory::allocate(XMLSize_t size) {
  if (Parsing *p = t_parsing; p != nullptr && size > p->block_) {
    p->refused_ = true;
    throw xc::OutOfMemoryException();
  }
  return xc::XMLPlatformUtils::fgMemoryManager->allocate(size);
}

void BoundedMemory::deallocate(void *p) {
  xc::XMLPlatformUtils::fgMemoryManager->deallocate(p);
}

BoundedMemory::Parsing::Parsing(std::size_t block) : block_(block), outer_(t_parsing) {
  t_parsing = this;
}

BoundedMemory::Parsing::~Parsing() {
  t_parsing = outer_;
}

void BoundedDOMParser::refuse_past_room() {
  const xc::Locator *at = getScanner() != nullptr ? getScanner()->getLocator() : nullptr;
  handler_.refuse(at ? at->getSystemId() : nullptr, at ? static_cast<int>(at->getLineNumber()) : 0,
                  at ? static_cast<int>(at->getColumnNumber()) : 0, past_room_message(room_).c_str());
}

void BoundedDOMParser::produced(std::size_t n) {
  produced_ += n;
  if (produced_ <= most_) return;
  refuse_past_room();
  throw EntityRefused{};
}

void BoundedDOMParser::doctypeDecl(const xc::DTDElementDecl &root, const XMLCh *public_id, const XMLCh *system_id,
                                   bool internal_subset, bool outside_subset) {
  xc::XercesDOMParser::doctypeDecl(root, public_id, system_id, internal_subset, outside_subset);
  if (!skip_outside_dtd_ || internal_subset || !outside_subset) return;
  getScanner()->setValidationScheme(xc::XMLScanner::Val_Never);
  getScanner()->setLoadExternalDTD(false);
  getScanner()->setHasNoDTD(true);
}

void BoundedDOMParser::docCharacters(const XMLCh *chars, XMLSize_t length, bool cdata) {
  produced(length);
  xc::XercesDOMParser::docCharacters(chars, length, cdata);
}

void BoundedDOMParser::startElement(const xc::XMLElementDecl &decl, unsigned int uri, const XMLCh *prefix,
                                    const xc::RefVectorOf<xc::XMLAttr> &attributes, XMLSize_t count, bool empty,
                                    bool root) {
  std::size_t n = 0;
  for (XMLSize_t i = 0; i < count; ++i)
    n += xc::XMLString::stringLen(attributes.elementAt(i)->getValue());
  produced(n);
  xc::XercesDOMParser::startElement(decl, uri, prefix, attributes, count, empty, root);
}

int parse_into(XDOMObject &obj, const char *source, bool from_text, const SchemaSettings &schemas) {
  const std::size_t size = document_size(source, from_text);
  const ExpansionRoom room = expansion_room(size);
  auto set = std::make_unique<ParserSet>();
  set->handler = std::make_unique<Q7XDOMErrorHandler>();
  set->resolver = std::make_unique<Q7XDOMEntityResolver>(*set->handler);
  set->security = std::make_unique<xc::SecurityManager>();
  auto parser = std::make_unique<BoundedDOMParser>(*set->handler, size, room.characters);
  if (!schemas.validation_asked) parser->skip_outside_dtd();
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
  {
    // The room holds while the parser reads, not for what is done with the
    // document after.
    BoundedMemory::Parsing limited(room.block);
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
    } catch (const xc::OutOfMemoryException &) {
      obj.status = XDOM_E_PARSE_FATAL;
      if (limited.refused()) {
        parser->refuse_past_room();
      } else {
        record_error(XDOM_E_PARSE_DOM);
      }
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
