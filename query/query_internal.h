// What the driver, the parser's set-up and the release share inside the
// query folder, and the routines of the compiler's later parts they call
// (their present bodies: docs/placeholders.md).
#pragma once

#include <string>

#include "velmora/query_block.h"
#include "velmora/query_catalog.h"

namespace velmora::query {

// The parser's current name record (the field an action is reading) and
// the switch that lets IdNameRecord keep an existing one.
colref *&name_record_slot();
bool &name_record_reuse();
// The parser's work registers that ExpAliasUse reads.
struct WorkRegisters {
  int where_depth = 0;
  int subquery_level = 0;
  int when_depth[9] = {};
};
WorkRegisters &work_registers();

// Appends the raw input text of the current word (from start up to end)
// to the echo and returns the echo.
std::string &LexAppendRaw(const unsigned char *end, const unsigned char *start, std::string &echo);

// The routines this layer gives the catalog's query helpers (installed at
// the layer's start, layer_hooks.cpp).
velmora::qcat::EngineRoutines catalog_routines();

} // namespace velmora::query

extern "C" {
// Output columns and sort keys of the current block.
outcol *AddItemColumn(colref *ref, int total, int average, int percent, int percent_value, int calculate,
                      void *colattr, int kind);
int AddSortKey(colref *ref, int descending, int explode, int column, void *colattr);
// The recorded parts of a union.
void FreeUnionParts(void);
// The buffered row of an SQL view written with the next key; the parser
// state exchanged for an UPDATE's association rows.
int FlushUpdateRow(queryblock *stmt, tableref *table, STR next_key);
void SwapParserState(stmthdr *header, tableref *table, int mode);
}
