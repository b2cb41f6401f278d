// Predicate normalisation: NOT pushed onto the comparisons, OR distributed
// over AND within the optimizer's memory (OPTMEM), conjuncts ordered by
// their evaluation cost, copies that share their comparison leaves, and the
// conjuncts of one table split off as its restriction.
//
// A comparison is a leaf (op PRED_LEAF); a folded range (CMP_RANGE) holds
// its two bounds as left and right and counts as an AND of them. A
// query-language leaf's left link is its second column, never a subtree.
#include <cstring>
#include <vector>

#include "optimizer_internal.h"
#include "velmora/compile_context.h"
#include "velmora/kqconfig.h"
#include "velmora/kqstr.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"

namespace {

// The header bit normalisation sets when it stopped at the memory limit.
// It is the statement's no-optimization bit: what is left of the
// optimization is skipped and the statement runs with the tree as it is.
constexpr uint32_t kMemoryLimitReached = HDR_NO_OPTIMIZE;

// Costs of one comparison by operator.
constexpr int32_t kCostPlain = 3;
constexpr int32_t kCostPattern = 6;
constexpr int32_t kCostSaid = 12;
constexpr int32_t kCostList = 50;
constexpr int32_t kCostSubquery = 1000;
constexpr int32_t kCostConstant = 1;
// Costs of operands.
constexpr int32_t kOperandNone = 2;
constexpr int32_t kOperandStored = 25;
constexpr int32_t kOperandComputed = 100;
constexpr int32_t kOperandConverted = 125;
constexpr int32_t kOperandValue = 2;
// Operators of the NOT IN forms.
constexpr int kNotInList = 14;
constexpr int kNotInTree = 16;

int g_changed = 0;

bool is_false(const prednode *p) {
  return p == &PredFalse;
}
bool is_range(const prednode *p) {
  return p != nullptr && !is_false(p) && p->op == PRED_LEAF && p->compare == CMP_RANGE;
}
bool is_comparison(const prednode *p) {
  return p != nullptr && !is_false(p) && p->op == PRED_LEAF && p->compare != CMP_RANGE;
}
bool is_op(const prednode *p, int op) {
  return p != nullptr && !is_false(p) && p->op == op;
}

stmthdr *header(velmora::query::CompileContext &cx) {
  return cx.stmt != nullptr ? cx.stmt->header : nullptr;
}

void count_on(velmora::query::CompileContext &cx, prednode *p) {
  p->share_count = 1;
  if (stmthdr *h = header(cx)) h->copied_pred_bytes += PRED_COPY_BYTES;
}

// A new boolean node of the optimizer's, counted in the statement.
prednode *new_node(velmora::query::CompileContext &cx, int op, prednode *left, prednode *right) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->op = static_cast<int16_t>(op);
  p->origin = ORIGIN_OPTIMIZER;
  p->left = left;
  p->right = right;
  count_on(cx, p);
  return p;
}

// Frees one boolean node whose operands live on elsewhere, giving its bytes
// back when it was counted.
void drop_node(velmora::query::CompileContext &cx, prednode *p) {
  if (p->share_count > 0)
    if (stmthdr *h = header(cx)) h->copied_pred_bytes -= PRED_COPY_BYTES;
  KQfree(p);
}

bool same_text(STR a, STR b) {
  const int32_t la = a.length > 0 ? a.length : 0, lb = b.length > 0 ? b.length : 0;
  return la == lb && (la == 0 || std::memcmp(a.data, b.data, static_cast<size_t>(la)) == 0);
}

// Two comparisons that test the same thing: the same operator, column,
// conversion, values, second column and operands.
bool same_comparison(const prednode *a, const prednode *b) {
  if (a->compare != b->compare || a->column != b->column || a->correlated != b->correlated) return false;
  if (!same_text(a->value, b->value) || !same_text(a->value2, b->value2) || !same_text(a->conversion, b->conversion))
    return false;
  if (a->operand1 != b->operand1 || a->operand2 != b->operand2 || a->operand3 != b->operand3 || a->list != b->list)
    return false;
  if ((a->left == nullptr) != (b->left == nullptr)) return false;
  return a->left == nullptr || a->left->column == b->left->column;
}

// Identical operands of one AND or OR node.
bool identical(const prednode *a, const prednode *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || is_false(a) || is_false(b)) return false;
  if (a->op != b->op) return false;
  if (is_comparison(a)) return a->value_tree == nullptr && b->value_tree == nullptr && same_comparison(a, b);
  return a->compare == b->compare && a->left == b->left && a->right == b->right;
}

// NOT NOT x is x; the two NOT nodes go.
prednode *strip_double_not(velmora::query::CompileContext &cx, prednode *p) {
  while (is_op(p, PRED_NOT) && is_op(p->left, PRED_NOT)) {
    prednode *inner = p->left, *x = inner->left;
    drop_node(cx, inner);
    drop_node(cx, p);
    p = x;
    g_changed = 1;
  }
  return p;
}

prednode *push_negations(velmora::query::CompileContext &cx, prednode *p) {
  if (p == nullptr || is_false(p) || p->op == PRED_LEAF) return p;
  p = strip_double_not(cx, p);
  if (is_op(p, PRED_NOT) && (is_op(p->left, PRED_AND) || is_op(p->left, PRED_OR))) {
    // De Morgan: the NOT moves onto each operand.
    prednode *c = p->left;
    drop_node(cx, p);
    c->op = c->op == PRED_AND ? PRED_OR : PRED_AND;
    c->left = strip_double_not(cx, new_node(cx, PRED_NOT, c->left, nullptr));
    c->right = strip_double_not(cx, new_node(cx, PRED_NOT, c->right, nullptr));
    p = c;
    g_changed = 1;
  }
  if (p->op == PRED_LEAF) return p;
  if (p->op == PRED_NOT) {
    p->left = push_negations(cx, p->left);
    return p;
  }
  if ((p->op == PRED_AND || p->op == PRED_OR) && identical(p->left, p->right)) {
    prednode *keep = p->left, *dup = p->right;
    if (dup != keep || (is_comparison(dup) && dup->share_count < 0)) FreePredTree(dup);
    drop_node(cx, p);
    g_changed = 1;
    return push_negations(cx, keep);
  }
  p->left = push_negations(cx, p->left);
  p->right = push_negations(cx, p->right);
  return p;
}

int32_t memory_limit() {
  return static_cast<int32_t>(velmora::config_word(KQC_OPTMEM));
}

// True (and the header marked, the changed flag cleared) once the copies
// reach the optimizer's memory.
bool at_memory_limit(velmora::query::CompileContext &cx) {
  stmthdr *h = header(cx);
  if (h == nullptr || h->copied_pred_bytes < memory_limit()) return false;
  h->flags |= kMemoryLimitReached;
  g_changed = 0;
  return true;
}

bool g_stopped = false;

prednode *distribute(velmora::query::CompileContext &cx, prednode *p) {
  if (p == nullptr || is_false(p) || p->op == PRED_LEAF || g_stopped) return p;
  if (p->op == PRED_OR) {
    if (is_op(p->right, PRED_AND) && !is_op(p->left, PRED_AND)) {
      prednode *t = p->left;
      p->left = p->right;
      p->right = t;
    }
    if (is_op(p->left, PRED_AND)) {
      if (at_memory_limit(cx)) {
        g_stopped = true;
        return p;
      }
      // OR(AND(a, b), x) becomes AND(OR(a, x), OR(b, x')).
      prednode *top = p->left, *a = top->left, *b = top->right, *x = p->right;
      prednode *second = new_node(cx, PRED_OR, b, CopyPredNode(x));
      p->left = a;
      top->left = p;
      top->right = second;
      g_changed = 1;
      top->left = distribute(cx, top->left);
      top->right = distribute(cx, top->right);
      return top;
    }
  }
  p->left = distribute(cx, p->left);
  if (p->op != PRED_NOT) p->right = distribute(cx, p->right);
  return p;
}

int32_t operator_cost(int compare) {
  switch (compare) {
  case CMP_GT:
  case CMP_EQ:
  case CMP_GE:
  case CMP_LT:
  case CMP_NE:
  case CMP_LE:
  case CMP_NULL:
  case CMP_NOT_NULL:
    return kCostPlain;
  case CMP_MATCH:
  case CMP_NOT_MATCH:
  case CMP_BETWEEN:
  case CMP_NOT_BETWEEN:
    return kCostPattern;
  case CMP_SAID:
  case CMP_NOT_SAID:
    return kCostSaid;
  case CMP_IN:
  case kNotInList:
    return kCostList;
  case CMP_IN_TREE:
  case kNotInTree:
  case CMP_EXISTS:
    return kCostSubquery;
  case CMP_TRUE:
  case CMP_FALSE:
  case CMP_UNKNOWN:
    return kCostConstant;
  default:
    // A comparison with a sub-query on its right costs as one.
    return (compare & CMP_SUBQUERY) != 0 ? kCostSubquery : kCostPlain;
  }
}

// A query-language column operand: its descriptor and the leaf's
// conversion.
int32_t field_cost(const coldesc *c, STR conversion) {
  if (c == nullptr) return kOperandNone;
  if (conversion.length > 0) return kOperandConverted;
  if (c->loc < 0 || c->kind == COL_EXPRESSION || c->correl.length > 0) return kOperandComputed;
  return kOperandStored;
}

// The conjunct slots of a right-deep AND chain: each node's left, and the
// last node's right.
void chain_slots(prednode *p, std::vector<prednode **> &slots) {
  for (;;) {
    slots.push_back(&p->left);
    if (!is_op(p->right, PRED_AND)) {
      slots.push_back(&p->right);
      return;
    }
    p = p->right;
  }
}

// Makes the AND chain from p right-deep: no node's left is an AND.
void right_deep(prednode *p) {
  for (; is_op(p, PRED_AND); p = p->right) {
    while (is_op(p->left, PRED_AND)) {
      prednode *l = p->left;
      if (is_op(p->right, PRED_AND)) {
        // AND(AND(x, y), r) becomes AND(x, AND(y, r)).
        p->left = l->left;
        l->left = l->right;
        l->right = p->right;
        p->right = l;
      } else {
        p->left = p->right;
        p->right = l;
      }
      g_changed = 1;
    }
  }
}

} // namespace

namespace velmora::query::opt {
void clear_changed() {
  g_changed = 0;
}
} // namespace velmora::query::opt

extern "C" {

KQ_EXPORT prednode *PushNegations(prednode *tree) {
  auto &cx = velmora::query::compile_context();
  return push_negations(cx, tree);
}

KQ_EXPORT prednode *DistributeOrOverAnd(prednode *tree) {
  auto &cx = velmora::query::compile_context();
  g_stopped = false;
  if (at_memory_limit(cx)) return tree;
  return distribute(cx, tree);
}

KQ_EXPORT prednode *NormalizePredicate(prednode *tree) {
  auto &cx = velmora::query::compile_context();
  for (;;) {
    g_changed = 0;
    tree = push_negations(cx, tree);
    tree = DistributeOrOverAnd(tree);
    if (!g_changed) return tree;
  }
}

KQ_EXPORT int PredicateChanged(void) {
  return g_changed;
}

KQ_EXPORT prednode *ReorderConjuncts(prednode *p) {
  if (p == nullptr || is_false(p) || p->op == PRED_LEAF) return p;
  if (p->op == PRED_NOT) {
    p->left = ReorderConjuncts(p->left);
    return p;
  }
  if (p->op == PRED_OR) {
    if (PredicateCost(p->left) > PredicateCost(p->right)) {
      prednode *t = p->left;
      p->left = p->right;
      p->right = t;
    }
    p->left = ReorderConjuncts(p->left);
    p->right = ReorderConjuncts(p->right);
    return p;
  }
  if (p->op != PRED_AND) return p;
  right_deep(p);
  std::vector<prednode **> slots;
  chain_slots(p, slots);
  std::vector<int32_t> costs;
  costs.reserve(slots.size());
  for (prednode **s : slots)
    costs.push_back(PredicateCost(*s));
  // The cheapest conjunct first, then the rest of the chain the same way.
  for (size_t i = 0; i + 1 < slots.size(); ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < slots.size(); ++j)
      if (costs[j] < costs[best]) best = j;
    if (best != i) {
      std::swap(*slots[i], *slots[best]);
      std::swap(costs[i], costs[best]);
    }
  }
  for (prednode **s : slots)
    *s = ReorderConjuncts(*s);
  return p;
}

KQ_EXPORT int32_t OperandCost(const exprnode *e) {
  if (e == nullptr) return 0;
  if (e->node_class != EXPR_CLASS_LEAF || e->kind != LEAF_COLUMN) return kOperandValue;
  if (e->needs_conv || e->conversion.length > 0) return kOperandConverted;
  const coldesc *c = e->column;
  if (e->field_position < 0 || (c != nullptr && (c->loc < 0 || c->kind == COL_EXPRESSION || c->correl.length > 0)))
    return kOperandComputed;
  return kOperandStored;
}

KQ_EXPORT int32_t PredicateCost(const prednode *p) {
  auto &cx = velmora::query::compile_context();
  if (p == nullptr) return 0;
  if (is_false(p)) return kCostConstant;
  if (is_range(p) || p->op == PRED_AND || p->op == PRED_OR)
    return PredicateCost(p->left) + 1 + PredicateCost(p->right);
  if (p->op == PRED_NOT) return PredicateCost(p->left) + 1;
  if (p->correlated) return kCostSubquery;
  int32_t cost = operator_cost(p->compare);
  if (cx.sql_mode) {
    cost += OperandCost(p->operand1) + OperandCost(p->operand2) + OperandCost(p->operand3);
  } else {
    cost += field_cost(p->column, p->conversion);
    cost += p->left != nullptr ? field_cost(p->left->column, p->left->conversion) : kOperandValue;
  }
  return cost;
}

KQ_EXPORT prednode *CopyPredNode(prednode *node) {
  auto &cx = velmora::query::compile_context();
  if (node == nullptr || is_false(node)) return node;
  if (is_comparison(node)) {
    // Shared: one holder more. The statement's chain of shared leaves lets
    // the evaluation judge a shared leaf once per row.
    if (node->share_count == 0)
      if (stmthdr *h = header(cx)) {
        node->next_shared = h->shared_leaves;
        h->shared_leaves = node;
      }
    --node->share_count;
    return node;
  }
  prednode *copy = new_node(cx, node->op, CopyPredNode(node->left),
                            node->op == PRED_NOT ? nullptr : CopyPredNode(node->right));
  copy->compare = node->compare;
  copy->origin = node->origin;
  return copy;
}

KQ_EXPORT int ExpressionIsLocal(const exprnode *e, const tableref *table) {
  auto &cx = velmora::query::compile_context();
  if (e == nullptr) return 0;
  if (e->outer) return -1;
  if (e->node_class == EXPR_CLASS_LEAF) {
    if (e->kind == LEAF_SUBQUERY) return -1;
    if (e->kind == LEAF_COLUMN) {
      const tableref *t = e->ref != nullptr ? e->ref->table : (e->column != nullptr ? e->column->tref : nullptr);
      if (e->found_in != nullptr && cx.opt_block != nullptr && e->found_in != cx.opt_block) return -1;
      return t == table ? 0 : -1;
    }
    return 0;
  }
  if (ExpressionIsLocal(e->left, table) != 0 || ExpressionIsLocal(e->right, table) != 0) return -1;
  for (const exprnode *x = e->next_element; x != nullptr; x = x->next_element)
    if (ExpressionIsLocal(x, table) != 0) return -1;
  return 0;
}

KQ_EXPORT int PredicateIsLocal(const prednode *leaf, const tableref *table) {
  auto &cx = velmora::query::compile_context();
  if (leaf == nullptr || is_false(leaf)) return 0;
  if (leaf->correlated || (leaf->compare & CMP_SUBQUERY) != 0 || leaf->compare == CMP_EXISTS) return -1;
  if (!cx.sql_mode) {
    const coldesc *c = leaf->column;
    if (c == nullptr || c->tref != table) return -1;
    if (leaf->left != nullptr && (leaf->left->column == nullptr || leaf->left->column->tref != table)) return -1;
    return 0;
  }
  for (const exprnode *e : {leaf->operand1, leaf->operand2, leaf->operand3})
    if (e != nullptr && ExpressionIsLocal(e, table) != 0) return -1;
  for (const exprnode *e = leaf->list; e != nullptr; e = e->next_item)
    if (ExpressionIsLocal(e, table) != 0) return -1;
  return 0;
}

KQ_EXPORT int TreeIsLocal(const prednode *p, const tableref *table) {
  if (p == nullptr || is_false(p)) return 0;
  if (is_comparison(p)) return PredicateIsLocal(p, table);
  if (TreeIsLocal(p->left, table) != 0) return -1;
  return p->op == PRED_NOT ? 0 : TreeIsLocal(p->right, table);
}

KQ_EXPORT prednode *SplitTableRestrictions(prednode **where, tableref *table) {
  auto &cx = velmora::query::compile_context();
  prednode *taken = nullptr;
  const auto take = [&](prednode *conjunct) {
    taken = taken == nullptr ? conjunct : MakeLogicNode(taken, PRED_AND, conjunct, ORIGIN_OPTIMIZER);
  };
  // Removes the AND node in *slot, putting the operand that stays in its
  // place.
  const auto unlink = [&cx](prednode **slot, prednode *stays) {
    prednode *node = *slot;
    *slot = stays;
    node->left = node->right = nullptr;
    drop_node(cx, node);
  };
  prednode **at = where;
  prednode **last_and = nullptr;
  while (is_op(*at, PRED_AND)) {
    prednode *node = *at;
    if (TreeIsLocal(node->left, table) == 0) {
      take(node->left);
      unlink(at, node->right);
      continue;
    }
    last_and = at;
    at = &node->right;
  }
  prednode *last = *at;
  if (last == nullptr || is_false(last) || TreeIsLocal(last, table) != 0) return taken;
  if (last_and == nullptr)
    *where = nullptr;
  else
    unlink(last_and, (*last_and)->left);
  take(last);
  return taken;
}

} // extern "C"
