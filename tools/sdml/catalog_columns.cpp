// The home's catalog tables as an account's own queries read them: the
// dictionaries of "KQ_TABLES" and "KQ_COLUMNS", their VOC pointers, and
// the column entries of a table.
#include "catalog_columns.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "catalog_io.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/query_catalog.h"
#include "velmora/service.h"

namespace velmora::sdml {
namespace {

constexpr int kDictType = 19, kDictModulus = 1;
constexpr int kColumnsField = 5; // a KQ_TABLES entry's list of columns

struct Item {
  const char *name, *field, *conv, *format, *single;
};

// A whole dictionary record under its name.
struct Record {
  std::string name, text;
};

// The dictionary "D_<table>" beside the catalog table, made once; items
// missing from it are written, and so are the records given whole (the key
// parts and the key phrase) unless one of the same type is there already.
std::string catalog_dictionary(const char *table, const std::vector<Item> &items,
                               const std::vector<Record> &records = {}) {
  const std::string name = std::string("D_") + table;
  const std::string path = home_file("sql/catalog/" + name);
  if (!std::filesystem::exists(path) &&
      do_mkdb(path.c_str(), kDictType, kDictModulus, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, kFilePermission, 0) != 0 &&
      !std::filesystem::exists(path))
    throw Refused("the catalog dictionary " + name + " could not be made");
  OpenFile dict(path);
  if (!dict.open()) throw Refused("the catalog dictionary " + name + " cannot be opened");
  for (const Item &i : items)
    if (!read(dict.fd(), i.name, nullptr))
      write(dict.fd(), i.name,
            std::string("D") + kFM + i.field + kFM + i.conv + kFM + i.name + kFM + i.format + kFM + i.single);
  for (const Record &r : records) {
    std::string held;
    if (!read(dict.fd(), r.name, &held) || field(held, 1) != field(r.text, 1)) write(dict.fd(), r.name, r.text);
  }
  return path;
}

// The n-th part (from 1) of a key whose parts are joined by text marks: a
// computed column the queries know as that key part through the key phrase
// "@KEY", so that a condition or a join on it reads the table by key.
Record key_part(const char *name, int n, const char *format) {
  return {name, std::string("I") + kFM + "FIELD(@ID,CHAR(" + std::to_string(static_cast<unsigned char>(kTM)) +
                    ")," + std::to_string(n) + ")" + kFM + kFM + name + kFM + format + kFM + "S"};
}

void give_pointer(const char *table, const std::string &dict) {
  const std::string data = catalog_table(table);
  if (!read(&VOC, table, nullptr)) write(&VOC, table, std::string("F") + kFM + data + kFM + dict);
}

// A column's type name and its numeric precision, character length, scale
// and radix as the list of columns shows them (empty where none applies).
struct TypeFacts {
  std::string name, precision, length, scale, radix;
};

TypeFacts type_facts(const Column &c) {
  const std::string len = std::to_string(c.length);
  switch (c.type) {
  case SQLT_CHAR: return {"CHAR", "", len, "", ""};
  case SQLT_VARCHAR: return {"VARCHAR", "", len, "", ""};
  case SQLT_INT: return {"INTEGER", "10", "", "0", "10"};
  case SQLT_SMALLINT: return {"SMALLINT", "5", "", "0", "10"};
  case SQLT_DECIMAL: return {"DECIMAL", len, "", std::to_string(c.scale), "10"};
  case SQLT_NUMERIC: return {"NUMERIC", len, "", std::to_string(c.scale), "10"};
  case SQLT_FLOAT: return {"FLOAT", "15", "", "", "10"};
  case SQLT_REAL: return {"REAL", "7", "", "", "10"};
  case SQLT_DOUBLE: return {"DOUBLE PRECISION", "15", "", "", "10"};
  case SQLT_DATE: return {"DATE", "", "", "", ""};
  case SQLT_TIME: return {"TIME", "", "", "", ""};
  default: return {"", "", "", "", ""};
  }
}

// Field 3: the column's place among its association's data members (value
// 1) or in the association key after the table's key parts (value 2).
std::string association_places(const Column &c, const std::vector<Association> &associations, int key_parts) {
  for (const Association &a : associations) {
    if (std::find(a.columns.begin(), a.columns.end(), c.name) == a.columns.end()) continue;
    const auto k = std::find(a.key.begin(), a.key.end(), c.name);
    if (k != a.key.end()) return std::string("0") + kVM + std::to_string(key_parts + 1 + (k - a.key.begin()));
    int place = 0;
    for (const std::string &m : a.columns)
      if (std::find(a.key.begin(), a.key.end(), m) == a.key.end()) {
        ++place;
        if (m == c.name) break;
      }
    return std::to_string(place) + kVM + "0";
  }
  return "";
}

} // namespace

void give_account_catalog_pointers() {
  give_pointer("KQ_TABLES", catalog_dictionary("KQ_TABLES",
                                                {{"OWNER", "1", "", "10R", "S"},
                                                 {"TABLE_TYPE", "2", "", "12L", "S"},
                                                 {"REMARKS", "4", "", "30T", "S"},
                                                 {"COLUMNS", "5", "", "30L", "M"}},
                                                {key_part("TABLE_SCHEMA", 1, "18L"), key_part("TABLE_NAME", 2, "30L"),
                                                 {"@KEY", std::string("PH") + kFM + "TABLE_SCHEMA TABLE_NAME"}}));
  give_pointer("KQ_COLUMNS", catalog_dictionary("KQ_COLUMNS", {{"TABLE_SCHEMA", "12", "", "18L", "S"},
                                                              {"TABLE_NAME", "13", "", "30L", "S"},
                                                              {"COLUMN_NAME", "14", "", "30L", "S"},
                                                              {"DATA_TYPE", "1", "", "16L", "S"},
                                                              {"NUMERIC_PRECISION", "4", "", "5R", "S"},
                                                              {"CHAR_MAX_LENGTH", "5", "", "5R", "S"},
                                                              {"NUMERIC_SCALE", "6", "", "5R", "S"},
                                                              {"NUMERIC_PREC_RADIX", "7", "", "5R", "S"},
                                                              {"NULLABLE", "8", "", "3L", "S"},
                                                              {"REMARKS", "9", "", "30T", "S"},
                                                              {"MULTI_VALUE", "10", "", "1L", "S"},
                                                              {"OWNER", "11", "", "10R", "S"}}));
}

void add_column_entries(const std::string &schema, const std::string &table, const std::vector<Column> &columns,
                        const Layout &layout, const std::vector<Association> &associations) {
  OpenFile tables(catalog_table("KQ_TABLES"));
  OpenFile entries(catalog_table("KQ_COLUMNS"));
  if (!tables.open() || !entries.open()) throw Refused("the catalog tables KQ_TABLES and KQ_COLUMNS cannot be opened");
  std::string entry;
  const std::string table_key = schema + kTM + table;
  if (!read(tables.fd(), table_key, &entry)) return; // a table the catalog does not list
  std::vector<std::string> names;
  if (!field(entry, kColumnsField).empty()) names.push_back(field(entry, kColumnsField));
  const int key_parts = static_cast<int>(layout.keypart.size());
  const std::string owner = field(entry, 1); // the table's owner, as its entry names it
  for (const Column &c : columns) {
    const TypeFacts t = type_facts(c);
    const auto pos = layout.field.find(c.name);
    const bool key = layout.keypart.count(c.name) != 0;
    write(entries.fd(), table_key + kTM + c.name,
          t.name + kFM + std::to_string(pos != layout.field.end() ? pos->second : 0) + kFM +
              association_places(c, associations, key_parts) + kFM + t.precision + kFM + t.length + kFM + t.scale +
              kFM + t.radix + kFM + (c.not_null || key ? "NO" : "YES") + kFM + kFM + (c.multivalued ? "M" : "S") +
              kFM + owner + kFM + schema + kFM + table + kFM + c.name);
    names.push_back(c.name);
  }
  // Field 5 of the entry: every column, one value each.
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = entry.find(kFM, start);
    fields.push_back(entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fields.size() < kColumnsField) fields.resize(kColumnsField);
  fields[kColumnsField - 1] = join(names, kVM);
  write(tables.fd(), table_key, join(fields, kFM));
}

void drop_column_entries(const std::string &schema, const std::string &table) {
  OpenFile tables(catalog_table("KQ_TABLES"));
  OpenFile entries(catalog_table("KQ_COLUMNS"));
  if (!tables.open() || !entries.open()) return;
  std::string entry;
  const std::string table_key = schema + kTM + table;
  if (!read(tables.fd(), table_key, &entry)) return;
  const std::string list = field(entry, kColumnsField);
  size_t start = 0;
  while (!list.empty()) {
    const size_t end = list.find(kVM, start);
    const std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    DBdelete(entries.fd(), view(table_key + kTM + name), 0);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

} // namespace velmora::sdml
