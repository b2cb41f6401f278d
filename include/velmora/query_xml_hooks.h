/*
 * The statement driver's and the report writer's road to the query XML
 * output, which lies in a higher layer (xml/): the XML layer installs its
 * routines at its start; until then a TOXML statement writes nothing of
 * its document and runs as it would otherwise.
 */
#ifndef VELMORA_QUERY_XML_HOOKS_H
#define VELMORA_QUERY_XML_HOOKS_H

#include "velmora/query_block.h"

#ifdef __cplusplus
namespace velmora::hooks {

struct QueryXml {
  // Before the rows are read: the map set-up, the DTD or schema, the
  // output file and the document head. 0 goes on; 1 when only the schema
  // was wanted (SCHEMAONLY: the statement ends normally, nothing listed);
  // -1 ends the statement through the failure exit, the message given.
  int (*start)(queryblock *block) = nullptr;
  // One selected record of the report (row: the row of column values the
  // report writer was handed, or empty); the report writer's result.
  int (*record)(queryblock *block, STR row) = nullptr;
  // The end of the report: the root's end tag (records is the count of
  // records listed), the output file closed.
  void (*finish)(queryblock *block, int records) = nullptr;
  // A statement that fails after its start: the output file closed.
  void (*abandon)() = nullptr;
};

void install(const QueryXml &routines);
const QueryXml &query_xml();

} // namespace velmora::hooks
#endif

#endif
