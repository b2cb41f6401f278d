// The entries of a table's SICA that the row checks read on every checked
// row, parsed once per table information record and kept with it: the data
// columns' names and types by field position, the table UNIQUE
// constraints, the referential entries (texts, the related table's name,
// this table's column list) and the key-part separator.
//
// The record is made on first need and freed with the table information
// (DBfree_sqlinfo). It is made again when the information's SICA is not
// the one it was read from (another record, size or checksum).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "row_text.h"
#include "velmora/sqlinfo.h"

namespace velmora::sqlcatalog {

// A data column at a field position.
struct CheckedColumn {
  bool present = false;
  std::string name;
  int type = 0;
};

// A table UNIQUE constraint: its index name and column list.
struct CheckedUnique {
  std::string name, cols;
};

// A referential entry: get() answers the record DBget_sica_refer would.
struct CheckedRefer {
  int number = 0;
  std::string texts[6]; // name, table, schema, other columns, own columns, unique
  sicarefer ref{};
  std::string related; // "schema.table" or the bare table name
  std::vector<row::ListColumn> own; // this table's columns, parsed
  std::string_view own_text() const { return texts[4]; }
};

} // namespace velmora::sqlcatalog

// The parsed entries of one table information record.
struct row_check_cache {
  const SICA *sica = nullptr;
  std::int32_t size = 0;
  std::uint32_t checksum = 0;
  unsigned char sep = 0;
  std::vector<velmora::sqlcatalog::CheckedColumn> columns; // by field position - 1
  std::vector<velmora::sqlcatalog::CheckedUnique> uniques;
  std::vector<std::unique_ptr<velmora::sqlcatalog::CheckedRefer>> refers; // in section order, up to si_nrefer
};

namespace velmora::sqlcatalog {

// The table's parsed entries, made or made again as needed; never null.
const row_check_cache &check_entries(sqlfinfo *info);
// Frees a record check_entries made (null is allowed).
void free_check_entries(row_check_cache *cache);

// The foreign-key check of DBcheck_foreign_key with the related table's
// name and this table's column list already read (foreign_keys.cpp).
int check_foreign_key(fdesc *fd, STR key, STR record, int nolock, const sicarefer *ref, const std::string &name,
                      const std::vector<row::ListColumn> &own, unsigned char sep);

} // namespace velmora::sqlcatalog
