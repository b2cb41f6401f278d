// Validation: the document is parsed as Q7_XDOMOpen parses it, with schema
// processing and full constraint checking on for the schema locations
// given; the parse status is the result and the parsed document is dropped.
#include "xmldom_internal.h"

using namespace velmora::xmldom;

int Q7_XDOMValidate(const char *source, int sourceKind, const char *noNamespaceSchema, const char *schemaLocations) {
  constexpr int kFailed = -1;
  const int result = guard_export("XDOMValidate", XDOM_E_PARSE_DOM, kFailed, [&]() -> int {
    set_dom_status(0);
    XDOMInitParser();
    XDOMObject parsed;
    parsed.is_document = true;
    const int status =
        parse_into(parsed, source ? source : "", sourceKind != 0, SchemaSettings{noNamespaceSchema, schemaLocations, true});
    set_dom_status(status);
    return status;
  });
  return result == kFailed ? dom_status() : result;
}
