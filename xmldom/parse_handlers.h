// The parse's error handler and the resolver that keeps a parse from
// reaching outside its input.
#pragma once

#include "xmldom_internal.h"

#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

#include <cstddef>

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

// The room a parse gives entity expansion. The characters a document
// produces (its text and its attribute values) may pass the document's own
// size by at most `characters` (the setting VELMORA_XML_EXPANSION_LIMIT,
// default 4 MiB): only an entity's replacement text, or a default value of
// the DTD, makes more characters than the document's bytes. No single block
// the parser asks for while it parses may be larger than `block` (four
// times the document's size, the most a value of it can take as the
// parser's text, plus that room): a value grown by references before the
// parser hands it over ends the parse just the same.
struct ExpansionRoom {
  std::size_t characters = 0;
  std::size_t block = 0;
};
ExpansionRoom expansion_room(std::size_t document_size);

// The parser's memory: blocks from the process's own manager, through
// one manager that lives as long as the process (a document, or a clone of
// it, may outlive its parse). While a parse of this thread runs (a Parsing
// guard), a block past its room is refused with the parser's
// out-of-memory exception, which ends the parse.
class BoundedMemory : public xc::MemoryManager {
public:
  static BoundedMemory &instance();
  xc::MemoryManager *getExceptionMemoryManager() override;
  void *allocate(XMLSize_t size) override;
  void deallocate(void *p) override;
  // Limits the blocks of this thread's parse for the life of the guard.
  class Parsing {
  public:
    explicit Parsing(std::size_t block);
    ~Parsing();
    Parsing(const Parsing &) = delete;
    Parsing &operator=(const Parsing &) = delete;
    // Whether a block was refused.
    bool refused() const { return refused_; }

  private:
    friend class BoundedMemory;
    std::size_t block_;
    bool refused_ = false;
    Parsing *outer_;
  };

private:
  BoundedMemory() = default;
};

// The document parser that counts the characters it is handed and ends the
// parse (recorded as a fatal error, then EntityRefused) when they pass the
// document's size plus the room.
class BoundedDOMParser : public xc::XercesDOMParser {
public:
  BoundedDOMParser(Q7XDOMErrorHandler &handler, std::size_t document_size, std::size_t room)
      : xc::XercesDOMParser(nullptr, &BoundedMemory::instance()), handler_(handler), room_(room),
        most_(document_size + room) {}
  // Records the refusal of a document past the room as a fatal error at
  // the place the parse reached.
  void refuse_past_room();
  void docCharacters(const XMLCh *chars, XMLSize_t length, bool cdata) override;
  void startElement(const xc::XMLElementDecl &decl, unsigned int uri, const XMLCh *prefix,
                    const xc::RefVectorOf<xc::XMLAttr> &attributes, XMLSize_t count, bool empty,
                    bool root) override;
  // For a parse no validation was asked of: a DOCTYPE that names only an
  // outside DTD (no internal subset) turns validation off and leaves that
  // DTD unread, as if the document had none, so that an entity only it
  // would declare is the undeclared entity it is. Under the scheme "auto"
  // the parser itself would validate against it, and so read it.
  void skip_outside_dtd() { skip_outside_dtd_ = true; }
  void doctypeDecl(const xc::DTDElementDecl &root, const XMLCh *public_id, const XMLCh *system_id,
                   bool internal_subset, bool outside_subset) override;

private:
  void produced(std::size_t n);
  bool skip_outside_dtd_ = false;
  Q7XDOMErrorHandler &handler_;
  std::size_t room_;
  std::size_t most_;
  std::size_t produced_ = 0;
};

// The parser of a document object with its handler, resolver and entity
// expansion limit; they live as long as the parser.
struct ParserSet {
  std::unique_ptr<Q7XDOMErrorHandler> handler;
  std::unique_ptr<Q7XDOMEntityResolver> resolver;
  std::unique_ptr<xc::SecurityManager> security;
};

} // namespace velmora::xmldom
