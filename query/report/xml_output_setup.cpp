// The query layer's own check of a TOXML statement before the XML writer
// (xml/, reached through include/velmora/query_xml_hooks.h) sets up its map
// and opens the output file: an output file name of an SQL statement (which
// an SQL client may send) must stay inside the account's XML directory, so
// a name holding a path separator or ".." is refused.
#include <string>

#include "sentence/sentence_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqstr_text.h"
#include "velmora/message_numbers.h"
#include "velmora/query_block.h"

namespace velmora::query {

bool XmlOutputNameAllowed(const queryblock *stmt) {
  auto &cx = compile_context();
  if (!cx.sql_mode || !(stmt->xml_flags & QB_XML_TO)) return true;
  const std::string file = strtext::text(stmt->xml_output);
  if (file.find('/') == std::string::npos && file.find('\\') == std::string::npos &&
      file.find("..") == std::string::npos)
    return true;
  warning(KQMSG_OPEN_FAILED, file.c_str());
  return false;
}

} // namespace velmora::query
