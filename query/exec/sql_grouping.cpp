// The checks of a grouped query made while it is parsed, and the
// comparison of two dictionary items (CompareDictItems) they and the index
// code use. A GROUP BY key is an output-column record on the block's
// groupby list (the optimizer reorders and reads the same list) with its
// run-time values beside it in the block's grouping state.
//
// A column matches a GROUP BY key when both are computed (location below
// 0) of the same table reference and their dictionary items define the same
// value, or both are stored at the same location of the same table
// reference with the same correlative.
#include <string>

#include "column_text.h"
#include "group_state.h"
#include "query_internal.h"
#include "sql_grouping.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

namespace velmora::query {
namespace {

using namespace cols;

// Field numbers of a dictionary item that CompareDictItems reads: the
// expression, the compiled code's marker and the compile stamp.
constexpr int kExprField = 2;
constexpr int kCodeField = 16;
constexpr int kStampField = 19;
constexpr int kStampValue = 2;

// The part of a text after its n-th field mark (empty when it has fewer).
std::string after_field_mark(const std::string &s, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = s.find(static_cast<char>(AM), at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return s.substr(at);
}

bool has_field(const std::string &s, int n) {
  size_t at = 0;
  for (int i = 1; i < n; ++i) {
    at = s.find(static_cast<char>(AM), at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

std::string value_of_field(const std::string &s, int f, int v) {
  const std::vector<std::string> values = split(field(s, f), VM);
  return static_cast<size_t>(v) <= values.size() ? values[static_cast<size_t>(v - 1)] : std::string();
}

bool column_leaf(const exprnode *e) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN && e->set_function == 0;
}

coldesc *column_of(const exprnode *e) {
  if (e == nullptr) return nullptr;
  if (e->column != nullptr) return e->column;
  return e->ref != nullptr ? e->ref->column : nullptr;
}

std::string table_name_of(const exprnode *node) {
  const coldesc *c = column_of(node);
  const tableref *t = node->ref != nullptr && node->ref->table != nullptr ? node->ref->table
                      : c != nullptr                                     ? c->tref
                                                                         : nullptr;
  return t != nullptr ? text(t->name) : std::string();
}

// The warning of a column that is neither grouped nor in a set function.
void warn_not_grouped(exprnode *node) {
  STR name = !empty(node->display) ? node->display : node->value;
  if (empty(name) && node->ref != nullptr) name = node->ref->name;
  if (empty(name)) {
    warning(KQMSG_UNNAMED_NOT_GROUPED);
    return;
  }
  WarnColumn(KQMSG_COLUMN_NOT_GROUPED, node, name);
}

} // namespace

bool SameGroupColumn(const coldesc *a, const coldesc *b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  if (a->tref != b->tref) return false;
  if (a->loc < 0 && b->loc < 0) return CompareDictItems(a->itext, b->itext) == 0;
  if (a->loc < 0 || b->loc < 0) return false;
  return a->loc == b->loc && same(a->correl, b->correl);
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;
using namespace velmora::query::cols;

extern "C" {

KQ_EXPORT int CompareDictItems(STR a, STR b) {
  const std::string x = text(a), y = text(b);
  // Items never compiled carry no stamp, code or compiled text: only their
  // expressions tell them apart.
  if (!has_field(x, kStampField) && !has_field(y, kStampField))
    return field(x, kExprField) == field(y, kExprField) ? 0 : 1;
  if (value_of_field(x, kStampField, kStampValue) != value_of_field(y, kStampField, kStampValue))
    return field(x, kExprField) == field(y, kExprField) ? 0 : 1;
  if (field(x, kCodeField) != field(y, kCodeField)) return 1;
  return after_field_mark(x, kStampField) == after_field_mark(y, kStampField) ? 0 : 1;
}

KQ_EXPORT STR QualifiedColumnName(exprnode *node, STR name) {
  const std::string table = node != nullptr ? table_name_of(node) : std::string();
  return owned(table.empty() ? text(name) : table + "." + text(name));
}

KQ_EXPORT void WarnColumn(int message, exprnode *node, STR name) {
  STR q = QualifiedColumnName(node, name);
  const std::string s = text(q);
  release(q);
  warning(message, s.c_str());
}

KQ_EXPORT int AddGroupKey(queryblock *block, colref *item) {
  if (item == nullptr) return 0;
  if (block->select_all) {
    warning(KQMSG_GROUP_BY_SELECT_ALL);
    FreeColumnRef(item);
    return 0;
  }
  groupstate &g = GroupStateOf(block);
  const size_t limit = static_cast<size_t>(velmora::config_word(KQC_QSMXKEY));
  if (g.keys.size() >= limit) {
    warning(KQMSG_TOO_MANY_SORT_KEYS);
    FreeColumnRef(item);
    return 0;
  }
  itemdesc *d = BuildItemDesc(item, nullptr);
  d->kind = COL_FIELD;
  auto *k = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
  k->ref = item;
  k->column = FindOrAddColumn(nullptr, item->table, d, nullptr);
  k->name = owned(item->name);
  outcol **tail = &block->groupby;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = k;
  groupkey key;
  key.numeric = d->numeric != 0 || d->typeclass == 'N' || d->typeclass == 'I' || d->typeclass == 'D' ||
                d->typeclass == 'T';
  g.keys.push_back(key);
  g.dir.push_back(1);
  g.just.push_back(d->just == 'L' || d->just == 'U' ? 1 : 0);
  g.comptype.push_back(key.numeric ? 'N' : d->typeclass);
  const bool multivalued = k->column != nullptr && k->column->mv == 'M';
  FreeItemDesc(d);
  if (multivalued) {
    warning(KQMSG_GROUP_BY_MULTIVALUED);
    return 0;
  }
  block->result_list = static_cast<int16_t>(block->result_list | GROUP_HAS_GROUP_BY);
  return 1;
}

KQ_EXPORT void CountSetFunctions(exprnode *e, int32_t counts[3]) {
  if (e == nullptr) return;
  if (e->set_function != 0) {
    ++counts[0];
    return;
  }
  if (e->node_class == EXPR_CLASS_LEAF) {
    ++counts[e->kind == LEAF_COLUMN ? 1 : 2];
    return;
  }
  CountSetFunctions(e->left, counts);
  CountSetFunctions(e->right, counts);
}

KQ_EXPORT int CheckSetFunctionMix(queryblock *block) {
  if (block == nullptr || (block->result_list & GROUP_HAS_GROUP_BY) || block->select_all) return 1;
  int32_t counts[3] = {0, 0, 0};
  for (outcol *c = block->outcols; c != nullptr; c = c->next)
    CountSetFunctions(c->expression, counts);
  block->grouping = 0;
  if (counts[1] > 0 && block->having != nullptr) {
    warning(KQMSG_SET_FUNCTION_MIX);
    return 0;
  }
  if (counts[0] > 0) {
    if (counts[1] > 0) {
      warning(KQMSG_SET_FUNCTION_MIX);
      return 0;
    }
    block->grouping = 1;
  }
  return 1;
}

KQ_EXPORT int FindGroupKey(queryblock *block, exprnode *node, int link) {
  const coldesc *col = column_of(node);
  groupstate *g = block->group;
  size_t i = 0;
  for (outcol *k = block->groupby; k != nullptr; k = k->next, ++i) {
    if (!SameGroupColumn(col, k->column)) continue;
    if (link && g != nullptr && i < g->keys.size()) node->found_in = block;
    return 1;
  }
  warn_not_grouped(node);
  return 0;
}

KQ_EXPORT int CheckGroupedColumns(exprnode *e) {
  auto &cx = velmora::query::compile_context();
  if (e == nullptr || e->set_function != 0) return 1;
  if (column_leaf(e)) return FindGroupKey(cx.block, e, 0);
  if (e->node_class == EXPR_CLASS_LEAF) return 1;
  return CheckGroupedColumns(e->left) && CheckGroupedColumns(e->right) ? 1 : 0;
}

KQ_EXPORT int CheckOutputGrouped(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  queryblock *kept = cx.block;
  cx.block = block;
  int ok = 1;
  for (outcol *c = block->outcols; c != nullptr && ok; c = c->next)
    ok = CheckGroupedColumns(c->expression);
  cx.block = kept;
  return ok;
}

KQ_EXPORT int CheckGroupedItem(queryblock *block, exprnode *node, int flag) {
  const int kind = (flag != 0 ? 1 : 0) | (node->outer != 0 ? 2 : 0) |
                   (block->parent != nullptr && work_registers().grouped ? 4 : 0);
  switch (kind) {
  case 0:
    if (block->groupby != nullptr) return FindGroupKey(block, node, 0);
    warn_not_grouped(node);
    return 0;
  case 3: warning(KQMSG_CORRELATED_IN_SET_FUNCTION); return 0;
  case 6: {
    queryblock *found = node->found_in != nullptr ? node->found_in : block->parent;
    if (found != nullptr && found->groupby != nullptr) return FindGroupKey(found, node, 1);
    warn_not_grouped(node);
    return 0;
  }
  case 7: warning(KQMSG_CORRELATED_IN_GROUPED_SUBQUERY); return 0;
  default: return 1;
  }
}

KQ_EXPORT int CheckOrderByGrouped(queryblock *block) {
  for (outcol *k = block->sortkeys; k != nullptr; k = k->next) {
    if (k->output != nullptr) continue; // named by its position
    bool found = false;
    for (outcol *c = block->outcols; c != nullptr && !found; c = c->next) {
      const exprnode *e = c->expression;
      if (e != nullptr && e->set_function != 0) continue;
      found = SameGroupColumn(c->column, k->column);
    }
    if (found) continue;
    const coldesc *col = k->column;
    if (col != nullptr && col->loc >= 0) {
      const std::string name = text(k->name);
      warning(KQMSG_COLUMN_NOT_GROUPED, name.c_str());
    } else {
      warning(KQMSG_ORDER_BY_NOT_OUTPUT);
    }
    return 0;
  }
  return 1;
}

} // extern "C"
