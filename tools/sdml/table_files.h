// What the table statements of sdml share beyond the catalog's files
// (catalog_io.h): an SQL table opened with its descriptor, the column
// numbering of the descriptor's lists, foreign keys' referenced tables,
// CHECK fields, dictionary items and constraint names. Each routine throws Refused when it cannot do
// its work.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog_io.h"
#include "ddl_statement.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/kqstr.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {

constexpr uint32_t kLiteralDefault = 3u << SICA_COL_DEFAULT_SHIFT;

// An SQL table of the account named by its VOC pointer: its paths and the
// file opened with its descriptor.
struct SqlTable {
  std::string name, data_path, dict_path;
  std::unique_ptr<OpenFile> file;
  Descriptor descriptor;
};
// Opens the named SQL table (with extra open flags: DBO_ALLOW_T41 lets a
// view's file open too); refused for a name that is no file or no SQL
// table.
SqlTable open_sql_table(const std::string &name, int extra_flags = 0);

// The column numbers of the catalog's column lists: a data column's field
// position, "0 k" for key part k.
struct Layout {
  std::map<std::string, int> field;   // data column -> field position
  std::map<std::string, int> keypart; // key column -> key part
  std::string list(const std::vector<std::string> &names) const;
};

// What a foreign key's referenced table is.
struct Referenced {
  std::string name, data_path;
  bool sql = false;
  std::string columns; // its column list for the key
};
Referenced referenced_table(const ForeignKey &fk);
// The field positions a CHECK expression reads: each word that names a
// data column.
std::string check_fields(const std::string &text, const Layout &layout);
// A data column's dictionary item.
std::string d_item(int pos, const Column &c, const std::string &assoc);
// The incoming side of a foreign key, in the referenced SQL table's
// descriptor: added (add) or taken out.
void incoming_entry(const std::string &data_path, const sicarefer &entry, bool add);
// The session's authorization id is an SQL administrator's.
bool is_sql_administrator();
// The length word of a column's SICA entry: a DECIMAL or NUMERIC
// column's scale (its precision stays in its display format), else its
// length.
uint16_t sica_length(const Column &c);
std::string constraint_name(const std::string &given, const std::string &table, const char *kind, size_t n);

} // namespace velmora::sdml
