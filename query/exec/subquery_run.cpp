// Running sub-queries of comparisons. A sub-query that refers to no outer
// column runs once before its statement's rows, and its answer is folded
// into the predicates that use it: EXISTS and quantified comparisons become
// TRUE, FALSE or unknown, = ANY a probe of the tree of the sub-query's
// values, and a scalar sub-query or a greater/less extreme a literal. A
// correlated sub-query runs again for each outer row, its verdict kept for
// the row ('T', 'F', 'N') until the dispatcher marks it not evaluated
// ('U') for the next row.
#include <string>

#include "column_text.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

namespace {

using namespace velmora::query::cols;

constexpr unsigned char kNotRun = 'U', kTrue = 'T', kFalse = 'F', kUnknown = 'N';
// The statement record's mark that the fold clears.
constexpr uint32_t kStmtFoldPending = 0x400u;

queryblock *subquery_of(const prednode *leaf) {
  if (leaf == nullptr || leaf->op != 0) return nullptr;
  if (leaf->compare == CMP_EXISTS)
    return leaf->operand1 != nullptr && leaf->operand1->kind == LEAF_SUBQUERY ? leaf->operand1->subquery : nullptr;
  const exprnode *r = leaf->operand2;
  return r != nullptr && r->node_class == EXPR_CLASS_LEAF && r->kind == LEAF_SUBQUERY ? r->subquery : nullptr;
}

stmthdr *header_of(queryblock *block) {
  while (block->parent != nullptr)
    block = block->parent;
  return block->header;
}

// The state made ready for one run: the outer value, how values compare,
// and whether every operator goes row by row (a correlated run, whose
// left value is known while the rows come).
void begin_run(queryblock *block, subqstate *st, const prednode *leaf, STR left, mvcompare_fn cmp,
               int justification, bool row_by_row) {
  release(st->left);
  release(st->collected);
  FreeValueTree(&st->tree);
  FreeRoot(&st->seen);
  st->left = owned(left);
  st->outcome = 0;
  st->extreme = 0;
  st->every = leaf->every;
  st->no_shortcut = row_by_row ? 1 : 0;
  st->cmp = cmp;
  st->justification = static_cast<int16_t>(justification);
  st->numeric = cmp == compare ? 1 : 0;
  st->distinct = block->distinct != 0 ? 1 : 0;
}

// How a fold compares: as numbers when either side is numeric.
void comparison_of(const prednode *leaf, queryblock *block, mvcompare_fn *cmp, int *justification) {
  const exprnode *l = leaf->operand1;
  const outcol *c = block->outcols;
  const exprnode *e = c != nullptr ? c->expression : nullptr;
  const bool numbers = (l != nullptr && l->numeric) || (e != nullptr && e->numeric);
  *cmp = numbers ? compare : comp;
  *justification = numbers ? 0 : (l != nullptr && l->column != nullptr && l->column->just == 'R' ? 1 : 0);
}

// A leaf replaced by a verdict: its operands go.
void to_verdict(prednode *leaf, int code) {
  FreeExprTree(leaf->operand1);
  FreeExprTree(leaf->operand2);
  FreeExprTree(leaf->operand3);
  leaf->operand1 = leaf->operand2 = leaf->operand3 = nullptr;
  leaf->correlated = 0;
  leaf->compare = static_cast<int16_t>(code);
}

// The sub-query operand replaced by a literal of the value.
void to_literal(prednode *leaf, queryblock *block, const std::string &value) {
  const outcol *c = block->outcols;
  const exprnode *e = c != nullptr ? c->expression : nullptr;
  const int type = e != nullptr ? e->sqltype : 0;
  std::string v = value;
  const char *code = type == TYPE_DATE ? "D" : type == TYPE_TIME ? "MTS" : nullptr;
  if (code != nullptr) {
    int32_t status = 0;
    const STR out = oconv(view(v), view(std::string(code)), &status);
    if (status == 0) v = text(out);
  }
  exprnode *lit = MakeLiteralNode(nullptr, view(v), LEAF_LITERAL, type);
  if (e != nullptr && e->numeric) {
    lit->numeric = 1;
    lit->needs_conv = 0;
  }
  lit->single_valued = v.find(static_cast<char>(VM)) == std::string::npos ? 1 : 0;
  FreeExprTree(leaf->operand2);
  leaf->operand2 = lit;
  leaf->correlated = 0;
}

// The value tree of = ANY moved from the block to the leaf.
void to_tree(prednode *leaf, subqstate *st) {
  auto *tree = static_cast<valuetree *>(KQcalloc(1, sizeof(valuetree)));
  *tree = st->tree;
  st->tree = valuetree{};
  FreeExprTree(leaf->operand2);
  leaf->operand2 = nullptr;
  leaf->value_tree = tree;
  leaf->compare = CMP_IN_TREE;
  leaf->correlated = 0;
}

// Folds the run's answer into leaf.
void fold(prednode *leaf, queryblock *block, subqstate *st) {
  const int c = st->outcome;
  if (st->op == SUBQ_OP_EXISTS) {
    to_verdict(leaf, c > 0 ? CMP_TRUE : CMP_FALSE);
    return;
  }
  const bool null_value = st->collected.length <= 0 || (st->collected.length == 1 && st->collected.data[0] == SQLNULL_BYTE);
  if (st->quantifier == SUBQ_ANY || st->quantifier == SUBQ_ALL) {
    const bool any = st->quantifier == SUBQ_ANY;
    if (c == 0) return to_verdict(leaf, any ? CMP_FALSE : CMP_TRUE);
    if (any && st->op == CMP_NE && c == -1) return to_verdict(leaf, CMP_TRUE);
    if (!any && st->op == CMP_EQ && c == -1) return to_verdict(leaf, CMP_FALSE);
    if ((any && st->op == CMP_EQ) || (!any && st->op == CMP_NE)) return to_tree(leaf, st);
    if (!any && c == -1) return to_verdict(leaf, CMP_UNKNOWN);
  }
  if (c != 0 && !null_value) return to_literal(leaf, block, text(st->collected));
  to_verdict(leaf, CMP_UNKNOWN);
}

} // namespace

extern "C" {

KQ_EXPORT subqstate *SubqueryState(queryblock *block) {
  if (block->subq == nullptr) {
    block->subq = static_cast<subqstate *>(KQcalloc(1, sizeof(subqstate)));
    block->subq->verdict = kNotRun;
  }
  return block->subq;
}

KQ_EXPORT void FreeSubquery(queryblock *block) {
  if (block == nullptr || block->subq == nullptr) return;
  FreeSubqueryState(block->subq);
  KQfree(block->subq);
  block->subq = nullptr;
}

KQ_EXPORT void ResetSubqueryMarks(prednode *tree) {
  if (tree == nullptr || tree == &PredFalse) return;
  if (tree->op != 0) {
    ResetSubqueryMarks(tree->left);
    ResetSubqueryMarks(tree->right);
    return;
  }
  queryblock *b = subquery_of(tree);
  if (b != nullptr && b->subq != nullptr) b->subq->verdict = kNotRun;
}

KQ_EXPORT int EvalSubqueryLeaf(queryblock *, prednode *leaf, STR left, mvcompare_fn cmp, int justification,
                               int *unknown, STR *scalar) {
  auto &cx = velmora::query::compile_context();
  *unknown = 0;
  queryblock *b = subquery_of(leaf);
  if (b == nullptr) return 0;
  subqstate *st = SubqueryState(b);
  const bool exists = leaf->compare == CMP_EXISTS;
  if (st->verdict != kNotRun && (exists || st->quantifier != 0)) {
    *unknown = st->verdict == kUnknown ? 1 : 0;
    return st->verdict == kTrue ? 1 : 0;
  }
  begin_run(b, st, leaf, left, cmp, justification, true);
  queryblock *saved = cx.block;
  const int r = qengine(b);
  cx.block = saved;
  if (r == -1) fatal(KQMSG_LIST_FAILED);
  if (exists) {
    st->verdict = st->outcome > 0 ? kTrue : kFalse;
  } else if (st->quantifier == SUBQ_ANY) {
    st->verdict = st->outcome == 1 ? kTrue : st->outcome == 2 ? kUnknown : kFalse;
  } else if (st->quantifier == SUBQ_ALL) {
    st->verdict = st->outcome == 1 ? kFalse : st->outcome == 2 ? kUnknown : kTrue;
  } else {
    // A scalar sub-query: its value (the SQL null without a row) goes to
    // the caller's comparison.
    *scalar = st->outcome == 0 ? owned(Sqlnulstr) : st->collected;
    if (st->outcome != 0) st->collected = STR{0, nullptr};
    return -2;
  }
  *unknown = st->verdict == kUnknown ? 1 : 0;
  return st->verdict == kTrue ? 1 : 0;
}

KQ_EXPORT int FoldUncorrelatedSubquery(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  subqstate *st = block->subq;
  if (st == nullptr || st->user_count == 0) return 0;
  stmthdr *h = header_of(block);
  if (h != nullptr && (h->flags & HDR_EXPLAIN)) warning(KQMSG_SUBQUERY_EXPLAIN, static_cast<int>(block->number));
  prednode *first = st->users[0];
  mvcompare_fn cmp = comp;
  int justification = 0;
  comparison_of(first, block, &cmp, &justification);
  begin_run(block, st, first, STR{0, nullptr}, cmp, justification, false);
  queryblock *saved = cx.block;
  const int r = qengine(block);
  cx.block = saved;
  if (r == -1) return -1;
  queryblock *top = block;
  while (top->parent != nullptr)
    top = top->parent;
  if (top->stmt != nullptr) top->stmt->flags &= ~kStmtFoldPending;
  if (h != nullptr) h->flags |= HDR_FOLDED;
  // The first user takes the answer; any other is answered per row.
  if (subquery_of(first) == block) fold(first, block, st);
  return 0;
}

} // extern "C"
