// Association references and association slots. An association reference
// names an association of a table (or one multivalued column) as a table of
// its own, "table_association": its reference delivers one row per
// association row. AssocPhrase finds the phrase that lists the
// association's columns (from the table's SQL definition, else from its
// dictionary) and names the reference; BuildAssocColumns makes a column
// descriptor for each multivalued column of the phrase; the association
// depth of each record comes from those columns. Association slots (the
// associations WHEN conditions test) are bound the same way and their
// columns marked with the slot.
#include <cstring>
#include <string>
#include <vector>

#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/kqstr_text.h"
#include "velmora/query_block.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/sica.h"

namespace velmora::query {
namespace {

constexpr unsigned char kFM = 0xFE;
constexpr const char kGeneratedAssoc[] = "@DC";
constexpr const char kAssocKeyItem[] = "@ASSOC_KEY.";
constexpr const char kKeyPrefix[] = "KEY ";
constexpr const char kAssocRowName[] = "@ASSOC_ROW";

using velmora::strtext::owned;
using velmora::strtext::starts_with;
using velmora::strtext::text;
using velmora::strtext::upper;
using velmora::strtext::view;

// Copies the text and frees the buffer it came in, so it may only be given a string the caller
// owns. A string that stays in a structure is read with text() instead.
std::string take(STR s) {
  std::string out = text(s);
  if (s.data != nullptr) KQfree(s.data);
  return out;
}

// Fields count from 1 and a record with fewer than n gives an empty string. With n = 1 the loop
// does not run and the text up to the first mark comes back.
std::string field(const std::string &rec, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = rec.find(static_cast<char>(kFM), start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = rec.find(static_cast<char>(kFM), start);
  return rec.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Runs of blanks and tabs count as one separator and no empty word is ever given, so leading or
// doubled blanks in a phrase's list do no harm.
std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t')
      ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The inner call passes a char, so it picks the strtext overload and does not recurse.
std::string upper(std::string s) {
  for (char &c : s)
    c = upper(c);
  return s;
}

// The file's name wins over the reference's own. Everything that composes or compares a
// "table_association" name here takes its prefix from this function, so the two sides can match.
std::string table_name(const tableref *t) {
  if (t->file != nullptr && t->file->name.length > 0) return text(t->file->name);
  return text(t->name);
}

// Gives a bare list the shape of a phrase item, so that callers find the names in field 2 wherever
// the phrase came from.
std::string phrase(const std::string &list) {
  return std::string("PH") + static_cast<char>(kFM) + list;
}

// The reference takes the table name, "_" and the association found, when
// it was given an association name.
void name_reference(tableref *t, const std::string &association) {
  // A table without an association name passes through here when slots are bound, and its
  // assoc_table must stay as it is.
  if (t->unnest.length <= 0) return;
  if (t->assoc_table.data != nullptr) KQfree(t->assoc_table.data);
  t->assoc_table = owned(table_name(t) + "_" + association);
}

// A dictionary item (from the statement's cache in SQL mode); empty when
// it is not there.
std::string dict_item(tableref *t, fdesc *dict, const std::string &name) {
  // No dictionary reads as a missing item. The returned text is freed by take() whatever the
  // status, and dropped when the status is not 0.
  if (dict == nullptr) return {};
  int status = 0;
  std::string item = take(GetDictItemCached(t, dict, view(name), &status, 0));
  return status == 0 ? item : std::string();
}

// Only the first two letters count, in either case, so a description written after "PH" in field 1
// does not matter.
bool is_phrase(const std::string &item) {
  const std::string type = upper(field(item, 1));
  return type.compare(0, 2, "PH") == 0;
}

// A phrase item expanded into the names it lists.
std::string expanded(tableref *t, fdesc *dict, const std::string &item) {
  return take(PhraseItemList(t, dict, view(item), -1, 0));
}

// A and S items carry the flag in field 5, which must be M alone; the other types carry it in
// field 6, where the first letter decides. An empty field 1 is read as a blank type and takes the
// second way.
bool multivalued_item(const std::string &item) {
  const char type = upper(field(item, 1).empty() ? ' ' : field(item, 1)[0]);
  if (type == 'A' || type == 'S') return field(item, 5) == "M" || upper(field(item, 5)) == "M";
  const std::string f6 = field(item, 6);
  return !f6.empty() && upper(f6[0]) == 'M';
}

// The association of a D or I item (field 7), of an A or S item (from its
// location code).
std::string item_association(const std::string &item) {
  // The views point into temporary strings that live until the end of the whole return expression,
  // long enough for the call and the copy that take() makes.
  const char type = upper(field(item, 1).empty() ? ' ' : field(item, 1)[0]);
  if (type == 'A' || type == 'S') return take(AssocNameFromCode(view(field(item, 2)), view(field(item, 4)), 1));
  return field(item, 7);
}

// "@DC" followed by the location of an A item: the columns of the
// statement that come from such items, else those that name it.
std::string generated_phrase(CompileContext &cx, const std::string &name) {
  // For "@DC5" the location is "5". A column at that location ends the search at once and is
  // listed alone. Otherwise the names of columns whose association ends in "_@DC5" are gathered,
  // separated by blanks.
  const std::string loc = name.substr(std::strlen(kGeneratedAssoc));
  std::string list;
  for (outcol *c = cx.stmt != nullptr ? cx.stmt->outcols : nullptr; c != nullptr; c = c->next) {
    exprnode *e = c->expression;
    if (e == nullptr || e->column == nullptr) continue;
    if (std::to_string(e->column->loc) == loc && e->ref != nullptr) return phrase(text(e->ref->name));
    const std::string assoc = text(e->column->assoc);
    const size_t us = assoc.rfind('_');
    if (us != std::string::npos && assoc.substr(us + 1) == name && e->ref != nullptr) {
      if (!list.empty()) list += ' ';
      list += text(e->ref->name);
    }
  }
  // With no column found the name lists itself, and BuildAssocColumns then synthesizes an item for
  // it.
  return list.empty() ? phrase(name) : phrase(list);
}

// The synthesized A item of a "@DC" association member that has no item.
std::string generated_item(const std::string &name) {
  // "@DC5" gives the fields A, 5, @DC5, C;, M, three empty ones, R and 10. The M in field 5 marks
  // it multivalued, and the empty field 8 keeps it in the column list of an INSERT.
  const std::string loc = name.substr(std::strlen(kGeneratedAssoc));
  std::string out = "A";
  for (const std::string &f : {loc, name, std::string("C;"), std::string("M"), std::string(), std::string(),
                               std::string(), std::string("R"), std::string("10")}) {
    out += static_cast<char>(kFM);
    out += f;
  }
  return out;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

// Tries the SQL definition's associations, then its columns, then the dictionary. The name may be
// an association or one of its columns; in the second case the reference is named after the
// column's association, not after the name asked for. The caller owns the returned phrase. A null
// string means that no phrase was found and a warning was given.
KQ_EXPORT STR AssocPhrase(tableref *t, const SICA *sica, fdesc *dict, STR name_in) {
  auto &cx = velmora::query::compile_context();
  const std::string name = text(name_in);
  const std::string tname = table_name(t);
  if (sica != nullptr) {
    sicaassoc *a = DBget_sica_assoc(sica, name.c_str());
    if (SICA_RC(a) == 1) {
      DBfree_sica_assoc(a);
      name_reference(t, name);
      return DBget_sica_assoc_phrase(sica, name.c_str());
    }
    sicacol *c = DBget_sica_column(sica, 0, 0, name.c_str());
    if (SICA_RC(c) == 1) {
      const bool multi = (c->flags & SICA_COL_MULTI) != 0;
      // The association name is copied before the column record is freed, as it points into that
      // record.
      const std::string assoc = c->assoc != nullptr ? c->assoc : "";
      DBfree_sica_column(c);
      if (!multi) {
        warning(KQMSG_ASSOC_SINGLE_VALUED, name.c_str());
        return STR{0, nullptr};
      }
      // A multivalued column outside any association serves as an association of one column,
      // itself.
      if (assoc.empty()) {
        name_reference(t, name);
        return owned(phrase(name));
      }
      std::string p = take(DBget_sica_assoc_phrase(sica, assoc.c_str()));
      if (!field(p, 2).empty()) {
        name_reference(t, assoc);
        return owned(p);
      }
      // The dictionary's phrase is tried only for a table without an association name, as when
      // BindAssocSlots binds an ordinary table. A reference that has one goes straight to the
      // warning.
      if (t->unnest.length <= 0) {
        const std::string item = dict_item(t, dict, assoc);
        if (!item.empty() && is_phrase(item)) {
          name_reference(t, assoc);
          return owned(expanded(t, dict, item));
        }
      }
      warning(KQMSG_ASSOC_NOT_FOUND, assoc.c_str(), tname.c_str());
      return STR{0, nullptr};
    }
  }
  std::string item = dict_item(t, dict, name);
  if (item.empty()) {
    if (!starts_with(name, kGeneratedAssoc)) {
      warning(KQMSG_ASSOC_UNKNOWN, name.c_str(), tname.c_str());
      return STR{0, nullptr};
    }
    name_reference(t, name);
    return owned(generated_phrase(cx, name));
  }
  if (is_phrase(item)) {
    // An item "@ASSOC_KEY." plus the phrase's name can override the list. If its field 2 is "KEY A
    // B", the list becomes four blanks followed by "A B", and that list is expanded in place of
    // the phrase's own.
    const std::string key = dict_item(t, dict, kAssocKeyItem + name);
    const std::string expr = field(key, 2);
    if (!key.empty() && starts_with(expr, kKeyPrefix)) {
      // "KEY a b": the words after KEY replace the phrase's list.
      const std::string list = std::string(std::strlen(kKeyPrefix), ' ') + expr.substr(std::strlen(kKeyPrefix));
      item = phrase(list);
    }
    name_reference(t, name);
    return owned(expanded(t, dict, item));
  }
  // From here the name is that of a column. A blank type, from an item with an empty field 1, is
  // refused along with the unknown ones.
  const char type = upper(field(item, 1).empty() ? ' ' : field(item, 1)[0]);
  if (type != 'D' && type != 'I' && type != 'A' && type != 'S') {
    warning(KQMSG_ASSOC_NOT_PHRASE, name.c_str(), tname.c_str());
    return STR{0, nullptr};
  }
  if (!multivalued_item(item)) {
    warning(KQMSG_ASSOC_SINGLE_VALUED, name.c_str());
    return STR{0, nullptr};
  }
  const std::string assoc = item_association(item);
  // A column that names no association, or names itself, is an association of its own.
  if (assoc.empty() || assoc == name) {
    name_reference(t, name);
    return owned(phrase(name));
  }
  name_reference(t, assoc);
  const std::string other = dict_item(t, dict, assoc);
  if (!other.empty()) {
    if (is_phrase(other)) return owned(expanded(t, dict, other));
    warning(KQMSG_ASSOC_NOT_PHRASE, assoc.c_str(), tname.c_str());
    return STR{0, nullptr};
  }
  // A generated association without a dictionary item lists just the column asked for; the
  // statement's columns are not searched here.
  if (starts_with(assoc, kGeneratedAssoc)) return owned(phrase(name));
  warning(KQMSG_ASSOC_UNKNOWN, assoc.c_str(), tname.c_str());
  return STR{0, nullptr};
}

// Gives null for a column that is not multivalued, which BuildAssocColumns reports as missing. The
// caller frees the node but not the column it points to, which belongs to the compiled block or
// table.
KQ_EXPORT assoccol *MakeAssocColumn(colref *ref) {
  auto &cx = velmora::query::compile_context();
  itemdesc *d = BuildItemDesc(ref, nullptr);
  if (d == nullptr) return nullptr;
  if (d->mv != 'M') {
    FreeItemDesc(d);
    return nullptr;
  }
  d->kind = COL_FIELD;
  int created = 0;
  coldesc *col = FindOrAddColumn(cx.block, ref->table, d, &created);
  FreeItemDesc(d);
  if (col == nullptr) return nullptr;
  auto *node = static_cast<assoccol *>(KQcalloc(1, sizeof(assoccol)));
  node->col = col;
  return node;
}

// Turns each word of the phrase into an item, a column reference and a node. Nodes are pushed at
// the front, so "A B C" comes out as C, B, A. On a return of 1 the nodes made so far are still on
// *head and remain the caller's to free.
KQ_EXPORT int BuildAssocColumns(tableref *t, const SICA *sica, fdesc *dict, STR assoc_table, STR phrase_in,
                                assoccol **head) {
  auto &cx = velmora::query::compile_context();
  const std::string atable = text(assoc_table);
  const int kind = cx.stmt != nullptr && cx.stmt->header != nullptr ? cx.stmt->header->kind : 0;
  const bool insert = kind == STMT_INSERT_VALUES || kind == STMT_INSERT_SELECT;
  const bool restricted = t->unnest.length > 0;
  bool added = false;
  for (const std::string &w : words(field(text(phrase_in), 2))) {
    if (w == kAssocRowName) continue; // the row pseudo-column has no item
    std::string item;
    // The SQL definition's column comes first; the dictionary is asked only when there is none.
    sicacol *c = sica != nullptr ? DBget_sica_column(sica, 0, 0, w.c_str()) : nullptr;
    if (SICA_RC(c) == 1) {
      item = take(SicaColumnItem(c));
      DBfree_sica_column(c);
    } else {
      item = dict_item(t, dict, w);
    }
    if (item.empty()) {
      if (!starts_with(w, kGeneratedAssoc)) {
        warning(KQMSG_ASSOC_COLUMN_MISSING, atable.c_str());
        return 1;
      }
      item = generated_item(w);
    }
    const char type = upper(field(item, 1).empty() ? ' ' : field(item, 1)[0]);
    if (insert && (type == 'I' || ((type == 'A' || type == 'S') && !field(item, 8).empty()))) continue;
    // For table ORDERS and field 7 LINES the test compares "ORDERS_LINES" with the association
    // being built, and skips the item when they differ. Items with an empty field 7 stay in, and A
    // and S items are not tested.
    if (restricted && type != 'A' && type != 'S' && !field(item, 7).empty() &&
        table_name(t) + "_" + field(item, 7) != atable)
      continue;
    colref *ref = MakeItemRef(view(w), view(item), t, cx.stmt, 0, 0);
    assoccol *node = ref != nullptr ? MakeAssocColumn(ref) : nullptr;
    // The reference is needed only to find the column, so it goes on success and failure alike.
    if (ref != nullptr) FreeColumnRef(ref);
    if (node == nullptr) {
      warning(KQMSG_ASSOC_COLUMN_MISSING, atable.c_str());
      return 1;
    }
    node->next = *head;
    *head = node;
    added = true;
  }
  if (!added && insert) {
    warning(KQMSG_ASSOC_INSERT_EMPTY);
    return 1;
  }
  return 0;
}

// Slots are numbered from 0 here, but the mark left in a column is slot + 1.
KQ_EXPORT void MarkAssocSlot(queryblock *block, coldesc *list, int slot) {
  if (block == nullptr || slot < 0 || slot >= block->assoc_count) return;
  const STR name = block->assocs[slot].name;
  for (coldesc *c = list; c != nullptr; c = c->next)
    if (c->mv == 'M' && c->assoc.length == name.length &&
        (name.length == 0 || std::memcmp(c->assoc.data, name.data, static_cast<size_t>(name.length)) == 0))
      c->assocslot = slot + 1;
}

// Returns 0, or -1 at the first slot that cannot be bound; slots without a table are passed over.
KQ_EXPORT int BindAssocSlots(queryblock *block) {
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i) {
    assocslot &slot = block->assocs[i];
    tableref *t = slot.table;
    if (t == nullptr) continue;
    fdesc *dict = t->using_dict != nullptr ? t->using_dict : TableDict(t);
    // The slot's name may be full or bare: "ORDERS_LINES" and "LINES" both look up LINES in table
    // ORDERS.
    const std::string prefix = table_name(t) + "_", full = text(slot.name);
    const std::string name = starts_with(full, prefix.c_str()) ? full.substr(prefix.size()) : full;
    // A dictionary named with the table switches the SQL definition off here, unlike in
    // BindAssocReference.
    const SICA *sica = t->using_dict == nullptr ? TableSica(t) : nullptr;
    const std::string p = take(AssocPhrase(t, sica, dict, view(name)));
    if (p.empty()) return -1;
    assoccol *list = nullptr;
    const int r = BuildAssocColumns(t, sica, dict, slot.name, view(p), &list);
    // The columns stay with their table; the slot marks them.
    while (list != nullptr) {
      assoccol *next = list->next;
      KQfree(list);
      list = next;
    }
    // Tested only after the nodes are freed, because a failed build can leave some behind.
    if (r != 0) return -1;
    // The association's columns may hang on the table's list or on the block's, so both are
    // marked.
    MarkAssocSlot(block, static_cast<coldesc *>(t->columns), i);
    MarkAssocSlot(block, static_cast<coldesc *>(block->columns), i);
  }
  return 0;
}

// Returns 0 when bound or when the table has no association name, and 1 after a failure.
KQ_EXPORT int BindAssocReference(tableref *t) {
  if (t->unnest.length <= 0) return 0;
  // The SQL definition serves whenever it defines associations, whatever
  // the dictionary.
  const SICA *sica = TableSica(t);
  fdesc *dict = t->using_dict != nullptr ? t->using_dict : TableDict(t);
  // The state is 2 during the lookup and the build, then 1 whatever the build returned; the early
  // return below leaves it at 2.
  t->assoc_state = 2;
  const std::string p = take(AssocPhrase(t, sica, dict, t->unnest));
  if (p.empty()) return 1;
  // AssocPhrase normally sets this name. It must be filled before the build, which compares items
  // against it.
  if (t->assoc_table.length <= 0) t->assoc_table = owned(table_name(t) + "_" + text(t->unnest));
  assoccol *list = nullptr;
  const int r = BuildAssocColumns(t, sica, dict, t->assoc_table, view(p), &list);
  // Unlike the nodes of a slot, these are kept, and the table holds them from here on.
  t->assoc_members = list;
  t->assoc_state = 1;
  return r;
}

} // extern "C"
