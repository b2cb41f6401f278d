// The home's catalog tables as an account's own queries read them (a
// client's list of tables and list of columns): the VOC pointers
// "KQ_TABLES" and "KQ_COLUMNS" with their dictionaries, and the column
// entries a table's statements keep.
//
// A "KQ_TABLES" entry lists its table's columns in field 5 (one value per
// column, in table order). A "KQ_COLUMNS" entry is keyed schema, text mark,
// table, text mark, column; its fields:
//   1 the type name; 2 the field position (0 for a key part); 3 value 1 the
//   place among its association's data members, value 2 its place in the
//   association key counted after the table's key parts; 4 the numeric
//   precision; 5 the character length; 6 the numeric scale; 7 the radix;
//   8 "YES" or "NO" (nullable); 9 remarks; 10 "S" or "M" (single or
//   multivalued); 11 the table's owner (a list of columns unnests the
//   table's entry on its columns, through which its owner cannot be read);
//   12, 13 and 14 the key's three parts (schema, table, column), which a
//   join compares as the columns of the entry.
#pragma once

#include <string>
#include <vector>

#include "ddl_statement.h"
#include "table_files.h"

namespace velmora::sdml {

// Gives the account's VOC the pointers to the two catalog tables (each
// with a dictionary made once beside the table); an existing VOC entry of
// that name is left alone.
void give_account_catalog_pointers();

// Writes the column entries of columns of table and appends their names to
// the table's "KQ_TABLES" entry; a table without an entry gets none.
void add_column_entries(const std::string &schema, const std::string &table, const std::vector<Column> &columns,
                        const Layout &layout, const std::vector<Association> &associations);

// Deletes the column entries of table (the names listed by its "KQ_TABLES"
// entry); called before that entry goes.
void drop_column_entries(const std::string &schema, const std::string &table);

} // namespace velmora::sdml
