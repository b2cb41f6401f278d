// The secondary indexes of an SQL table: made, built from the table's rows
// and dropped. An index is a B-tree file in the table's index folder
// ("I_" and the table's file name, beside it), listed in the folder's
// "INDEX.MAP" and named in the data file's header, so that every open of
// the table attaches it and every write keeps it.
//
// One column is indexed by its field (the index serves the query
// language's and SQL's look-ups and ranges on that column); several
// columns by an I-descriptor that joins their values with text marks
// (an SQL index: its dictionary record lists the columns in field 9, the
// optimizer's multi-part look-ups and ordered reads use it). A unique index
// holds each value (the values of a null column excepted) once.
#pragma once

#include <string>
#include <vector>

#include "ddl_statement.h"
#include "table_files.h"

namespace velmora::sdml {

// CREATE [UNIQUE] INDEX name ON table (column [, column]...): a unique
// index is the table's UNIQUE constraint of that name as well.
void create_index(const Statement &st);
// DROP INDEX name ON table: an index of a table UNIQUE constraint takes
// the constraint with it; a column's UNIQUE index stays with its column.
void drop_index(const Statement &st);

// Makes and builds an index of the open table (its descriptor as given),
// refused when two rows hold one value of a unique index: nothing of the
// index is left then.
void add_index(SqlTable &t, const SICA *rec, const IndexDef &def);
// Takes out the index of that name (its map entry and its file); false
// when the table has none.
bool remove_index(const SqlTable &t, const std::string &name);
// The names of the table's indexes.
std::vector<std::string> index_names(const SqlTable &t);

} // namespace velmora::sdml
