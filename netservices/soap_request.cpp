// SOAP requests: the process-wide SOAP version, the envelope built from a
// request's header and body texts in the vocabulary of that version, the
// body made from a method and its parameters, the content taken whole from
// a text or a file, the submit through the request engine, the envelope
// written to a file, and the release of the object.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http_internal.h"
#include "velmora/protolog.h"
#include "velmora/soap_request.h"

namespace {

using velmora::net::counted_copy;
using velmora::net::view_of;

constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;
// Names in setSOAPParameters are cut to this length, while loadSOAPContent refuses a longer file
// name.
constexpr size_t kNameMax = 16383; // namespace, method, parameter name and type; a file name

// The envelope's words of one version.
struct Vocabulary {
  const char *envelopeStart;
  const char *envelopeEnd;
  const char *bodyStart;
  const char *bodyEnd;
  const char *envelopeNamespace;
  const char *schemaInstance;
  const char *schema;
  const char *encoding;
};

constexpr Vocabulary kSoap11{
    "<SOAP-ENV:Envelope",
    "</SOAP-ENV:Envelope>",
    "<SOAP-ENV:Body>",
    "</SOAP-ENV:Body>",
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
    "xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\"",
    "xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\"",
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"",
};
constexpr Vocabulary kSoap12{
    "<env:Envelope",
    "</env:Envelope>",
    "<env:Body>",
    "</env:Body>",
    "xmlns:env=\"http://www.w3.org/2001/12/soap-envelope\"",
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"",
    "env:enc=\"http://www.w3.org/2001/12/soap-encoding\"",
};

// Read when a body is made from parameters and again when the envelope is built. A change between
// the two would put a body with one version's prefix into an envelope that declares the other's,
// so set the version first and keep it.
int g_soapVersion = SOAP_VERSION_1_1;

// Version 1.0 has no words of its own and takes those of 1.1.
const Vocabulary &vocabulary() {
  return g_soapVersion == SOAP_VERSION_1_2 ? kSoap12 : kSoap11;
}

// The parts of text between separators (one part for an empty text).
std::vector<std::string_view> split(std::string_view text, unsigned char mark) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(static_cast<char>(mark), at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    // After a trailing separator this equals the text's length, which substr accepts, so the last
    // part is empty.
    at = end + 1;
  }
}

// Values count from 0 here; one that the field lacks reads as empty, the same as one present but
// empty.
std::string_view value_of(std::string_view field, size_t n) {
  const std::vector<std::string_view> values = split(field, kValueMark);
  return n < values.size() ? values[n] : std::string_view();
}

// The old text is freed before the new one is copied, so the new text must not point into the same
// slot.
void replace(STR *slot, std::string_view text) {
  KQfree(slot->data);
  *slot = counted_copy(text);
}

// The null pointer keeps a later replace or freeSOAPRequest from freeing the same block again.
void clear(STR *slot) {
  KQfree(slot->data);
  *slot = STR{0, nullptr};
}

// Value 1 of every field, each followed by a line feed.
std::string first_values(STR fields) {
  std::string out;
  for (std::string_view field : split(view_of(fields), kFieldMark))
    out.append(value_of(field, 0)).push_back('\n');
  return out;
}

// Text made safe inside an element or an attribute value: the markup
// characters written as their entity references.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so an ampersand written as part of a reference is not
  // escaped again. The single quote passes unchanged, as the attributes built here stand in double
  // quotes.
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string limited(STR text) {
  return std::string(view_of(text).substr(0, kNameMax));
}

std::string envelope(const soap_request *soap) {
  // Content that is not empty is the whole envelope, and header, body and version are ignored.
  // That is why the calls that set the header or body also clear the content.
  if (soap->content.length > 0) return std::string(view_of(soap->content));
  const Vocabulary &v = vocabulary();
  std::string out;
  out.append(v.envelopeStart).append("\n  ").append(v.envelopeNamespace).append("\n  ");
  out.append(v.schemaInstance).append("\n  ").append(v.schema).append("\n>\n");
  out.append("\n").append(view_of(soap->header)).append("\n").append(view_of(soap->body)).append("\n");
  out.append(v.envelopeEnd);
  return out;
}

} // namespace

extern "C" {

// Only these exact texts match; surrounding spaces or an empty text give -1, which is not a
// version code.
KQ_EXPORT int parseSOAPVersion(STR text) {
  const std::string_view t = view_of(text);
  if (t == "1.0") return SOAP_VERSION_1_0;
  if (t == "1.1") return SOAP_VERSION_1_1;
  if (t == "1.2") return SOAP_VERSION_1_2;
  return -1;
}

KQ_EXPORT const char *SOAPVersionName(int code) {
  switch (code) {
  case SOAP_VERSION_1_0:
    return "1.0";
  case SOAP_VERSION_1_1:
    return "1.1";
  case SOAP_VERSION_1_2:
    return "1.2";
  default:
    return "Invalid";
  }
}

KQ_EXPORT int setSOAPVersion(STR text) {
  const int code = parseSOAPVersion(text);
  int result = 0;
  if (code < 0) {
    U_logmsg(0, 3, "Invalid SOAP version\n");
    result = 2;
  } else {
    g_soapVersion = code;
  }
  // Logs the version in force, so after an invalid text the line shows the old version, which
  // stays set.
  U_logmsg(0, 4, "set default SOAP version: %s\n", SOAPVersionName(g_soapVersion));
  return result;
}

KQ_EXPORT const char *getSOAPVersion(void) {
  return SOAPVersionName(g_soapVersion);
}

KQ_EXPORT int setSOAPHeader(soap_request *soap, STR fields) {
  if (soap == nullptr) return 0;
  replace(&soap->header, first_values(fields));
  clear(&soap->content);
  return 0;
}

KQ_EXPORT int setSOAPBody(soap_request *soap, STR fields) {
  if (soap == nullptr) return 0;
  replace(&soap->body, first_values(fields));
  clear(&soap->content);
  return 0;
}

KQ_EXPORT int loadSOAPContent(soap_request *soap, STR text, int isContent) {
  if (soap == nullptr) return 0;
  if (isContent != 0) {
    // The header and body are kept but have no effect until the content is cleared or empty.
    replace(&soap->content, view_of(text));
    return 0;
  }
  const std::string name(view_of(text));
  if (name.size() > kNameMax) return SOAP_FILE_NOT_OPENED;
  std::FILE *file = std::fopen(name.c_str(), "rb"); // no line-end translation on this platform
  if (file == nullptr) return SOAP_FILE_NOT_OPENED;
  std::string data;
  // Stays -1 when the seek fails, so one test below covers a failed seek and a failed tell.
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return SOAP_FILE_NOT_READ;
  }
  data.resize(static_cast<size_t>(size));
  const size_t got = std::fread(data.data(), 1, data.size(), file);
  // Must be asked before the file is closed. A file that became shorter after its size was taken
  // ends early without an error, and the text is then cut to what was read.
  const bool at_end = std::feof(file) != 0 || got == data.size();
  std::fclose(file);
  if (got < data.size() && !at_end) return SOAP_FILE_NOT_READ;
  data.resize(got);
  replace(&soap->content, data);
  return 0;
}

KQ_EXPORT int setSOAPParameters(soap_request *soap, STR nameSpace, STR method, STR parameters) {
  if (soap == nullptr) return 0;
  const Vocabulary &v = vocabulary();
  std::string space = limited(nameSpace);
  // A name without a colon gets a prefix, so Orders becomes urn:Orders; one with a colon is kept
  // as given.
  if (space.find(':') == std::string::npos) space.insert(0, "urn:");
  // Names and values are the program's data, never markup of their own.
  space = escaped(space);
  // The cut comes before the escaping, so it cannot split an entity reference; the escaped name
  // may be longer than the limit.
  const std::string name = escaped(limited(method));
  std::string out;
  out.append(v.bodyStart).append("\n");
  out.append("  <ns1:").append(name).append(" xmlns:ns1=\"").append(space).append("\"\n   ");
  out.append(v.encoding).append(">\n");
  // Each field holds a name, a value and a type, in that order.
  for (std::string_view field : split(view_of(parameters), kFieldMark)) {
    const std::string param = escaped(value_of(field, 0).substr(0, kNameMax));
    const std::string value = escaped(value_of(field, 1));
    std::string type(value_of(field, 2).substr(0, kNameMax));
    // A parameter without a name or a value is left out, so an empty parameter text gives a method
    // element with nothing in it.
    if (param.empty() || value.empty()) continue;
    // No type means xsd:string, int becomes xsd:int, and a type that has its own prefix is kept.
    if (type.empty())
      type = "xsd:string";
    else if (type.find(':') == std::string::npos)
      type.insert(0, "xsd:");
    type = escaped(type);
    out.append("    <").append(param).append(" xsi:type=\"").append(type).append("\">");
    out.append(value).append("</").append(param).append(">\n");
  }
  out.append("</ns1:").append(name).append(">\n").append(v.bodyEnd).append("\n");
  replace(&soap->body, out);
  // Otherwise content loaded earlier would still be sent in place of this body.
  clear(&soap->content);
  return 0;
}

KQ_EXPORT STR buildSOAPEnvelope(soap_request *soap) {
  return soap != nullptr ? counted_copy(envelope(soap)) : counted_copy("");
}

KQ_EXPORT int submitSOAPRequest(soap_request *soap, int timeout, STR *headers, STR *body) {
  if (soap == nullptr || soap->request == nullptr) return HTTP_RESULT_ERROR;
  // The envelope is a separate copy owned by this call, so it is freed once the submit has
  // returned, whatever its result.
  STR text = buildSOAPEnvelope(soap);
  const int result = submitRequest(soap->request, timeout, text, headers, body);
  KQfree(text.data);
  return result;
}

KQ_EXPORT int writeSOAPRequest(soap_request *soap, STR fileName) {
  if (soap == nullptr) return 0;
  const std::string name(view_of(fileName));
  const std::string text = envelope(soap);
  std::FILE *file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return SOAP_FILE_NOT_OPENED;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered bytes may reach the file only at the close, so a failed close also counts as a failed
  // write. The close is done even when the write fell short.
  const bool closed = std::fclose(file) == 0;
  return written && closed ? 0 : SOAP_FILE_NOT_READ;
}

KQ_EXPORT int getSOAPRequestText(soap_request *soap, STR *text) {
  if (text == nullptr) return 0;
  *text = soap != nullptr ? counted_copy(envelope(soap)) : counted_copy("");
  return 0;
}

KQ_EXPORT int freeSOAPRequest(soap_request *soap) {
  if (soap == nullptr || soap->refs <= 0) return 0;
  // Other holders remain, so only the count goes down. The last release frees the HTTP request and
  // the three texts before the object that points to them.
  if (--soap->refs > 0) return 0;
  freeRequest(soap->request);
  KQfree(soap->header.data);
  KQfree(soap->body.data);
  KQfree(soap->content.data);
  KQfree(soap);
  return 0;
}
}

namespace velmora::net {

// Lets getSOAPFault look for the fault in the namespace that goes with the current version.
int soap_version() {
  return g_soapVersion;
}

} // namespace velmora::net
