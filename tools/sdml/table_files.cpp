// The helpers sdml's statements share (table_files.h).
#include "table_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/query_catalog.h"
#include "velmora/service.h"

// Shared groundwork for statements on SQL tables: it resolves a name through the VOC to an open
// file and its descriptor, reads column positions out of that descriptor, and checks or edits the
// constraints and foreign keys kept there. Column lists travel as text, and Layout::list,
// referenced_table and unique_constraint_on have to agree on its form because the lists are
// compared as strings. Of these helpers only incoming_entry stores a changed descriptor; the
// others read, and report a refusal by throwing Refused.
extern "C" char *voc_schema_name(void);

namespace velmora::sdml {
namespace {

constexpr int kSqlAdministrator = 3; // check_user's answer for an SQL administrator
// The referenced key of a foreign key that names a UNIQUE constraint: a
// column's, a table constraint's.
constexpr uint32_t kUniqueOfColumn = 1, kUniqueOfTable = 2;

} // namespace


// A key part is written as "0 k" and a data column as its bare position, so with B as key part 2
// and QTY at field 3, the names B, QTY give "0 2 3". A name in neither map makes at() throw
// std::out_of_range, so callers must pass known columns.
std::string Layout::list(const std::vector<std::string> &names) const {
  std::vector<std::string> out;
  for (const std::string &n : names) {
    if (auto k = keypart.find(n); k != keypart.end())
      out.push_back("0 " + std::to_string(k->second));
    else
      out.push_back(std::to_string(field.at(n)));
  }
  return join(out, ' ');
}


// The name of the table UNIQUE constraint over exactly these columns, in
// this order; empty when there is none.
std::string unique_constraint_on(const SICA *rec, const std::string &cols) {
  // Entries are numbered from 1, and the first one that does not come back with status 1 ends the
  // search.
  for (int32_t entry = 1;; ++entry) {
    sicauniq *u = DBget_sica_uniquec(rec, nullptr, entry, nullptr);
    if (SICA_RC(u) != 1) return {};
    // The strings are copied here because the entry and its three texts are freed before the
    // comparison.
    const std::string name = u->name != nullptr ? u->name : "", list = u->cols != nullptr ? u->cols : "";
    for (char *t : {u->name, u->cols, u->text3})
      KQfree(t);
    KQfree(u);
    if (!name.empty() && list == cols) return name;
  }
}

// Resolves the target of a foreign key to its data path, its column list and, when the key does
// not point at the primary key, the UNIQUE constraint it relies on. Without named columns a
// two-part key gives "0 1 0 2", and a file without a descriptor gives "0 1".
Referenced referenced_table(const ForeignKey &fk) {
  Referenced r;
  r.name = fk.table;
  std::string voc;
  if (!read(&VOC, fk.table, &voc) || field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused("the referenced table " + fk.table + " is not a file of this account");
  r.data_path = field(voc, 2);
  OpenFile other(r.data_path, DBO_SQL_ANYWAY);
  if (!other.open()) throw Refused("the referenced table " + fk.table + " cannot be opened");
  const Descriptor d = read_descriptor(other.fd());
  r.sql = d.rec() != nullptr;
  std::vector<std::string> cols;
  if (fk.other.empty()) {
    // Its primary key: every key part of an SQL table, the record id of a file.
    int parts = 1;
    if (r.sql) {
      char **keys = nullptr, **data = nullptr;
      if (DBget_sica_colnames(d.rec(), -1, 0, 0, &keys, &data) == 0 && keys != nullptr) {
        parts = 0;
        while (keys[parts] != nullptr)
          ++parts;
        DBfree_sica_colnames(keys);
      }
      if (data != nullptr) DBfree_sica_colnames(data);
    }
    for (int k = 1; k <= parts; ++k)
      cols.push_back("0 " + std::to_string(k));
  } else {
    if (!r.sql) throw Refused("the referenced file " + fk.table + " has no SQL columns: name no columns after it");
    bool key = true, column_unique = false;
    for (const std::string &c : fk.other) {
      sicacol *col = DBget_sica_column(d.rec(), 0, 0, c.c_str());
      if (SICA_RC(col) != 1) throw Refused(c + " is not a column of " + fk.table);
      // cols.size() is the number of columns handled so far, so key stays true only while the nth
      // named column is key part n. For a key (A,B), naming (B,A) fails at once, since B is part 2
      // and not 1.
      key = key && col->keypart == static_cast<int>(cols.size()) + 1;
      // Holds the answer for the latest column only, which is enough because it is consulted only
      // when a single column is named.
      column_unique = col->keypart == 0 && (col->flags & SICA_COL_UNIQUE) != 0;
      cols.push_back(col->keypart > 0 ? "0 " + std::to_string(col->keypart) : std::to_string(col->fieldpos));
      DBfree_sica_column(col);
    }
    // Columns other than the whole key, in its order, must be those of a
    // UNIQUE constraint, whose index finds the referenced row.
    const Layout other = layout_of(d.rec());
    // The size test catches a leading portion of the key: naming A alone of a key (A,B) leaves key
    // true but does not identify one row.
    if (!key || cols.size() != other.keypart.size()) {
      if (fk.other.size() == 1 && column_unique) {
        r.unique = fk.other.front();
        r.key_kind = kUniqueOfColumn;
      } else {
        r.unique = unique_constraint_on(d.rec(), join(cols, ' '));
        r.key_kind = kUniqueOfTable;
        if (r.unique.empty())
          throw Refused("(" + join(fk.other, ',') + ") of " + fk.table + " is neither its primary key nor UNIQUE");
      }
    }
  }
  // Only the number of columns is compared here; their types are not.
  if (cols.size() != fk.columns.size())
    throw Refused("the foreign key of " + join(fk.columns, ',') + " does not match the key of " + fk.table);
  r.columns = join(cols, ' ');
  return r;
}

// The field positions a CHECK expression reads: each word that names a
// data column.
std::string check_fields(const std::string &text, const Layout &layout) {
  // Positions are kept in order of first appearance and without repeats. With QTY at 3 and NOTE at
  // 5, QTY > 0 AND NOTE <> 'QTY' gives "3 5": the quoted QTY is skipped, and AND and 0 match no
  // column. Key columns add nothing, as only layout.field is searched.
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (auto f = layout.field.find(word); f != layout.field.end()) {
      const std::string n = std::to_string(f->second);
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    word.clear();
  };
  char quote = '\0'; // the quote of the literal the scan is in
  for (char c : text) {
    // A double quote, a single quote and a backslash each open a literal that only the same
    // character closes. A doubled quote inside a literal closes and reopens it, so the text after
    // it is still skipped.
    if (quote == '\0' && (c == '"' || c == '\'' || c == '\\')) {
      flush();
      quote = c;
      continue;
    }
    if (quote != '\0') {
      if (c == quote) quote = '\0';
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')
      word += c;
    else
      flush();
  }
  // Without this last flush a column name that ends the expression would be lost.
  flush();
  return join(out, ' ');
}

std::string d_item(int pos, const Column &c, const std::string &assoc) {
  return std::string("D") + kFM + std::to_string(pos) + kFM + c.conv + kFM + c.name + kFM + c.format + kFM +
         (c.multivalued ? "M" : "S") + kFM + assoc;
}


// The incoming side of a foreign key, in the referenced SQL table's
// descriptor: added (add) or taken out.
void incoming_entry(const std::string &data_path, const sicarefer &entry, bool add) {
  // A referenced file without a descriptor is left alone without an error, as it has nowhere to
  // keep the entry.
  OpenFile other(data_path, DBO_SQL_ANYWAY);
  if (!other.open()) throw Refused("the referenced table " + data_path + " cannot be opened");
  Descriptor d = read_descriptor(other.fd());
  if (d.rec() == nullptr) return;
  SicaHolder h;
  // The edit works on a KQmalloc'd copy, so the block can be released with KQfree once the edited
  // record replaces it.
  h.rec = static_cast<SICA *>(KQmalloc(d.bytes.size()));
  std::memcpy(h.rec, d.bytes.data(), d.bytes.size());
  SICA *next = add ? DBadd_sica_refer(h.rec, &entry) : DBdelete_sica_refer(h.rec, entry.name);
  if (SICA_RC(next) != 1) {
    if (add) throw Refused("the referenced table's descriptor could not take the foreign key");
    return; // nothing of this name to take out
  }
  // The edit returned a separate block, so the old one is freed before the holder takes over the
  // new one.
  KQfree(h.rec);
  h.rec = next;
  store_descriptor(other.fd(), h.rec, true);
}


// A generated name joins table, kind and number: ORDERS, CHECK and 2 give ORDERS_CHECK2.
std::string constraint_name(const std::string &given, const std::string &table, const char *kind, size_t n) {
  return given.empty() ? table + "_" + kind + std::to_string(n) : given;
}

// For DECIMAL and NUMERIC the scale takes the place of the length: length 9 with scale 2 yields 2,
// while a CHAR of 20 yields 20.
uint16_t sica_length(const Column &c) {
  const bool scaled = c.type == SQLT_DECIMAL || c.type == SQLT_NUMERIC;
  return static_cast<uint16_t>(scaled ? c.scale : c.length);
}

bool is_sql_administrator() {
  char *me = DBget_auth_name();
  // When no user name is available the answer is no, and check_user is not called.
  const bool dba = me != nullptr && check_user(me) == kSqlAdministrator;
  KQfree(me);
  return dba;
}

SqlTable open_sql_table(const std::string &name, int extra_flags) {
  std::string voc;
  if (!read(&VOC, name, &voc)) throw Refused("the table " + name + " is not in the VOC");
  if (field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused(name + " is not a file");
  // VOC fields 2 and 3 hold the data and dictionary paths; the rest is shared with callers that
  // already know both.
  return open_sql_table_at(name, field(voc, 2), field(voc, 3), extra_flags);
}

SqlTable open_sql_table_at(const std::string &name, const std::string &data_path, const std::string &dict_path,
                           int extra_flags) {
  SqlTable t;
  t.name = name;
  t.data_path = data_path;
  t.dict_path = dict_path;
  // The file belongs to the returned SqlTable and stays open as long as that object keeps it; a
  // refusal below closes it through the unique_ptr.
  t.file = std::make_unique<OpenFile>(t.data_path, DBO_SQL_ANYWAY | extra_flags);
  if (!t.file->open()) throw Refused("the table " + name + " cannot be opened");
  t.descriptor = read_descriptor(t.file->fd());
  if (t.descriptor.rec() == nullptr) throw Refused(name + " is not an SQL table");
  return t;
}

Layout layout_of(const SICA *rec) {
  Layout layout;
  char **keys = nullptr, **data = nullptr;
  if (DBget_sica_colnames(rec, -1, -1, 0, &keys, &data) != 0) throw Refused("the table's columns cannot be read");
  for (char **list : {keys, data})
    for (char **n = list; n != nullptr && *n != nullptr; ++n) {
      sicacol *c = DBget_sica_column(rec, 0, 0, *n);
      if (SICA_RC(c) != 1) continue;
      // The column's own keypart decides which map it enters, not the list its name came from. A
      // name whose column cannot be fetched is left out of the layout.
      if (c->keypart > 0)
        layout.keypart[*n] = c->keypart;
      else
        layout.field[*n] = c->fieldpos;
      DBfree_sica_column(c);
    }
  if (keys != nullptr) DBfree_sica_colnames(keys);
  if (data != nullptr) DBfree_sica_colnames(data);
  return layout;
}

bool holds_rows(fdesc *fd) {
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  // One record is enough to answer, so the scan is not run to its end. This result is kept because
  // the second call, with -1 on the same handle, only finishes the scan.
  const int r = DBscan(fd, 1, &id, &rec, 0, 1, nullptr, &h);
  DBscan(fd, -1, &id, &rec, 0, 1, nullptr, &h);
  return r == 0;
}

void may_alter(const SqlTable &t) {
  sicaperm *p = DBeffective_privs(t.descriptor.rec());
  // Privileges that cannot be read count as none, which leaves the administrator check as the only
  // way through. The answer is taken before p is freed.
  const bool allowed = SICA_RC(p) == 1 && (p->owner != 0 || (p->privs & SQLP_ALTER) != 0);
  if (SICA_RC(p) == 1) DBfree_kqsica(p);
  if (!allowed && !is_sql_administrator()) throw Refused("you may not alter the table " + t.name);
}

// True when an edit finds an entry of that name (the edited copy is freed).
bool named_entry(const SICA *rec, const std::string &name) {
  // The test is a trial deletion from constraints, UNIQUE entries and foreign keys in turn, whose
  // result is thrown away. The cast is there because the delete calls take a non-const record.
  SICA *copy = const_cast<SICA *>(rec);
  for (auto del : {DBdelete_sica_constraint, DBdelete_sica_uniquec, DBdelete_sica_refer}) {
    SICA *out = del(copy, name.c_str());
    if (SICA_RC(out) == 1) {
      KQfree(out);
      return true;
    }
  }
  return false;
}

// Meant to run before a UNIQUE constraint is taken away, since incoming foreign keys may rely on
// it by name. An incoming key with no unique name does not block the change, and neither do this
// table's own outgoing keys.
void refuse_referenced_unique(const SICA *rec, const std::string &table, const std::string &name) {
  for (int32_t entry = 1;; ++entry) {
    sicarefer *r = DBget_sica_refer(rec, nullptr, entry);
    if (SICA_RC(r) != 1) return;
    const bool refers = (r->flags & SICA_REF_INCOMING) != 0 && r->unique != nullptr && name == r->unique;
    // Both names are copied before the entry is freed, because the refusal message still needs
    // them.
    const std::string other = r->table != nullptr ? r->table : "", fk = r->name != nullptr ? r->name : "";
    DBfree_sica_refer(r);
    if (refers)
      throw Refused("the foreign key " + fk + " of " + other + " refers to the UNIQUE constraint " + name + " of " +
                    table);
  }
}

} // namespace velmora::sdml
