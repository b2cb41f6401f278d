// The columns of JOIN ... USING (c1, c2, ...). For each name,
// AddUsingColumn finds the column in the last table reference of the
// block and in the nearest earlier one that has it, adds the equality
// earlier.c = last.c to the join condition and records the earlier
// table's column in the statement's list of USING columns (an alias entry
// per column, ordered by table reference and, within one table, by field
// position or key part), which the default columns of SELECT * list first.
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

namespace velmora::query {
namespace {

using namespace cols;

// The column leaf of table.name, or null when the name is not a column of
// that table reference. The lexer's word state is kept as it was.
exprnode *column_of(CompileContext &cx, tableref *t, STR name, int classification) {
  const std::string word = text(t->name) + "." + text(name);
  const lexcatalog saved = LexCatalog;
  LexCatalog.word = view(word);
  LexCatalog.qualified = 0;
  LexCatalog.table_mark = 0;
  STR item{0, nullptr};
  const int token = LexColumnName(&item);
  LexCatalog = saved;
  if (token != LEXTOK_FIELDNM) {
    release(item);
    return nullptr;
  }
  colref *ref = MakeItemRef(name, item, t, cx.stmt, 0, 0);
  release(item);
  if (ref == nullptr) return nullptr;
  ref->classification = classification;
  exprnode *leaf = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  FreeColumnRef(ref);
  return leaf;
}

tableref *table_of(const aliasentry *e) {
  return e->column != nullptr ? e->column->tref : nullptr;
}

// Whether entry a stands before a column at b in its table's order: key
// parts by number, other columns by field position.
bool before(const coldesc *a, const coldesc *b) {
  const int32_t la = a != nullptr ? a->loc : 0, lb = b != nullptr ? b->loc : 0;
  if (la == 0 && lb == 0 && a != nullptr && b != nullptr && a->keypart > 0 && b->keypart > 0)
    return a->keypart < b->keypart;
  return la < lb;
}

// Inserts the entry in its place: before the first entry of its table
// that does not stand before it, else after the table's last entry (or at
// the end). Returns the entry it was put before when that one has the same
// name (and then inserts nothing).
aliasentry *insert_entry(aliasentry **list, aliasentry *entry, tableref *table) {
  aliasentry **at = nullptr;
  for (aliasentry **p = list; *p != nullptr; p = &(*p)->next) {
    if (table_of(*p) != table) continue;
    if (!before((*p)->column, entry->column)) {
      if (same((*p)->name, entry->name)) return *p;
      at = p;
      break;
    }
    at = &(*p)->next;
  }
  if (at == nullptr) {
    at = list;
    while (*at != nullptr)
      at = &(*at)->next;
  }
  entry->next = *at;
  *at = entry;
  return nullptr;
}

prednode *refuse(prednode *condition) {
  FreePredTree(condition);
  return nullptr;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT void FreeAliasList(aliasentry *list) {
  using namespace velmora::query::cols;
  while (list != nullptr) {
    aliasentry *next = list->next;
    release(list->name);
    release(list->item);
    release(list->extra[0]);
    release(list->extra[1]);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT prednode *AddUsingColumn(STR name, queryblock *block, int classification, prednode *condition) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  std::vector<tableref *> tables;
  for (tableref *t = block != nullptr ? block->tables : nullptr; t != nullptr; t = t->next)
    tables.push_back(t);
  exprnode *right = tables.empty() ? nullptr : column_of(cx, tables.back(), name, classification);
  if (right == nullptr) {
    warning(KQMSG_USING_COLUMN_MISSING, &name);
    return refuse(condition);
  }
  exprnode *left = nullptr;
  tableref *earlier = nullptr;
  for (size_t i = tables.size() - 1; i-- > 0 && left == nullptr;) {
    left = column_of(cx, tables[i], name, classification);
    earlier = tables[i];
  }
  if (left == nullptr) {
    warning(KQMSG_USING_COLUMN_MISSING, &name);
    FreeExprTree(right);
    return refuse(condition);
  }
  coldesc *column = left->column;
  STR item = owned(left->dict_item);
  prednode *equal = MakePredicate(left, right, nullptr, CMP_EQ, 0, nullptr);
  if (equal == nullptr) {
    FreeExprTree(left);
    FreeExprTree(right);
    release(item);
    return refuse(condition);
  }
  auto *entry = static_cast<aliasentry *>(KQcalloc(1, sizeof(aliasentry)));
  entry->column = column;
  entry->name = owned(name);
  entry->item = item;
  stmthdr *h = cx.stmt->header;
  if (insert_entry(&h->using_columns, entry, earlier) != nullptr) {
    warning(KQMSG_USING_COLUMN_TWICE, &name);
    FreeAliasList(entry);
    FreePredTree(equal);
    return refuse(condition);
  }
  return condition != nullptr ? MakeLogicNode(condition, PRED_AND, equal, ORIGIN_CLAUSE) : equal;
}

} // extern "C"
