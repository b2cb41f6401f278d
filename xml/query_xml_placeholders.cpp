// Stand-ins for the parts of the query XML output that come later: the
// column preparation (grouping, mapped names, the element tree), the DTD
// and schema writers and the record output. Listed in docs/placeholders.md.
#include "velmora/query_block.h"

extern "C" {

// The XML column list stays empty.
void XMLGroupColumns(queryblock *) {}

// Nothing to prepare: 0.
int XMLPrepareMappedOutput(queryblock *) { return 0; }

// No DTD or schema is written: 0.
int XMLWriteSchema(queryblock *) { return 0; }

// The element names stay as the map state gives them.
void XMLBuildElementNames(queryblock *) {}

// A record writes nothing of its own: 0.
int XMLWriteRecord(queryblock *) { return 0; }

} // extern "C"
