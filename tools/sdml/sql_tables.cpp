// Schemas and tables as the SQL catalog keeps them.
//
// A schema is the account itself: its name is in the VOC's header (the
// schema field) and in the home's "sql/catalog/KQ_SCHEMA" (field 1
// "SCHEMA", field 2 the account folder); the account's VOC gets file
// pointers "KQ_TABLES" and "KQ_COLUMNS" to the catalog's tables of tables
// and of columns with their dictionaries, so that a client's lists of
// tables and columns read them.
//
// A table is a hashed file of the account with its dictionary "D_<name>"
// and a VOC file pointer; the table's definition (columns, key parts,
// constraints, associations) is its table descriptor, stored with the file.
// The dictionary holds a D item per data column, the key column(s), a
// phrase per association and the "@" phrase, so that query-language
// sentences and association references read the same columns. The home's
// "sql/catalog/KQ_TABLES" gets the table ("BASE") and each association
// ("ASSOC", named table, "_", association) keyed by schema, text mark and
// name, with the data and dictionary paths in fields 6 and 7, and
// "sql/catalog/KQ_COLUMNS" an entry per column (catalog_columns.h).
//
// A foreign key is stored in this table's descriptor (outgoing) and, when
// the referenced table is an SQL table, as an incoming entry of its
// descriptor; a plain file referenced by a foreign key has no descriptor
// to hold the incoming side.
#include "sql_tables.h"

#include "catalog_columns.h"
#include "table_files.h"
#include "table_indexes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/query_catalog.h"
#include "velmora/service.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {
namespace {

constexpr int kSchemaField = 89;         // the VOC header's schema name field
constexpr int kSchemaFieldSpare = 2;     // its last bytes are not part of the name
constexpr uint32_t kNoRowUnique = 0x40;   // association flag: no member is ROWUNIQUE
// A table is a dynamic file: it starts with one group and splits as its
// rows come (2 KB groups, split at 80% load, merged below 50%; a record
// beyond 80% of a group is kept whole in the overflow part).
constexpr int kTableType = 30, kTableModulus = 1, kTableSeparation = 4, kTableHash = 20, kTableMergeLoad = 50,
              kTableSplitLoad = 80;
constexpr uint32_t kTableLargeRecord = kTableSeparation * 512 * 8 / 10;
constexpr int kDictType = 19, kDictModulus = 1;

void write_dictionary(const std::string &path, const Statement &st, const Layout &layout) {
  OpenFile dict(path);
  if (!dict.open()) throw Refused("the dictionary " + path + " cannot be opened");
  std::map<std::string, std::string> assoc_of;
  for (const Association &a : st.associations)
    for (const std::string &c : a.columns)
      assoc_of[c] = a.name;
  std::vector<std::string> data_names;
  for (const Column &c : st.columns) {
    if (layout.keypart.count(c.name)) {
      // A one-part key is the record id itself.
      if (layout.keypart.size() == 1) write(dict.fd(), c.name, d_item(0, c, ""));
      continue;
    }
    write(dict.fd(), c.name, d_item(layout.field.at(c.name), c, assoc_of[c.name]));
    data_names.push_back(c.name);
  }
  const Column *first_key = nullptr;
  for (const Column &c : st.columns)
    if (c.name == st.primary_key.front()) first_key = &c;
  write(dict.fd(), "@ID", d_item(0, *first_key, ""));
  if (layout.keypart.size() > 1) write(dict.fd(), "@KEY", std::string("PH") + kFM + join(st.primary_key, ' '));
  write(dict.fd(), "@", std::string("PH") + kFM + join(data_names, ' '));
  for (const Association &a : st.associations)
    write(dict.fd(), a.name, std::string("PH") + kFM + join(a.columns, ' '));
}

// The associations the table's data columns belong to.
std::vector<std::string> association_names(const SICA *rec) {
  std::vector<std::string> out;
  char **keys = nullptr, **data = nullptr;
  if (DBget_sica_colnames(rec, 0, -1, 0, &keys, &data) != 0) return out;
  for (char **n = data; n != nullptr && *n != nullptr; ++n) {
    sicacol *c = DBget_sica_column(rec, 0, 0, *n);
    if (SICA_RC(c) != 1) continue;
    if (c->assoc != nullptr && *c->assoc != '\0' && std::find(out.begin(), out.end(), c->assoc) == out.end())
      out.push_back(c->assoc);
    DBfree_sica_column(c);
  }
  if (keys != nullptr) DBfree_sica_colnames(keys);
  if (data != nullptr) DBfree_sica_colnames(data);
  return out;
}

} // namespace

void create_schema(const Statement &st) {
  const std::string existing = account_schema();
  if (!existing.empty()) throw Refused("the account is already the SQL schema " + existing);
  OpenFile schemas(catalog_table("KQ_SCHEMA"));
  if (!schemas.open()) throw Refused("the catalog table KQ_SCHEMA cannot be opened");
  if (read(schemas.fd(), st.name, nullptr)) throw Refused("the schema " + st.name + " exists already");
  int offset = -1, size = -1, kind = 0;
  if (filehdr_get_offsize(&VOC, kSchemaField, &offset, &size, &kind) != 0 || offset < 0 ||
      size <= kSchemaFieldSpare || st.name.size() > static_cast<size_t>(size - kSchemaFieldSpare))
    throw Refused("the schema name " + st.name + " is too long for this account's VOC");
  write(schemas.fd(), st.name, std::string("SCHEMA") + kFM + cwd());
  // The schema's tables are looked up in KQ_TABLES, which the account's
  // own queries (a client's lists of tables and columns) read through its
  // VOC with KQ_COLUMNS.
  give_account_catalog_pointers();
  std::string bytes(static_cast<size_t>(size), '\0');
  bytes.replace(0, st.name.size(), st.name);
  if (pwrite(VOC.fd_mf.mf_fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    throw Refused("the schema name could not be written into the VOC");
}

void create_table(const Statement &st) {
  const std::string schema = account_schema();
  if (schema.empty()) throw Refused("the account is not an SQL schema: CREATE SCHEMA first");
  if (st.name.find_first_of("/\\") != std::string::npos || st.name.size() > 200)
    throw Refused("the table name " + st.name + " cannot be a file name");
  if (read(&VOC, st.name, nullptr)) throw Refused("the name " + st.name + " is already in the VOC");
  const std::string dict_name = "D_" + st.name;
  if (std::filesystem::exists(st.name) || std::filesystem::exists(dict_name))
    throw Refused("a file named " + st.name + " or " + dict_name + " is already in the account");
  std::vector<Referenced> refs;
  for (const ForeignKey &fk : st.foreign_keys)
    refs.push_back(referenced_table(fk));

  // Key parts first (in key order), then the data columns as declared.
  Layout layout;
  for (size_t k = 0; k < st.primary_key.size(); ++k)
    layout.keypart[st.primary_key[k]] = static_cast<int>(k + 1);
  int pos = 0;
  for (const Column &c : st.columns)
    if (!layout.keypart.count(c.name)) layout.field[c.name] = ++pos;

  if (do_mkdb(st.name.c_str(), kTableType, kTableModulus, 0, kTableSeparation, kTableHash, kTableMergeLoad,
              kTableSplitLoad, kTableLargeRecord, 0, nullptr, 0, kFilePermission, 0) != 0)
    throw Refused("the file " + st.name + " could not be made");
  if (do_mkdb(dict_name.c_str(), kDictType, kDictModulus, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, kFilePermission, 0) != 0) {
    std::filesystem::remove_all(st.name);
    throw Refused("the dictionary " + dict_name + " could not be made");
  }
  // Whatever fails from here takes the two new files away again.
  NewFiles undo({st.name, dict_name, "I_" + st.name});

  write_dictionary(dict_name, st, layout);

  SicaHolder h;
  h.rec = DBcreate_sica(DBget_auth_id(), schema.c_str(), st.name.c_str());
  if (SICA_RC(h.rec) != 1) throw Refused("the table descriptor could not be made");
  std::map<std::string, std::string> assoc_of;
  for (const Association &a : st.associations)
    for (const std::string &c : a.columns)
      assoc_of[c] = a.name;
  auto add_column = [&](const Column &c) {
    sicacol col{};
    col.name = const_cast<char *>(c.name.c_str());
    col.conv = const_cast<char *>(c.conv.c_str());
    col.format = const_cast<char *>(c.format.c_str());
    col.deflt = c.default_literal ? const_cast<char *>(c.default_literal->c_str()) : nullptr;
    col.assoc = assoc_of.count(c.name) ? const_cast<char *>(assoc_of[c.name].c_str()) : nullptr;
    col.flags = (c.multivalued ? SICA_COL_MULTI : 0) | (c.not_null ? SICA_COL_NOTNULL : 0) |
                (c.unique ? SICA_COL_UNIQUE : 0) | (layout.keypart.count(c.name) ? SICA_COL_KEY : 0) |
                (c.default_literal ? kLiteralDefault : 0);
    col.type = static_cast<uint16_t>(c.type);
    col.length = sica_length(c);
    edited(h.rec, DBadd_sica_column(h.rec, &col), "the column " + c.name);
  };
  for (const std::string &k : st.primary_key)
    for (const Column &c : st.columns)
      if (c.name == k) add_column(c);
  for (const Column &c : st.columns)
    if (!layout.keypart.count(c.name)) add_column(c);
  for (const Column &c : st.columns)
    if (c.unique && !layout.keypart.count(c.name))
      edited(h.rec, DBadd_sica_uniquec(h.rec, nullptr, layout.field.at(c.name)), "UNIQUE of " + c.name);
  // Each UNIQUE is served by a unique index: a column's named after the
  // column, a table constraint's after the constraint.
  std::vector<IndexDef> unique_indexes;
  for (const Column &c : st.columns)
    if (c.unique && !layout.keypart.count(c.name)) unique_indexes.push_back({c.name, {c.name}, true});
  for (size_t i = 0; i < st.unique.size(); ++i) {
    const std::string name = constraint_name(st.unique[i].name, st.name, "UNIQUE", i + 1),
                      cols = layout.list(st.unique[i].columns);
    if (named_entry(h.rec, name)) throw Refused("the table " + st.name + " has two constraints named " + name);
    sicauniq u{const_cast<char *>(name.c_str()), const_cast<char *>(cols.c_str()), const_cast<char *>("")};
    edited(h.rec, DBadd_sica_uniquec(h.rec, &u, 0), "UNIQUE (" + join(st.unique[i].columns, ',') + ")");
    unique_indexes.push_back({name, st.unique[i].columns, true});
  }
  for (const Association &a : st.associations) {
    std::vector<std::string> members, codes;
    for (const std::string &k : a.key) {
      members.push_back(std::to_string(layout.field.at(k)));
      codes.push_back("1");
    }
    for (const std::string &c : a.columns)
      if (std::find(a.key.begin(), a.key.end(), c) == a.key.end()) {
        members.push_back(std::to_string(layout.field.at(c)));
        codes.push_back("0");
      }
    const std::string m = join(members, ' ');
    std::string code_text;
    for (const std::string &x : codes)
      code_text += x;
    sicaassoc entry{};
    entry.name = const_cast<char *>(a.name.c_str());
    entry.members = const_cast<char *>(m.c_str());
    entry.codes = const_cast<char *>(code_text.c_str());
    entry.flags = kNoRowUnique;
    edited(h.rec, DBadd_sica_assoc(h.rec, &entry), "the association " + a.name);
  }
  std::vector<sicarefer> incoming;
  std::vector<std::string> names, own_lists, other_lists;
  names.reserve(st.foreign_keys.size());
  own_lists.reserve(st.foreign_keys.size());
  for (size_t i = 0; i < st.foreign_keys.size(); ++i) {
    const ForeignKey &fk = st.foreign_keys[i];
    names.push_back(constraint_name(fk.name, st.name, "FK", i + 1));
    own_lists.push_back(layout.list(fk.columns));
    sicarefer out{};
    out.name = const_cast<char *>(names.back().c_str());
    out.table = const_cast<char *>(fk.table.c_str());
    // Both tables are this account's: an empty schema names the table's own.
    out.schema = const_cast<char *>("");
    out.other_cols = const_cast<char *>(refs[i].columns.c_str());
    out.own_cols = const_cast<char *>(own_lists.back().c_str());
    out.unique = const_cast<char *>(refs[i].unique.c_str());
    out.flags = refs[i].key_kind << SICA_REF_KEYKIND_SHIFT;
    edited(h.rec, DBadd_sica_refer(h.rec, &out), "the foreign key " + names.back());
  }
  for (size_t i = 0; i < st.checks.size(); ++i) {
    const std::string name = constraint_name(st.checks[i].name, st.name, "CHECK", i + 1);
    const std::string fields = check_fields(st.checks[i].text, layout);
    sicacons cons{};
    cons.name = const_cast<char *>(name.c_str());
    cons.fields = const_cast<char *>(fields.c_str());
    cons.text = const_cast<char *>(st.checks[i].text.c_str());
    SICA *next = DBadd_sica_constraint(h.rec, &cons);
    KQfree(cons.code);
    if (SICA_RC(next) == -2) throw Refused("the CHECK expression (" + st.checks[i].text + ") could not be compiled");
    edited(h.rec, next, "the CHECK constraint " + name);
  }

  {
    OpenFile data(st.name, DBO_SQL_ANYWAY);
    if (!data.open()) throw Refused("the new file " + st.name + " cannot be opened");
    store_descriptor(data.fd(), h.rec, false);
  }
  if (!unique_indexes.empty()) {
    SqlTable made = open_sql_table_at(st.name, st.name, dict_name);
    for (const IndexDef &ix : unique_indexes)
      add_index(made, h.rec, ix);
  }

  // The referenced SQL tables learn of the foreign keys.
  for (size_t i = 0; i < st.foreign_keys.size(); ++i) {
    if (!refs[i].sql) continue;
    sicarefer in{};
    in.name = const_cast<char *>(names[i].c_str());
    in.table = const_cast<char *>(st.name.c_str());
    in.schema = const_cast<char *>("");
    in.other_cols = const_cast<char *>(own_lists[i].c_str());
    in.own_cols = const_cast<char *>(refs[i].columns.c_str());
    in.unique = const_cast<char *>(refs[i].unique.c_str());
    in.flags = SICA_REF_INCOMING | refs[i].key_kind << SICA_REF_KEYKIND_SHIFT;
    incoming_entry(refs[i].data_path, in, true);
  }

  const std::string here = cwd();
  {
    OpenFile tables(catalog_table("KQ_TABLES"));
    if (!tables.open()) throw Refused("the catalog table KQ_TABLES cannot be opened");
    auto catalog_entry = [&](const char *kind) {
      // Field 1 is the owner's user number, as the catalog's own entries have.
      return std::to_string(DBget_auth_id()) + kFM + kind + kFM + st.name + kFM + kFM + kFM + here + "/" + st.name + kFM + here +
             "/" + dict_name;
    };
    write(tables.fd(), schema + kTM + st.name, catalog_entry("BASE"));
    for (const Association &a : st.associations)
      write(tables.fd(), schema + kTM + st.name + "_" + a.name, catalog_entry("ASSOC"));
  }
  add_column_entries(schema, st.name, st.columns, layout, st.associations);
  write(&VOC, st.name, std::string("F") + kFM + st.name + kFM + dict_name);
  undo.done = true;
}

void drop_table(const Statement &st) {
  std::string voc;
  if (!read(&VOC, st.name, &voc)) throw Refused("the table " + st.name + " is not in the VOC");
  const std::string data_path = field(voc, 2), dict_path = field(voc, 3);
  if (field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused(st.name + " is not a file");
  Descriptor d;
  {
    OpenFile data(data_path, DBO_SQL_ANYWAY);
    if (!data.open()) throw Refused("the table " + st.name + " cannot be opened");
    d = read_descriptor(data.fd());
  }
  if (d.rec() == nullptr) throw Refused(st.name + " is not an SQL table");
  // A table other tables refer to stays until their foreign keys are gone.
  std::vector<std::string> outgoing;
  for (int32_t entry = 1;; ++entry) {
    sicarefer *r = DBget_sica_refer(d.rec(), nullptr, entry);
    if (SICA_RC(r) != 1) break;
    const bool in = (r->flags & SICA_REF_INCOMING) != 0;
    const std::string other = r->table != nullptr ? r->table : "", name = r->name != nullptr ? r->name : "";
    DBfree_sica_refer(r);
    if (in && other != st.name) throw Refused("the table " + other + " refers to " + st.name + " (" + name + ")");
    if (!in) outgoing.push_back(name + kFM + other);
  }
  for (const std::string &o : outgoing) {
    std::string other_voc;
    const std::string other = field(o, 2), name = field(o, 1);
    if (!read(&VOC, other, &other_voc)) continue;
    sicarefer in{};
    in.name = const_cast<char *>(name.c_str());
    incoming_entry(field(other_voc, 2), in, false);
  }
  const std::string schema = account_schema();
  if (!schema.empty()) {
    drop_column_entries(schema, st.name);
    OpenFile tables(catalog_table("KQ_TABLES"));
    if (tables.open()) {
      DBdelete(tables.fd(), view(schema + kTM + st.name), 0);
      // Each association table of the table goes with it.
      for (const std::string &a : association_names(d.rec()))
        DBdelete(tables.fd(), view(schema + kTM + st.name + "_" + a), 0);
    }
  }
  DBdelete(&VOC, view(st.name), 0);
  // The files go only when they are the account's own (plain names), the
  // index folder beside the data file with them.
  std::error_code ec;
  for (const std::string &p : {data_path, dict_path, "I_" + data_path})
    if (!p.empty() && p.find('/') == std::string::npos && p != "." && p != "..") std::filesystem::remove_all(p, ec);
}

} // namespace velmora::sdml
