// The XML output set-up of a TOXML listing before the row loop: the map
// (the default map, or a mapping file with its root), the column groups
// and element names, the DTD or schema, the output file and the document's
// start.
//
// The XML writer's routines are reached through weak references: until
// the XML output is linked in, a TOXML listing prints as a plain report.
// An output file name of an SQL statement (which an SQL client may send)
// must stay inside the account's XML directory: a name holding a path
// separator or ".." is refused.
#include <cstring>
#include <string>

#include "column_text.h"
#include "sentence_internal.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_block.h"

extern "C" {
KQ_EXPORT void XMLMapReset(int mode) __attribute__((weak));
KQ_EXPORT void XMLUseDefaultMap(void) __attribute__((weak));
KQ_EXPORT void XMLSetOutputFlags(uint32_t options) __attribute__((weak));
KQ_EXPORT void XMLMapApplyOptions(void) __attribute__((weak));
KQ_EXPORT int XMLLoadQueryMap(uint32_t options, const char *mapping, const char *xsl) __attribute__((weak));
KQ_EXPORT void XMLMapRootMode(const char *name) __attribute__((weak));
KQ_EXPORT void XMLGroupColumns(queryblock *block) __attribute__((weak));
KQ_EXPORT int XMLPrepareMappedOutput(queryblock *block) __attribute__((weak));
KQ_EXPORT int XMLWriteSchema(queryblock *block) __attribute__((weak));
KQ_EXPORT void XMLBuildElementNames(queryblock *block) __attribute__((weak));
KQ_EXPORT void XMLInitStack(void) __attribute__((weak));
KQ_EXPORT int XMLOpenOutFile(const char *name, const char *extension, int mode) __attribute__((weak));
KQ_EXPORT int XMLMapHasRoot(void) __attribute__((weak));
KQ_EXPORT const char *XMLRootName(int with_prefix) __attribute__((weak));
KQ_EXPORT void XMLWriteHeader(int length, const char *root, int handle, uint32_t options, const char *file)
    __attribute__((weak));
}

namespace velmora::query {
namespace {

using namespace cols;

// Opens the output file for writing, created or truncated.
constexpr int kOpenWrite = 0x301;
constexpr const char *kDefaultRoot = "ROOT";

std::string c_text(STR s) {
  return text(s);
}

// A name that stays inside the XML directory: no separator, no "..".
bool confined_name(const std::string &name) {
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// The root's name of a mapped report: for an SQL statement over several
// tables the first output column's table, else the sentence's file.
std::string root_table(const queryblock *stmt) {
  if (SQLmode && stmt->tables != nullptr && stmt->tables->next != nullptr && stmt->outcols != nullptr &&
      stmt->outcols->ref != nullptr && stmt->outcols->ref->table != nullptr)
    return c_text(stmt->outcols->ref->table->name);
  return stmt->tables != nullptr ? c_text(stmt->tables->name) : std::string();
}

} // namespace

bool XmlOutputSetup(queryblock *stmt, bool *done) {
  *done = false;
  const uint32_t options = stmt->xml_flags;
  if (!(options & QB_XML) || XMLMapReset == nullptr) return true;
  if (!(options & QB_XML_MAPPING)) {
    XMLMapReset(0);
    XMLUseDefaultMap();
    XMLSetOutputFlags(options);
    XMLMapApplyOptions();
  } else {
    const std::string mapping = c_text(stmt->xml_mapping), xsl = c_text(stmt->xml_xsl);
    if (XMLLoadQueryMap(options, mapping.c_str(), xsl.c_str()) == -1) return false;
    XMLMapApplyOptions();
    XMLMapRootMode(root_table(stmt).c_str());
  }
  XMLGroupColumns(stmt);
  if (XMLPrepareMappedOutput(stmt) == -1) return false;
  if ((options & (QB_XML_WITHDTD | QB_XML_WITHSCHEMA)) && XMLWriteSchema(stmt) == -1) return false;
  if (options & QB_XML_SCHEMAONLY) {
    // Only the schema: a success with nothing listed.
    *done = true;
    return true;
  }
  XMLBuildElementNames(stmt);
  XMLInitStack();
  const std::string file = c_text(stmt->xml_output);
  stmt->xml_handle = 0;
  if (options & QB_XML_TO) {
    if (SQLmode && !confined_name(file)) {
      warning(KQMSG_OPEN_FAILED, file.c_str());
      return false;
    }
    const int handle = XMLOpenOutFile(file.c_str(), ".xml", kOpenWrite);
    stmt->xml_handle = handle == -1 ? 0 : handle;
  }
  const std::string root = XMLMapHasRoot() ? std::string(XMLRootName(1)) : std::string(kDefaultRoot);
  XMLWriteHeader(static_cast<int>(root.size()), root.c_str(), stmt->xml_handle, options, file.c_str());
  return true;
}

} // namespace velmora::query
