// ALTER TABLE: a data column added (its descriptor entry, its dictionary
// item and its place in the "@" phrase), a CHECK, UNIQUE or FOREIGN KEY
// constraint added, or a constraint dropped by its name.
//
// The session may alter a table it owns, on which it holds the ALTER
// privilege, or any table as an SQL administrator. A constraint, and a
// column that is NOT NULL, UNIQUE, CHECKed or a foreign key, is added only
// while the table holds no rows: rows already stored are never checked
// against a rule made after them.
#include <algorithm>
#include <string>
#include <vector>

#include "sql_tables.h"
#include "catalog_columns.h"
#include "table_files.h"
#include "table_indexes.h"
#include "velmora/dbscan.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {
namespace {

std::string new_name(const SICA *rec, const std::string &given, const std::string &table, const char *kind) {
  if (!given.empty()) {
    if (named_entry(rec, given)) throw Refused("the table " + table + " has a constraint named " + given);
    return given;
  }
  for (size_t n = 1;; ++n) {
    const std::string name = constraint_name("", table, kind, n);
    if (!named_entry(rec, name)) return name;
  }
}

// The constraints of the statement (a new column's too) added to rec; the
// foreign keys' incoming entries and the unique indexes are left to the
// caller (incoming, indexes).
void add_constraints(const Statement &st, SqlTable &t, SicaHolder &h, const Layout &layout,
                     std::vector<std::pair<std::string, sicarefer>> *incoming, std::vector<std::string> *keep,
                     std::vector<IndexDef> *indexes) {
  for (const Column &c : st.columns)
    if (c.unique) {
      edited(h.rec, DBadd_sica_uniquec(h.rec, nullptr, layout.field.at(c.name)), "UNIQUE of " + c.name);
      indexes->push_back({c.name, {c.name}, true});
    }
  for (const Unique &u : st.unique) {
    for (const std::string &n : u.columns)
      if (!layout.field.count(n) && !layout.keypart.count(n)) throw Refused(n + " is not a column of " + t.name);
    const std::string name = new_name(h.rec, u.name, t.name, "UNIQUE"), cols = layout.list(u.columns);
    sicauniq entry{const_cast<char *>(name.c_str()), const_cast<char *>(cols.c_str()), const_cast<char *>("")};
    edited(h.rec, DBadd_sica_uniquec(h.rec, &entry, 0), "UNIQUE (" + join(u.columns, ',') + ")");
    indexes->push_back({name, u.columns, true});
  }
  for (const Check &ck : st.checks) {
    const std::string name = new_name(h.rec, ck.name, t.name, "CHECK");
    const std::string fields = check_fields(ck.text, layout);
    sicacons cons{};
    cons.name = const_cast<char *>(name.c_str());
    cons.fields = const_cast<char *>(fields.c_str());
    cons.text = const_cast<char *>(ck.text.c_str());
    SICA *next = DBadd_sica_constraint(h.rec, &cons);
    KQfree(cons.code);
    if (SICA_RC(next) == -2) throw Refused("the CHECK expression (" + ck.text + ") could not be compiled");
    edited(h.rec, next, "the CHECK constraint " + name);
  }
  for (const ForeignKey &fk : st.foreign_keys) {
    for (const std::string &n : fk.columns)
      if (!layout.field.count(n) && !layout.keypart.count(n)) throw Refused(n + " is not a column of " + t.name);
    const Referenced r = referenced_table(fk);
    keep->push_back(new_name(h.rec, fk.name, t.name, "FK"));
    const std::string &name = keep->back();
    keep->push_back(layout.list(fk.columns));
    const std::string &own = keep->back();
    keep->push_back(r.columns);
    const std::string &other = keep->back();
    keep->push_back(r.unique);
    const std::string &unique = keep->back();
    keep->push_back(fk.table);
    sicarefer out{};
    out.name = const_cast<char *>(name.c_str());
    out.table = const_cast<char *>(keep->back().c_str());
    out.schema = const_cast<char *>("");
    out.other_cols = const_cast<char *>(other.c_str());
    out.own_cols = const_cast<char *>(own.c_str());
    out.unique = const_cast<char *>(unique.c_str());
    out.flags = r.key_kind << SICA_REF_KEYKIND_SHIFT;
    edited(h.rec, DBadd_sica_refer(h.rec, &out), "the foreign key " + name);
    if (!r.sql) continue;
    sicarefer in{};
    in.name = out.name;
    in.table = const_cast<char *>(t.name.c_str());
    in.schema = const_cast<char *>("");
    in.other_cols = out.own_cols;
    in.own_cols = out.other_cols;
    in.unique = out.unique;
    in.flags = SICA_REF_INCOMING | out.flags;
    incoming->emplace_back(r.data_path, in);
  }
}

void add_column(const Statement &st, SqlTable &t, SicaHolder &h, Layout &layout) {
  const Column &c = st.columns.front();
  if (c.primary_key) throw Refused("ALTER TABLE cannot change the primary key");
  if (DBfind_sica_column(h.rec, c.name.c_str()) == 1) throw Refused("the table " + t.name + " has a column " + c.name);
  sicacol col{};
  col.name = const_cast<char *>(c.name.c_str());
  col.conv = const_cast<char *>(c.conv.c_str());
  col.format = const_cast<char *>(c.format.c_str());
  col.deflt = c.default_literal ? const_cast<char *>(c.default_literal->c_str()) : nullptr;
  col.flags = (c.multivalued ? SICA_COL_MULTI : 0) | (c.not_null ? SICA_COL_NOTNULL : 0) |
              (c.unique ? SICA_COL_UNIQUE : 0) | (c.default_literal ? kLiteralDefault : 0);
  col.type = static_cast<uint16_t>(c.type);
  col.length = sica_length(c);
  edited(h.rec, DBadd_sica_column(h.rec, &col), "the column " + c.name);
  layout.field[c.name] = col.fieldpos;

  OpenFile dict(t.dict_path);
  if (!dict.open()) throw Refused("the dictionary " + t.dict_path + " cannot be opened");
  write(dict.fd(), c.name, d_item(col.fieldpos, c, ""));
  std::string phrase;
  if (read(dict.fd(), "@", &phrase) && field(phrase, 2).size() > 0)
    phrase += " " + c.name;
  else
    phrase = std::string("PH") + kFM + c.name;
  write(dict.fd(), "@", phrase);
}

// Drops the constraint; true when it was a UNIQUE constraint, whose index
// the caller takes out once the descriptor is stored.
bool drop_constraint(const Statement &st, SqlTable &t, SicaHolder &h) {
  if (SICA *out = DBdelete_sica_constraint(h.rec, st.dropped.c_str()); SICA_RC(out) == 1) {
    edited(h.rec, out, "");
    return false;
  }
  // A UNIQUE constraint a foreign key refers to stays.
  refuse_referenced_unique(h.rec, t.name, st.dropped);
  if (SICA *out = DBdelete_sica_uniquec(h.rec, st.dropped.c_str()); SICA_RC(out) == 1) {
    edited(h.rec, out, "");
    return true;
  }
  sicarefer *r = DBget_sica_refer(h.rec, st.dropped.c_str(), 0);
  if (SICA_RC(r) != 1) throw Refused("the table " + t.name + " has no constraint named " + st.dropped);
  const bool in = (r->flags & SICA_REF_INCOMING) != 0;
  const std::string other = r->table != nullptr ? r->table : "";
  DBfree_sica_refer(r);
  if (in) throw Refused(st.dropped + " is a foreign key of the table " + other + ": alter that table");
  edited(h.rec, DBdelete_sica_refer(h.rec, st.dropped.c_str()), "");
  std::string other_voc;
  if (!read(&VOC, other, &other_voc)) return false;
  sicarefer gone{};
  gone.name = const_cast<char *>(st.dropped.c_str());
  incoming_entry(field(other_voc, 2), gone, false);
  return false;
}

} // namespace

void alter_table(const Statement &st) {
  SqlTable t = open_sql_table(st.name);
  may_alter(t);
  SicaHolder h(t.descriptor);
  Layout layout = layout_of(h.rec);
  const bool checked = !st.checks.empty() || !st.unique.empty() || !st.foreign_keys.empty() ||
                       std::any_of(st.columns.begin(), st.columns.end(),
                                   [](const Column &c) { return c.not_null || c.unique; });
  if (checked && holds_rows(t.file->fd()))
    throw Refused("the table " + t.name + " holds rows: a constraint can be added only to an empty table");
  std::vector<std::pair<std::string, sicarefer>> incoming;
  std::vector<std::string> keep;
  keep.reserve(5 * st.foreign_keys.size());
  std::vector<IndexDef> indexes;
  bool dropped_unique = false;
  switch (st.alter) {
  case AlterAction::AddColumn:
    add_column(st, t, h, layout);
    add_constraints(st, t, h, layout, &incoming, &keep, &indexes);
    break;
  case AlterAction::AddConstraint:
    add_constraints(st, t, h, layout, &incoming, &keep, &indexes);
    break;
  case AlterAction::DropConstraint:
    dropped_unique = drop_constraint(st, t, h);
    break;
  }
  // The new UNIQUE constraints' indexes are made before the descriptor
  // that names them is stored, and taken out again when it cannot be.
  std::vector<std::string> made;
  try {
    for (const IndexDef &ix : indexes) {
      add_index(t, h.rec, ix);
      made.push_back(ix.name);
    }
    store_descriptor(t.file->fd(), h.rec, true);
  } catch (const Refused &) {
    for (const std::string &name : made)
      remove_index(t, name);
    throw;
  }
  if (dropped_unique) remove_index(t, st.dropped);
  for (const auto &[path, entry] : incoming)
    incoming_entry(path, entry, true);
  if (st.alter == AlterAction::AddColumn)
    add_column_entries(account_schema(), t.name, {st.columns.front()}, layout, {});
}

} // namespace velmora::sdml
