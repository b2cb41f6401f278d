// The XML data functions of BASIC: a document parsed once and held in a
// variable (prepareXML, releaseXML), map data read from it through a
// mapping document (openXMLData, readXMLData, closeXMLData), the library's
// error store (XMLError, XMLGetError) and the session's XML options
// (XMLGetOptions, XMLGetOptionValue, XMLSetOptions). The documents and map
// data are the ones the XDOM and XMAP functions use; these handlers
// convert, check and store as the XML function frame says (xml_args.h).
#include <string>

#include "xml_args.h"
#include "xml_handlers.h"
#include "xml_maps.h"
#include "velmora/xmlengine.h"
#include "velmora/xmloptions.h"

namespace velmora::basic::xmlfn {

namespace {

std::string_view view_of(STR s) {
  return std::string_view(reinterpret_cast<const char *>(s.data), s.data != nullptr && s.length > 0 ? s.length : 0);
}

} // namespace

// prepareXML: file name; document; value.
void op_preparexml() {
  auto [nv, out, r] = operands<3>();
  std::string name;
  if (!text(nv, name)) return;
  const STR n = counted(name);
  XDOMHandle *h = nullptr;
  if (U_xdom_open(&n, kFileName, &h) != 0 || h == nullptr) {
    discard(h);
    return put_code(r, kFailed);
  }
  put_document(out, h);
  put_code(r, kSuccess);
}

// releaseXML: document or node; value.
void op_releasexml() {
  auto [dv, r] = operands<2>();
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  U_xdom_release(h, dv);
  put_code(r, kSuccess);
}

// openXMLData: prepared document, mapping file name; map data; value.
void op_openxmldata() {
  auto [dv, mv, out, r] = operands<4>();
  DocumentArgument mapping;
  if (!mapping.read(mv, kFileName)) return;
  XDOMHandle *data = document_of(dv);
  if (data == nullptr) return put_code(r, kWrongHandle);
  int rc = mapping.open();
  if (rc != kSuccess) return put_code(r, rc);
  XMAPHandle *map = nullptr;
  rc = make_map(data, mapping.handle(), XMAP_MODE_READ, &map);
  // The records are read now; the map is tied to the prepared document
  // while that stays open, also when out is the document's own variable.
  if (rc == kSuccess) put_map(out, map, data);
  put_code(r, rc);
}

// closeXMLData: map data; value.
void op_closexmldata() {
  auto [mv, r] = operands<2>();
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  U_xmap_release(map, mv);
  put_code(r, kSuccess);
}

// readXMLData: map data; record; value.
void op_readxmldata() {
  auto [mv, out, r] = operands<3>();
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  put_code(r, read_record(map, std::string(), out));
}

// XMLError: error text; value.
void op_xmlerror() {
  auto [out, r] = operands<2>();
  STR s{0, nullptr};
  U_xml_get_errtext(&s);
  put_owned_text(out, s);
  put_code(r, kSuccess);
}

// XMLGetError: error code, error text; value.
void op_xmlgeterror() {
  auto [cv, out, r] = operands<3>();
  int code = 0;
  STR s{0, nullptr};
  U_xml_geterror(&code, &s);
  store_int(cv, code);
  put_owned_text(out, s);
  put_code(r, kSuccess);
}

// XMLGetOptions: option list; separator; value.
void op_xmlgetoptions() {
  auto [out, sv, r] = operands<3>();
  std::string separator;
  if (!text(sv, separator)) return;
  if (separator.empty()) separator.push_back(' ');
  U_logmsg(1, kTraceLevel, "%s: sepChar=%.*s\n", "XMLGetOptions", length(separator), separator.data());
  const STR sep = counted(separator);
  STR list{0, nullptr};
  U_xml_getoptions(&list, &sep);
  // The text lies in the option store's buffer: the variable takes a copy.
  put_text(out, view_of(list));
  put_code(r, kSuccess);
}

// XMLGetOptionValue: option name; option value; value.
void op_xmlgetoptionvalue() {
  auto [nv, out, r] = operands<3>();
  std::string name;
  if (!text(nv, name)) return;
  U_logmsg(1, kTraceLevel, "%s: option=%.*s\n", "XMLGetOptionValue", length(name), name.data());
  const STR n = counted(name);
  STR value{0, nullptr};
  if (U_xml_getoptionvalue(&n, &value) != 0) return put_code(r, kFailed);
  put_text(out, view_of(value));
  put_code(r, kSuccess);
}

// XMLSetOptions: option settings; value.
void op_xmlsetoptions() {
  auto [sv, r] = operands<2>();
  std::string settings;
  if (!text(sv, settings)) return;
  U_logmsg(1, kTraceLevel, "%s: options=%.*s\n", "XMLSetOptions", length(settings), settings.data());
  const STR s = counted(settings);
  put_code(r, U_xml_setoptions(&s));
}

} // namespace velmora::basic::xmlfn
