// The small expression nodes the parser asks the catalog for: literals
// appended to a list (explicit record keys, IN values), the value list that
// keeps its first LIST_VALUES_MAX values and counts the rest, and the "?"
// parameter markers of a statement.
#include <cstring>
#include <string>

#include "query_text.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"

namespace {

using velmora::qcat::owned;
using velmora::qcat::release;

exprnode *leaf(int16_t type, int16_t kind, STR value) {
  auto *n = static_cast<exprnode *>(KQmalloc(sizeof(exprnode)));
  std::memset(n, 0, sizeof(exprnode));
  n->node_class = EXPR_CLASS_LEAF;
  n->node_type = type;
  n->kind = kind;
  n->value = owned(value);
  return n;
}

exprnode *append(exprnode **list, exprnode *node) {
  exprnode **tail = list;
  while (*tail != nullptr)
    tail = &(*tail)->next_item;
  *tail = node;
  return node;
}

std::string more_records(int32_t n) {
  return std::to_string(n) + " more records";
}

} // namespace

extern "C" {

KQ_EXPORT exprnode *AppendLiteral(exprnode **list, STR value) {
  return append(list, leaf(EXPR_TYPE_VALUE, LexCatalog.bits ? EXPR_BITS : EXPR_LITERAL, value));
}

KQ_EXPORT exprnode *AppendListValue(exprnode **list, STR value) {
  int count = 0;
  exprnode *last = nullptr;
  for (exprnode *n = *list; n != nullptr; n = n->next_item, ++count)
    last = n;
  if (count < LIST_VALUES_MAX) {
    LexCatalog.list_overflow = 0;
    return append(list, leaf(EXPR_TYPE_VALUE, EXPR_LITERAL, value));
  }
  if (count == LIST_VALUES_MAX) {
    LexCatalog.list_overflow = 1;
    return append(list, leaf(EXPR_TYPE_VALUE, EXPR_LITERAL, velmora::qcat::view(more_records(1))));
  }
  // The node after the last value kept counts the values left out.
  release(last->value);
  last->value = owned(more_records(++LexCatalog.list_overflow));
  return last;
}

KQ_EXPORT void FreeLiteralList(exprnode *list) {
  while (list != nullptr) {
    exprnode *next = list->next_item;
    release(list->value);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT exprnode *NewParamMarker(queryblock *block) {
  queryblock *top = block;
  while (top != nullptr && top->parent != nullptr)
    top = top->parent;
  sqlstmt *stmt = top != nullptr ? top->stmt : nullptr;
  if (stmt == nullptr) {
    warning(KQMSG_NO_PARAM_STATEMENT);
    return nullptr;
  }
  exprnode *node = leaf(EXPR_TYPE_PARAM, EXPR_LITERAL, STR{1, SQLNUL});
  auto *p = static_cast<sqlparam *>(KQmalloc(sizeof(sqlparam)));
  std::memset(p, 0, sizeof(sqlparam));
  p->number = ++stmt->param_count;
  p->node = node;
  node->param = p;
  sqlparam **tail = &stmt->params;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = p;
  return node;
}

} // extern "C"
