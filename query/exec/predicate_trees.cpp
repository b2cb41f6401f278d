// Predicate trees: logic nodes, negation of query-language trees,
// re-association of connectives read in Pick syntax, range folding and
// unfolding, simplification of always-true and always-false parts, and the
// release of a tree by each of its holders.
#include "column_text.h"
#include "expr_internal.h"
#include "velmora/compile_context.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

using namespace velmora::query::cols;

extern "C" {
KQ_EXPORT prednode PredFalse = {};
}

namespace {

bool is_false(const prednode *p) {
  return p == &PredFalse || (p != nullptr && p->op == PRED_LEAF && p->compare == CMP_FALSE);
}
bool is_true(const prednode *p) {
  return p == nullptr || (p != &PredFalse && p->op == PRED_LEAF && p->compare == CMP_TRUE);
}
bool is_leaf(const prednode *p) {
  return p != nullptr && p != &PredFalse && p->op == PRED_LEAF;
}

// A bound that may fold into a range: a comparison of a column with no
// second field, operator 1 to 6.
bool candidate(const prednode *p) {
  return is_leaf(p) && p->column != nullptr && p->left == nullptr && p->compare >= CMP_GT && p->compare <= CMP_LE;
}
bool candidate_of(const prednode *p, const coldesc *column) {
  return candidate(p) && p->column == column;
}

int opposite(int op) {
  switch (op) {
  case CMP_GT: return CMP_LE;
  case CMP_LE: return CMP_GT;
  case CMP_EQ: return CMP_NE;
  case CMP_NE: return CMP_EQ;
  case CMP_GE: return CMP_LT;
  case CMP_LT: return CMP_GE;
  case CMP_MATCH: return CMP_NOT_MATCH;
  case CMP_NOT_MATCH: return CMP_MATCH;
  case CMP_SAID: return CMP_NOT_SAID;
  case CMP_NOT_SAID: return CMP_SAID;
  case CMP_NULL: return CMP_NOT_NULL;
  case CMP_NOT_NULL: return CMP_NULL;
  case CMP_TRUE: return CMP_FALSE;
  case CMP_FALSE: return CMP_TRUE;
  default: return op;
  }
}

void negate_in_place(prednode *p) {
  if (p == nullptr || p == &PredFalse) return;
  if (p->op == PRED_AND || p->op == PRED_OR) {
    p->op = p->op == PRED_AND ? PRED_OR : PRED_AND;
    negate_in_place(p->left);
    negate_in_place(p->right);
    return;
  }
  if (p->op == PRED_LEAF) p->compare = static_cast<int16_t>(opposite(p->compare));
}

void unlink_shared(velmora::query::CompileContext &cx, prednode *leaf) {
  stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  if (h == nullptr) return;
  for (prednode **at = &h->shared_leaves; *at != nullptr; at = &(*at)->next_shared)
    if (*at == leaf) {
      *at = leaf->next_shared;
      leaf->next_shared = nullptr;
      return;
    }
}

} // namespace

extern "C" {

KQ_EXPORT prednode *MakeLogicNode(prednode *left, int op, prednode *right, int origin) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  if (left == nullptr) {
    p->op = PRED_OR;
    p->origin = ORIGIN_NO_LEFT;
    p->left = &PredFalse;
  } else {
    p->op = static_cast<int16_t>(op);
    p->origin = static_cast<uint8_t>(origin);
    p->left = left;
  }
  p->right = right;
  return p;
}

KQ_EXPORT prednode *NegatePredicate(prednode *tree) {
  if (tree == nullptr) return &PredFalse;
  if (tree == &PredFalse) return nullptr;
  negate_in_place(tree);
  return tree;
}

KQ_EXPORT prednode *ReassociatePredicate(prednode *p) {
  if (p == nullptr || p == &PredFalse || p->op == PRED_LEAF) return p;
  p->left = ReassociatePredicate(p->left);
  prednode *l = p->left;
  if (p->op == PRED_AND && l != nullptr && l != &PredFalse && l->op == PRED_OR && l->origin == p->origin) {
    // (a OR b) AND c becomes a OR (c AND b).
    prednode *a = l->left, *b = l->right, *c = p->right;
    p->op = PRED_OR;
    p->left = a;
    l->op = PRED_AND;
    l->left = c;
    l->right = b;
    p->right = l;
  }
  p->right = ReassociatePredicate(p->right);
  return p;
}

KQ_EXPORT prednode *FoldRanges(prednode *p) {
  if (p == nullptr || p == &PredFalse || p->op != PRED_AND) {
    if (p != nullptr && p != &PredFalse && p->op == PRED_OR) {
      p->left = FoldRanges(p->left);
      p->right = FoldRanges(p->right);
    }
    return p;
  }
  prednode *r = p->right, *l = p->left;
  if (candidate(r) && l != nullptr && l != &PredFalse && l->op == PRED_AND) {
    if (!candidate_of(l->left, r->column) && candidate_of(l->right, r->column)) {
      p->right = l->left;
      l->left = r;
    } else if (candidate_of(l->left, r->column)) {
      p->right = l->right;
      l->right = r;
    }
    r = p->right;
    l = p->left;
  }
  const auto foldable = [](const prednode *x) { return x->compare != CMP_EQ && x->compare != CMP_NE; };
  if (candidate(r) && candidate_of(l, r->column) && foldable(r) && foldable(l)) {
    p->op = PRED_LEAF;
    p->compare = CMP_RANGE;
    if (r->compare == CMP_GT || r->compare == CMP_GE) {
      p->left = r;
      p->right = l;
    }
    return p;
  }
  p->left = FoldRanges(p->left);
  p->right = FoldRanges(p->right);
  return p;
}

KQ_EXPORT prednode *UnfoldRanges(prednode *p) {
  if (p == nullptr || p == &PredFalse) return p;
  if (p->op == PRED_LEAF && p->compare == CMP_RANGE) {
    p->op = PRED_AND;
    p->compare = 0;
  }
  if (p->op != PRED_LEAF) {
    p->left = UnfoldRanges(p->left);
    p->right = UnfoldRanges(p->right);
  }
  return p;
}

KQ_EXPORT prednode *SimplifyPredicate(prednode *p) {
  if (p == nullptr || p == &PredFalse || p->op == PRED_LEAF) return p;
  if (p->op != PRED_AND && p->op != PRED_OR) return p;
  p->left = SimplifyPredicate(p->left);
  p->right = SimplifyPredicate(p->right);
  prednode *l = p->left, *r = p->right;
  if (p->op == PRED_OR) {
    if (is_true(l) || is_true(r)) {
      FreePredTree(p);
      return nullptr;
    }
    if (is_false(l)) {
      p->right = nullptr;
      FreePredTree(p); // the always-false left goes with it
      return r;
    }
    if (is_false(r)) {
      p->left = nullptr;
      FreePredTree(p);
      return l;
    }
    return p;
  }
  if (is_true(l)) {
    p->right = nullptr;
    FreePredTree(p);
    return r;
  }
  if (is_true(r)) {
    p->left = nullptr;
    FreePredTree(p);
    return l;
  }
  if (is_false(l) || is_false(r)) {
    FreePredTree(p);
    return &PredFalse;
  }
  return p;
}

KQ_EXPORT void FreePredTree(prednode *p) {
  auto &cx = velmora::query::compile_context();
  if (p == nullptr || p == &PredFalse) return;
  const bool leaf = p->op == PRED_LEAF && p->compare != CMP_RANGE;
  if (p->share_count < 0 && leaf) {
    // A shared leaf: one holder fewer; the first holder keeps the node.
    if (++p->share_count == 0) {
      p->in_use = 0;
      unlink_shared(cx, p);
    }
    return;
  }
  FreePredTree(p->left);
  FreePredTree(p->right);
  p->left = p->right = nullptr;
  KQfree(p->work);
  p->work = nullptr;
  if (p->share_count > 0 || !leaf) {
    // A copy, a logic node or a range: the node alone, counted off the
    // statement's copied predicate memory (the comparisons it holds are
    // released above or belong to the tree a copy was made from).
    if (cx.stmt != nullptr && cx.stmt->header != nullptr)
      cx.stmt->header->copied_pred_bytes -= PRED_COPY_BYTES;
    KQfree(p);
    return;
  }
  release(p->value);
  release(p->value2);
  release(p->conversion);
  if (p->list != nullptr && p->list != p->operand2) FreeExprTree(p->list);
  FreeExprTree(p->operand1);
  FreeExprTree(p->operand2);
  FreeExprTree(p->operand3);
  // The values of a folded = ANY sub-query.
  if (auto *tree = static_cast<valuetree *>(p->value_tree); tree != nullptr) {
    FreeValueTree(tree);
    KQfree(tree);
  }
  KQfree(p);
}

// A copy of a tree that outlives what later steps do to the original (an
// optimizer that takes comparisons out of it, frees or rebuilds its nodes):
// every node is the copy's own, with its own texts; the operands are shared,
// each counted as one holder more, and a value list folded from a
// sub-query is not copied (the copy asks the sub-query again).
KQ_EXPORT prednode *CopyPredTree(const prednode *tree) {
  if (tree == nullptr || tree == &PredFalse) return const_cast<prednode *>(tree);
  auto *p = static_cast<prednode *>(KQmalloc(sizeof(prednode)));
  *p = *tree;
  p->left = CopyPredTree(tree->left);
  p->right = CopyPredTree(tree->right);
  for (exprnode *e : {p->operand1, p->operand2, p->operand3})
    if (e != nullptr) ++e->refcount;
  if (p->list != nullptr && p->list != p->operand2) ++p->list->refcount;
  p->value = owned(tree->value);
  p->value2 = owned(tree->value2);
  p->conversion = owned(tree->conversion);
  p->value_tree = nullptr;
  p->work = nullptr;
  p->next_index = p->next_shared = nullptr;
  p->share_count = 0;
  p->in_use = 0;
  p->set_aside = nullptr;
  p->direct_kind = 0;
  p->direct_number = 0;
  p->direct_from = nullptr;
  p->direct_stamp = 0;
  p->walk_column = nullptr;
  p->walk_from = nullptr;
  p->walk_quick = 0;
  p->direct_column = nullptr;
  return p;
}

KQ_EXPORT void FreePredCopy(prednode *tree) {
  if (tree == nullptr || tree == &PredFalse) return;
  if (tree->op != PRED_LEAF || tree->compare == CMP_RANGE) {
    // A connective or a range: its own node, counted against no statement.
    FreePredCopy(tree->left);
    FreePredCopy(tree->right);
    KQfree(tree->work);
    KQfree(tree);
    return;
  }
  FreePredTree(tree);
}

} // extern "C"
