// Explicit record ids from the predicate: a conjunct that fixes a table's
// record key (WHERE @ID = 'X', @ID IN ('A','B'), a sentence's WITH @ID =
// "X" or WITH @ID = "A" "B", or an equality on every part of a multi-part
// key) leaves the predicate and becomes the table's
// explicit ids (literal keys) or engine-generated ids (key expressions the
// engine evaluates per row); the table is then read by key.
#include <string>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/sqlinfo.h"

namespace {

// The most key parts a composed key is made of.
constexpr int kMaxKeyParts = 64;

bool is_view(const tableref *t) {
  return (t->fd != nullptr && t->fd->fd_type == FT_TYPE41) || t->view_tables.length > 0;
}

// The leaf test of an id predicate in the join tests' shape: side carries
// the value-varies answer.
int id_test(prednode *leaf, tableref *a, tableref *, int *side, int part) {
  return IsIdPredicate(leaf, a, 0, side, part);
}

bool eligible(const tableref *t) {
  if (t->keys != nullptr || t->outer) return false;
  if (t->list != nullptr && t->list->sl_state >= SEL_READABLE) return false;
  return t->access == 0 || t->access == ACCESS_SCAN;
}

int key_part_count(const tableref *t) {
  const sqlfinfo *info = t->fd != nullptr ? t->fd->fd_sqlinfo : nullptr;
  if (info != nullptr && info->si_nkeys > 1) return info->si_nkeys;
  return t->key_parts;
}

void append(exprnode **list, exprnode *e) {
  e->next_item = nullptr;
  while (*list != nullptr)
    list = &(*list)->next_item;
  *list = e;
}

void free_list(exprnode *list) {
  while (list != nullptr) {
    exprnode *next = list->next_item;
    FreeExprTree(list);
    list = next;
  }
}

int32_t count(const exprnode *list) {
  int32_t n = 0;
  for (; list != nullptr; list = list->next_item)
    ++n;
  return n;
}

std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

// The comparison inside a conjunct taken out of the predicate.
prednode *comparison_of(prednode *conjunct) {
  while (conjunct != nullptr && conjunct->op != PRED_LEAF && conjunct->left != nullptr)
    conjunct = conjunct->left;
  return conjunct;
}

// Every part of a multi-part key equated to a value: the conjuncts go and
// the key becomes one explicit id (parts joined by the table's separator)
// or, when a value is known only per row, the parts' engine-generated ids.
void multi_part_ids(queryblock *block, tableref *t) {
  const int n = key_part_count(t);
  if (n <= 1 || n > kMaxKeyParts) return;
  for (int k = 1; k <= n; ++k) {
    SetJoinNegated(0);
    int v = 0;
    if (ExtractJoinPredicate(id_test, &block->where, t, nullptr, &v, k, 1) == nullptr) return;
  }
  std::string key;
  exprnode *generated = nullptr;
  bool any_varies = false;
  prednode *taken[kMaxKeyParts] = {};
  const int limit = n;
  for (int k = 1; k <= limit; ++k) {
    SetJoinNegated(0);
    int v = 0;
    taken[k - 1] = ExtractJoinPredicate(id_test, &block->where, t, nullptr, &v, k, 0);
    prednode *leaf = comparison_of(taken[k - 1]);
    if (leaf != nullptr && leaf->operand2 != nullptr &&
        (v != 0 || leaf->operand2->kind == LEAF_PARAM || leaf->operand2->kind == LEAF_COLUMN))
      any_varies = true;
  }
  const unsigned char sep = t->key_separator != 0 ? t->key_separator : TM;
  for (int k = 1; k <= limit; ++k) {
    prednode *leaf = comparison_of(taken[k - 1]);
    if (any_varies) {
      CollectValueOperands(leaf, &generated);
    } else {
      if (k > 1) key += static_cast<char>(sep);
      if (leaf != nullptr) key += text(leaf->operand2 != nullptr ? leaf->operand2->value : leaf->value);
    }
    FreePredTree(taken[k - 1]);
  }
  if (any_varies) {
    t->gen_keys = generated;
  } else {
    STR value{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(key.data())};
    exprnode *id = MakeLiteralNode(nullptr, value, LEAF_LITERAL, 0);
    append(&t->keys, id);
  }
  t->key_from_pred = 1;
}

} // namespace

extern "C" {

KQ_EXPORT int ViewKeyIds(prednode *tree, tableref *t) {
  if (tree == nullptr || tree == &PredFalse || !is_view(t)) return 0;
  switch (tree->op) {
  case PRED_AND:
    return ViewKeyIds(tree->right, t) || ViewKeyIds(tree->left, t) ? 1 : 0;
  case PRED_OR:
    return ViewKeyIds(tree->right, t) && ViewKeyIds(tree->left, t) ? 1 : 0;
  case PRED_NOT:
    return 0;
  case PRED_LEAF: {
    const exprnode *l = tree->operand1, *r = tree->operand2;
    if (tree->compare != CMP_EQ || l == nullptr || r == nullptr || l->kind != LEAF_COLUMN || !l->key_only) return 0;
    const tableref *owner = l->ref != nullptr ? l->ref->table : (l->column != nullptr ? l->column->tref : nullptr);
    if (owner != t || r->node_class != EXPR_CLASS_LEAF || r->kind == LEAF_COLUMN || r->kind == LEAF_SUBQUERY ||
        r->kind == LEAF_PARAM)
      return 0;
    for (const exprnode *e = t->keys; e != nullptr; e = e->next_item)
      if (text(e->value) == text(r->value)) return 1;
    exprnode *c = CopyExprNode(r);
    FreeExprTree(c->right);
    c->right = nullptr;
    append(&t->keys, c);
    return 1;
  }
  default:
    return 0;
  }
}

KQ_EXPORT void ExplicitIdsFromWhere(queryblock *block) {
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    if (!eligible(t)) continue;
    SetJoinNegated(0);
    int varies = 0;
    prednode *found = ExtractJoinPredicate(id_test, &block->where, t, nullptr, &varies, 0, 0);
    bool view_ids = false;
    if (found != nullptr) {
      if (varies)
        CollectValueOperands(found, &t->gen_keys);
      else
        CollectIdValues(found, &t->keys);
      FreePredTree(found);
      t->key_from_pred = 1;
    } else if (is_view(t) && ViewKeyIds(block->where, t) == 1) {
      view_ids = true;
      t->row_estimate = count(t->keys);
    } else {
      free_list(t->keys);
      t->keys = nullptr;
      multi_part_ids(block, t);
    }
    if (t->key_from_pred && !view_ids) t->row_estimate = count(t->keys);
    if (t->access == ACCESS_SCAN && (t->key_from_pred || view_ids)) t->access = ACCESS_EXPLICIT;
  }
}

} // extern "C"
