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
// The same for the table's files named by their paths.
SqlTable open_sql_table_at(const std::string &name, const std::string &data_path, const std::string &dict_path,
                           int extra_flags = 0);

// The column numbers of the catalog's column lists: a data column's field
// position, "0 k" for key part k.
struct Layout {
  std::map<std::string, int> field;   // data column -> field position
  std::map<std::string, int> keypart; // key column -> key part
  std::string list(const std::vector<std::string> &names) const;
};

// What a foreign key's referenced table is: the columns it names are its
// primary key (key_kind 0), or a UNIQUE constraint of it (key_kind 1 a
// column's, 2 a table constraint's) whose name, that of its unique index,
// is unique.
struct Referenced {
  std::string name, data_path;
  bool sql = false;
  std::string columns; // its column list for the key
  std::string unique;
  uint32_t key_kind = 0;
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
// The descriptor's columns: data columns by field position, key columns by
// key part.
Layout layout_of(const SICA *rec);
// The file holds at least one record.
bool holds_rows(fdesc *fd);
// Refused unless the session owns the table, holds its ALTER privilege or
// is an SQL administrator.
void may_alter(const SqlTable &t);
// True when the descriptor has a CHECK, UNIQUE or foreign-key constraint of
// that name.
bool named_entry(const SICA *rec, const std::string &name);
// Refused when a foreign key of another table refers to the UNIQUE
// constraint of that name.
void refuse_referenced_unique(const SICA *rec, const std::string &table, const std::string &name);

} // namespace velmora::sdml
