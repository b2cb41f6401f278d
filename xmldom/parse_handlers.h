// The parse's error handler and the resolver that keeps a parse from
// reaching outside its input.
#pragma once

#include "xmldom_internal.h"

#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

namespace velmora::xmldom {

// Records each error (29) and fatal error (30) of a parse, with its file,
// line, column and message; warnings are ignored. last_code is the code of
// the last one, 0 when none.
class Q7XDOMErrorHandler : public xc::ErrorHandler {
public:
  ~Q7XDOMErrorHandler() override = default;
  void warning(const xc::SAXParseException &) override {}
  void error(const xc::SAXParseException &e) override;
  void fatalError(const xc::SAXParseException &e) override;
  void resetErrors() override { last_code = 0; }
  // Records the refusal of an outside entity as a fatal error.
  void refuse(const XMLCh *system_id, int line, int column, const XMLCh *message);

  int last_code = 0;
};

// Thrown through the parser when an outside entity is refused: the parse
// ends at once (its unwinding releases what the parser held).
struct EntityRefused {};

// Refuses every external entity and outside DTD subset (each refusal is
// recorded as a fatal error and ends the parse), and lets schema documents
// load from local files only, from the network only under the setting of
// outside_resource_allowed().
class Q7XDOMEntityResolver : public xc::XMLEntityResolver {
public:
  explicit Q7XDOMEntityResolver(Q7XDOMErrorHandler &handler) : handler_(handler) {}
  xc::InputSource *resolveEntity(xc::XMLResourceIdentifier *resource) override;

private:
  xc::InputSource *refuse(xc::XMLResourceIdentifier *resource, const char16_t *what);
  Q7XDOMErrorHandler &handler_;
};

// The parser of a document object with its handler, resolver and entity
// expansion limit; they live as long as the parser.
struct ParserSet {
  std::unique_ptr<Q7XDOMErrorHandler> handler;
  std::unique_ptr<Q7XDOMEntityResolver> resolver;
  std::unique_ptr<xc::SecurityManager> security;
};

} // namespace velmora::xmldom
