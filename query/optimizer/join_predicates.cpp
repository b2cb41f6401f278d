// Join predicates: the leaf tests that recognise a join between two tables
// (an equality of two columns, on a record key or not) and an equality or
// IN on a table's record key, the walk that applies a test to a subtree,
// the routine that unlinks the first matching conjunct of a WHERE chain,
// and the collectors that turn id predicates into value lists.
//
// Every test answers 0 for a match and -1 otherwise. A leaf below an odd
// number of NOT nodes is read with its comparison negated: the negation
// switch is flipped by each walk entering and leaving a NOT node.
#include <cstring>

#include "velmora/compile_context.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"

namespace {

int g_negated = 0;

bool is_false(const prednode *p) {
  return p == &PredFalse;
}

bool is_column(const exprnode *e) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN;
}

const tableref *table_of(const exprnode *e) {
  if (!is_column(e)) return nullptr;
  if (e->ref != nullptr && e->ref->table != nullptr) return e->ref->table;
  return e->column != nullptr ? e->column->tref : nullptr;
}

// A column of the block being planned (not of an enclosing block).
bool in_block(velmora::query::CompileContext &cx, const exprnode *e) {
  return is_column(e) && !e->outer &&
         (e->found_in == nullptr || cx.opt_block == nullptr || e->found_in == cx.opt_block);
}

bool single(const exprnode *e) {
  return e != nullptr && e->single_valued > 0;
}

// The column is the whole record key.
bool whole_key(const exprnode *e) {
  return is_column(e) && e->column != nullptr && e->column->loc == 0 && e->column->keypart == 0 &&
         e->column->correl.length <= 0;
}

int key_part(const exprnode *e) {
  return is_column(e) && e->column != nullptr ? e->column->keypart : 0;
}

// Equality, or not-equal read under an odd number of NOTs.
bool equality(const prednode *leaf) {
  return g_negated ? leaf->compare == CMP_NE : leaf->compare == CMP_EQ;
}

bool view_table(const tableref *t) {
  return t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

// A value an id predicate may compare the key with: a literal, a number, a
// parameter marker (not for a view) or a column of an outer block.
bool id_value(velmora::query::CompileContext &cx, const exprnode *e, const tableref *t) {
  if (e == nullptr || e->node_class != EXPR_CLASS_LEAF) return false;
  switch (e->kind) {
  case LEAF_LITERAL:
  case LEAF_NUMBER:
    return true;
  case LEAF_PARAM:
    return !view_table(t);
  case LEAF_COLUMN:
    return !in_block(cx, e);
  default:
    return false;
  }
}

bool same_text(STR a, STR b) {
  return a.length == b.length && (a.length <= 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0);
}

bool same_value(const exprnode *a, const exprnode *b) {
  return a->kind != LEAF_PARAM && b->kind != LEAF_PARAM && same_text(a->value, b->value);
}

// A sentence's criterion on the record key (WITH @ID = "A"): the field is
// the record key, or key part k, compared for equality with the value as
// written and no conversion between them; an OR of such comparisons (WITH
// @ID = "A" "B") names each of its values.
int sentence_id_test(velmora::query::CompileContext &cx, const prednode *node, const tableref *t, int part) {
  if (node == nullptr || is_false(node)) return -1;
  if (node->op == PRED_OR) {
    if (part > 0 || g_negated) return -1;
    return sentence_id_test(cx, node->left, t, 0) == 0 && sentence_id_test(cx, node->right, t, 0) == 0 ? 0
                                                                                                       : -1;
  }
  if (node->op != PRED_LEAF || !equality(node) || node->left != nullptr || node->operand2 != nullptr ||
      node->conversion.length > 0 || node->every)
    return -1;
  const exprnode *column = node->operand1;
  if (!in_block(cx, column) || table_of(column) != t) return -1;
  return (part > 0 ? key_part(column) == part : whole_key(column)) ? 0 : -1;
}

void append(exprnode **list, exprnode *e) {
  e->next_item = nullptr;
  while (*list != nullptr)
    list = &(*list)->next_item;
  *list = e;
}

// A comparison held by more than one tree gives copies of its operands.
bool shared(const prednode *leaf) {
  return leaf->share_count != 0;
}

void drop_and(velmora::query::CompileContext &cx, prednode *node) {
  if (node->share_count > 0 && cx.stmt != nullptr && cx.stmt->header != nullptr)
    cx.stmt->header->copied_pred_bytes -= PRED_COPY_BYTES;
  KQfree(node);
}

} // namespace

extern "C" {

KQ_EXPORT int JoinNegated(void) {
  return g_negated;
}

KQ_EXPORT void SetJoinNegated(int on) {
  g_negated = on != 0 ? 1 : 0;
}

KQ_EXPORT int IsKeyJoin(prednode *leaf, tableref *a, tableref *b, int *side, int part) {
  auto &cx = velmora::query::compile_context();
  *side = 0;
  if (leaf == nullptr || leaf->op != PRED_LEAF || !equality(leaf)) return -1;
  const exprnode *l = leaf->operand1, *r = leaf->operand2;
  if (!in_block(cx, l) || !in_block(cx, r)) return -1;
  const exprnode *of_a = nullptr, *of_b = nullptr;
  if (table_of(l) == a && table_of(r) == b) {
    of_a = l;
    of_b = r;
  } else if (table_of(l) == b && table_of(r) == a) {
    of_a = r;
    of_b = l;
  } else {
    return -1;
  }
  if (part > 0) {
    // B's side must be key part n and single-valued; side tells which
    // operand it is (1 left, 2 right).
    if (key_part(of_b) != part || !single(of_b) || !single(of_a)) return -1;
    *side = of_b == l ? 1 : 2;
    return 0;
  }
  *side = (whole_key(of_a) ? 1 : 0) | (whole_key(of_b) ? 2 : 0);
  return *side != 0 ? 0 : -1;
}

KQ_EXPORT int IsMergeJoin(prednode *leaf, tableref *a, tableref *b, int *side, int) {
  auto &cx = velmora::query::compile_context();
  *side = 0;
  if (leaf == nullptr || leaf->op != PRED_LEAF || !equality(leaf)) return -1;
  const exprnode *l = leaf->operand1, *r = leaf->operand2;
  if (!in_block(cx, l) || !in_block(cx, r)) return -1;
  const bool ab = table_of(l) == a && table_of(r) == b;
  const bool ba = table_of(l) == b && table_of(r) == a;
  if (!ab && !ba) return -1;
  if (!single(l) && !single(r)) return -1;
  *side = a == b ? 1 : 2;
  return 0;
}

KQ_EXPORT int IsIdPredicate(prednode *leaf, tableref *t, int, int *value_varies, int part) {
  auto &cx = velmora::query::compile_context();
  *value_varies = 0;
  if (leaf == nullptr || is_false(leaf)) return -1;
  if (!cx.sql_mode) return sentence_id_test(cx, leaf, t, part);
  if (leaf->op != PRED_LEAF) return -1;
  const int code = leaf->compare;
  const bool eq = g_negated ? code == CMP_NE : code == CMP_EQ;
  const bool in = !g_negated && code == CMP_IN;
  if (!eq && !in) {
    g_negated = 0;
    return -1;
  }
  if (in) {
    if (part > 0 || !in_block(cx, leaf->operand1) || table_of(leaf->operand1) != t ||
        !whole_key(leaf->operand1))
      return -1;
    for (const exprnode *e = leaf->list; e != nullptr; e = e->right) {
      if (e->node_class != EXPR_CLASS_LEAF || (e->kind != LEAF_LITERAL && e->kind != LEAF_NUMBER &&
                                               e->kind != LEAF_ELEMENT && e->kind != LEAF_PARAM))
        return -1;
      if (e->kind == LEAF_PARAM && view_table(t)) return -1;
    }
    return 0;
  }
  // The table's column goes to the left, the value to the right.
  if (in_block(cx, leaf->operand2) && table_of(leaf->operand2) == t && id_value(cx, leaf->operand1, t)) {
    exprnode *x = leaf->operand1;
    leaf->operand1 = leaf->operand2;
    leaf->operand2 = x;
  }
  const exprnode *column = leaf->operand1, *value = leaf->operand2;
  if (!in_block(cx, column) || table_of(column) != t || !id_value(cx, value, t)) return -1;
  if (part > 0 ? key_part(column) != part : !whole_key(column)) return -1;
  if (value->kind == LEAF_COLUMN) {
    if (!single(value)) return -1;
    *value_varies = 1;
  }
  return 0;
}

KQ_EXPORT int WalkPredicateLeaves(joinleaftest test, prednode *node, tableref *a, tableref *b, int *side, int part,
                                  int nested) {
  if (node == nullptr || is_false(node)) return -1;
  if (node->op == PRED_LEAF) return test(node, a, b, side, part);
  // A conjunct that is an OR is offered whole (a sentence's list of values
  // for one field); the join tests refuse anything but a comparison.
  if (!nested) return node->op == PRED_OR ? test(node, a, b, side, part) : -1;
  if (node->op == PRED_NOT) {
    g_negated ^= 1;
    const int r = WalkPredicateLeaves(test, node->left, a, b, side, part, nested);
    g_negated ^= 1;
    return r;
  }
  if (WalkPredicateLeaves(test, node->left, a, b, side, part, nested) != 0) return -1;
  return WalkPredicateLeaves(test, node->right, a, b, side, part, nested);
}

KQ_EXPORT prednode *ExtractJoinPredicate(joinleaftest test, prednode **chain, tableref *a, tableref *b, int *side,
                                         int part, int find_only) {
  auto &cx = velmora::query::compile_context();
  prednode **at = chain;
  prednode **last_and = nullptr;
  while (*at != nullptr && !is_false(*at) && (*at)->op == PRED_AND) {
    prednode *node = *at;
    if (WalkPredicateLeaves(test, node->left, a, b, side, part, 0) == 0) {
      if (find_only) return reinterpret_cast<prednode *>(1);
      prednode *found = node->left;
      *at = node->right;
      drop_and(cx, node);
      return found;
    }
    last_and = at;
    at = &node->right;
  }
  prednode *last = *at;
  if (last == nullptr || WalkPredicateLeaves(test, last, a, b, side, part, 0) != 0) return nullptr;
  if (find_only) return reinterpret_cast<prednode *>(1);
  if (last_and == nullptr) {
    *chain = nullptr;
  } else {
    prednode *node = *last_and;
    *last_and = node->left;
    drop_and(cx, node);
  }
  return last;
}

KQ_EXPORT exprnode *CopyExprNode(const exprnode *e) {
  if (e == nullptr) return nullptr;
  auto *c = static_cast<exprnode *>(KQmalloc(sizeof(exprnode)));
  std::memcpy(c, e, sizeof(exprnode));
  const auto dup = [](STR s) {
    if (s.length <= 0 || s.data == nullptr) return STR{0, nullptr};
    STR d{s.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(s.length) + 1))};
    std::memcpy(d.data, s.data, static_cast<size_t>(s.length));
    return d;
  };
  c->value = dup(e->value);
  c->conversion = dup(e->conversion);
  c->display = dup(e->display);
  c->dict_item = dup(e->dict_item);
  c->written_name = dup(e->written_name);
  c->as_written = dup(e->as_written);
  c->current = STR{0, nullptr};
  c->extra[0] = c->extra[1] = STR{0, nullptr};
  c->refcount = 0;
  c->accum = nullptr;
  c->ref = nullptr;
  c->left = CopyExprNode(e->left);
  c->right = CopyExprNode(e->right);
  c->next_element = CopyExprNode(e->next_element);
  c->next_value = CopyExprNode(e->next_value);
  c->next_item = nullptr;
  return c;
}

KQ_EXPORT int HasParameter(const exprnode *list) {
  for (const exprnode *e = list; e != nullptr; e = e->next_item)
    if (e->kind == LEAF_PARAM) return 1;
  return 0;
}

KQ_EXPORT void CollectValueOperands(prednode *tree, exprnode **list) {
  if (tree == nullptr || is_false(tree)) return;
  if (tree->op != PRED_LEAF) {
    CollectValueOperands(tree->left, list);
    CollectValueOperands(tree->right, list);
    return;
  }
  if (tree->operand2 == nullptr) return;
  if (shared(tree)) {
    append(list, CopyExprNode(tree->operand2));
  } else {
    exprnode *e = tree->operand2;
    tree->operand2 = nullptr;
    append(list, e);
  }
}

KQ_EXPORT void CollectIdValues(prednode *tree, exprnode **list) {
  auto &cx = velmora::query::compile_context();
  if (tree == nullptr || is_false(tree)) return;
  if (tree->op != PRED_LEAF) {
    CollectIdValues(tree->left, list);
    CollectIdValues(tree->right, list);
    return;
  }
  if (tree->compare == CMP_IN) {
    // The whole list, duplicates included, in the order written.
    for (const exprnode *e = tree->list; e != nullptr; e = e->right) {
      exprnode *c = CopyExprNode(e);
      FreeExprTree(c->right);
      c->right = nullptr;
      append(list, c);
    }
    return;
  }
  exprnode *v = tree->operand2;
  if (v == nullptr) {
    // A sentence's comparison holds its value as written.
    if (cx.sql_mode) return;
    for (const exprnode *e = *list; e != nullptr; e = e->next_item)
      if (e->kind != LEAF_PARAM && same_text(e->value, tree->value)) return;
    append(list, MakeLiteralNode(nullptr, tree->value, LEAF_LITERAL, 0));
    return;
  }
  for (const exprnode *e = *list; e != nullptr; e = e->next_item)
    if (same_value(e, v)) return;
  if (shared(tree)) {
    append(list, CopyExprNode(v));
  } else {
    tree->operand2 = nullptr;
    append(list, v);
  }
}

} // extern "C"
