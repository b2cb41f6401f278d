// The least forms of the predicate builders the query-language criteria
// call, until comparisons and predicate trees are built in full
// (docs/placeholders.md): a comparison is a leaf holding its comparison
// code, the field's column reference and the value text (or the second
// field), AND and OR nodes link two trees, NOT wraps one, and WHEN
// conditions are not grouped by association.
#include "column_text.h"
#include "query_internal.h"
#include "velmora/query_parser.h"

namespace {

using namespace velmora::query::cols;

colref *copy_ref(const colref *r) {
  auto *c = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  c->name = owned(r->name);
  c->item = owned(r->item);
  c->table = r->table;
  c->classification = r->classification;
  c->found_in = r->found_in;
  return c;
}

exprnode *leaf() {
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  return e;
}

exprnode *column_leaf(const colref *r) {
  exprnode *e = leaf();
  e->kind = EXPR_COLUMN;
  e->ref = copy_ref(r);
  return e;
}

prednode *node(int op, prednode *left, prednode *right) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->op = static_cast<int16_t>(op);
  p->left = left;
  p->right = right;
  return p;
}

} // namespace

extern "C" {

KQ_EXPORT __attribute__((weak)) prednode *MakeFieldPredicate(colref *field, int code, STR value, colref *second,
                                                             colattr *, colattr *) {
  if (field == nullptr) return nullptr;
  prednode *p = node(PRED_LEAF, nullptr, nullptr);
  p->compare = static_cast<int16_t>(code);
  p->operand1 = column_leaf(field);
  if (second != nullptr) {
    p->operand2 = column_leaf(second);
  } else {
    p->operand2 = leaf();
    p->operand2->node_type = EXPR_TYPE_VALUE;
    p->operand2->kind = EXPR_LITERAL;
    p->operand2->value = owned(value);
  }
  return p;
}

KQ_EXPORT __attribute__((weak)) prednode *MakeLogicNode(prednode *left, int op, prednode *right, int) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  return node(op, left, right);
}

KQ_EXPORT __attribute__((weak)) prednode *NegatePredicate(prednode *tree) {
  return tree == nullptr ? nullptr : node(PRED_NOT, tree, nullptr);
}

KQ_EXPORT __attribute__((weak)) int GroupByAssociation(prednode *, int) {
  return 0;
}

} // extern "C"
