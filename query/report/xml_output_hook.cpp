// The query XML output's routines, installed by the XML layer: the
// statement driver and the report writer reach the TOXML writer through
// them (include/velmora/query_xml_hooks.h).
#include "velmora/query_xml_hooks.h"

namespace velmora::hooks {
namespace {

QueryXml &routines() {
  static QueryXml r;
  return r;
}

} // namespace

void install(const QueryXml &r) { routines() = r; }

const QueryXml &query_xml() { return routines(); }

} // namespace velmora::hooks
