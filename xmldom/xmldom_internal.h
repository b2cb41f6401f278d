// The XML document library's own declarations: the object behind every
// handle, the error store's recording side, the parser and XSLT starts,
// parsing, writing and the two transcoders.
//
// Every exported routine runs its body through guard_export(), so that no
// C++ exception (Xerces', Xalan's or our own) leaves the library.
#pragma once

#include "velmora/xmldom.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>

#include <memory>
#include <new>
#include <string>

namespace velmora::xmldom {

namespace xc = xercesc;
using XString = std::u16string; // UTF-16, as the parser's XMLCh

class Q7XDOMErrorHandler;
struct ParserSet;
struct XPathView;

// ---- error store (error_store.cpp) -----------------------------------

// Records code with the values its format takes; the same routine as the
// export U_XMLPutErrMsgVar.
void record_error(int code, ...);
void set_dom_status(int status);
int dom_status();
int error_code();
// Records code with its values and makes it the DOM status.
template <class... A> void fail(int code, A... args) {
  record_error(code, args...);
  set_dom_status(code);
}

// ---- library entry (library_entry.cpp) --------------------------------

void XDOMInitParser();
void XDOMInitXSLT();
const XMLConfig *options_record(); // the GetOptions callback's record, or null
// The other five callbacks, passed through unchanged (the mapping routines').
void *cb_open_dictionary(const char *file);
int cb_read_dictionary_item(void *dict, const char *column, int *multivalued, char **conversion, int *length);
void cb_close_dictionary(void *dict);
int cb_convert_value(const char *value, const char *conversion, char **result, int *length, int direction);
void cb_extract_value(const char *record, int field, int value, int subvalue, char **element, int *length,
                      int *value_marks, int *subvalue_marks);

// ---- transcoding (transcode.cpp) --------------------------------------

// UTF-16 to the local code page, and back (the option record's encodings,
// else the parser's default transcoding).
std::string to_local(const XMLCh *text);
std::string to_local(const XString &text);
XString from_local(const char *text);
// The parser's default transcoding, for messages.
std::string default_local(const XMLCh *text);

// One direction's transcoder with the encoding name it was made for.
struct CachedTranscoder {
  std::string name;
  std::unique_ptr<xc::XMLTranscoder> transcoder;
};

// A pair of transcoders fixed when made (from the option record of that
// moment): later changes of the record do not reach them. A mapping object
// keeps one for its whole life.
class LocalCodec {
public:
  LocalCodec();
  LocalCodec(const LocalCodec &) = delete;
  LocalCodec &operator=(const LocalCodec &) = delete;
  ~LocalCodec();
  std::string to_local(const XMLCh *text) const;
  XString from_local(const char *text) const;

private:
  CachedTranscoder in_;
  CachedTranscoder out_;
};

// ---- the object behind a handle (documents.cpp) -----------------------

} // namespace velmora::xmldom

struct XDOMObject {
  int status = 0;
  xercesc::DOMDocument *document = nullptr; // document objects only
  xercesc::DOMNode *node = nullptr;
  xercesc::DOMNode *removed_instruction = nullptr;
  velmora::xmldom::XString encoding;
  // The XSLT library's view of the document (xpath.cpp), made on first
  // need; every document object over one document shares it.
  std::shared_ptr<velmora::xmldom::XPathView> view;
  bool is_document = false;
  XDOMObject *owner = nullptr;
  std::string text; // the text slot
  bool text_set = false;
  // A parsed document belongs to its parser; a built one to the object.
  std::unique_ptr<velmora::xmldom::ParserSet> parse_set; // error handler, resolver, limits
  std::unique_ptr<xercesc::XercesDOMParser> parser;
  bool owns_document = false;
  // A document several objects hold (the one a mapping object builds): it
  // lives while any of them is open.
  std::shared_ptr<xercesc::DOMDocument> shared_document;

  XDOMObject(); // out of line: the members' types are complete in documents.cpp
  XDOMObject(const XDOMObject &) = delete;
  XDOMObject &operator=(const XDOMObject &) = delete;
  ~XDOMObject();

  // Keeps t in the text slot and returns it.
  char *keep_text(std::string t);
  XDOMObject *owner_object() { return owner ? owner : this; }
};

namespace velmora::xmldom {

// A document object over doc; owns says whether closing releases it.
std::unique_ptr<XDOMObject> new_document_object(xc::DOMDocument *doc, bool owns);
// A node object for node, owned by the document object owner.
std::unique_ptr<XDOMObject> new_node_object(XDOMObject *owner, xc::DOMNode *node);
// The document a handle's node belongs to (the node itself for a document).
xc::DOMDocument *document_of(XDOMObject *handle);
// A document object over a document that doc's other holders keep as well,
// sharing their XPath view.
std::unique_ptr<XDOMObject> new_shared_document_object(std::shared_ptr<xc::DOMDocument> doc,
                                                       std::shared_ptr<XPathView> view);
// An XPath view not yet built, for the holders of one document to share.
std::shared_ptr<XPathView> new_xpath_view();
// Notes that the document of handle changes: its XPath view, a snapshot,
// is built again at the next XPath or XSLT use (xpath.cpp).
void note_change(XDOMObject *handle);
// Makes name the document's declared encoding.
void set_declared_encoding(xc::DOMDocument *doc, const XMLCh *name);
// A handle's encoding: its own, or its owner's.
const XString &encoding_of(XDOMObject *handle);

// ---- parsing and writing (parse.cpp, write.cpp) -----------------------

inline constexpr char kMemoryBufferId[] = "Q7XMLMemoryBufferID";

struct SchemaSettings {
  const char *no_namespace_schema = nullptr; // null: none
  const char *schema_locations = nullptr;    // null: none
  bool validation_asked = false; // false: a DOCTYPE naming only an outside DTD is not validated
};

// Parses text (from_text) or the file path into obj (status, parser,
// handler, document, encoding). Returns obj->status.
int parse_into(XDOMObject &obj, const char *source, bool from_text, const SchemaSettings &schemas);
// Serialises node into the file file_name, or with a null file_name into
// *text. A failure is recorded and gives false.
bool write_node(const xc::DOMNode *node, const XString &encoding, const XMLConfig *options, const char *file_name,
                std::string *text);
// Whether an outside resource may be fetched from system_id (relative to
// base): local files always, network locations only when the setting
// VELMORA_XML_NETWORK=allow is in the environment.
bool outside_resource_allowed(const XMLCh *system_id, const XMLCh *base);
bool network_allowed();

// The attribute of element named name ("name", or "local:uri" for a name
// in a namespace); null when there is none.
xc::DOMAttr *find_attribute(xc::DOMElement *element, const XString &name);
// Keeps obj with the caller: the handle the export returns.
inline XDOMObject *hand_over(std::unique_ptr<XDOMObject> obj) { return obj.release(); }

// ---- exception fence ---------------------------------------------------

// Runs body; a DOM exception is recorded as 1000 + its code with tag, any
// other failure as other_code (with tag when other_code is 99); the result
// is then fallback.
template <class R, class F> R guard_export(const char *tag, int other_code, R fallback, F &&body) {
  try {
    return body();
  } catch (const xc::DOMException &e) {
    fail(XDOM_E_DOM_EXCEPTION + static_cast<int>(e.code), tag, static_cast<int>(e.code));
  } catch (const xc::XMLException &e) {
    fail(XDOM_E_XML_EXCEPTION + static_cast<int>(e.getCode()), default_local(e.getMessage()).c_str());
  } catch (...) {
    try {
      if (other_code == XDOM_E_EXCEPTION)
        fail(other_code, tag);
      else
        fail(other_code);
    } catch (...) {
    }
  }
  return fallback;
}

} // namespace velmora::xmldom
