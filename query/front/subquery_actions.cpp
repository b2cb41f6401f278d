// The grammar's actions of sub-queries in conditions: the finished
// sub-query becomes an expression node naming its block; EXISTS and the
// comparisons with a sub-query become predicates whose sub-query block
// records the comparison and quantifier and points back to them. IN is
// = ANY; NOT IN is NOT (= ANY) for a sub-query that names no outer column,
// whose values are then collected once, and <> ALL, run row by row, for a
// correlated one.
#include <vector>

#include "front/pending_trees.h"
#include "parser_actions.h"
#include "velmora/compile_context.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

namespace velmora::query {

namespace {

exprnode *take_expr(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingExprTrees, reinterpret_cast<exprnode *>(v));
}

// The predicate pushed, the sub-query's block pointing back to it.
intptr_t pushed(prednode *p, queryblock *block) {
  if (p == nullptr) return 0;
  subqstate *st = SubqueryState(block);
  if (st->user_count < SUBQ_USERS_MAX) st->users[st->user_count++] = p;
  if (PushPredTree(p) != 0) return 0;
  return reinterpret_cast<intptr_t>(p);
}

} // namespace

intptr_t subquery_node(CompileContext &cx) {
  auto *block = reinterpret_cast<queryblock *>(sql_subquery_end(cx));
  if (block == nullptr) return 0;
  exprnode *n = MakeLiteralNode(block, STR{0, nullptr}, LEAF_SUBQUERY, 0);
  if (n == nullptr || PushExprTree(n) != 0) return 0;
  return reinterpret_cast<intptr_t>(n);
}

intptr_t pred_exists(CompileContext &cx, intptr_t subquery) {
  exprnode *q = take_expr(cx, subquery);
  queryblock *block = q->subquery;
  subqstate *st = SubqueryState(block);
  st->op = SUBQ_OP_EXISTS;
  st->quantifier = 0;
  prednode *p = MakePredicate(q, nullptr, nullptr, CMP_SUBQUERY | CMP_EXISTS, 0, nullptr);
  if (p == nullptr) {
    FreeExprTree(q);
    return 0;
  }
  p->correlated = block->correlated;
  return pushed(p, block);
}

namespace {

intptr_t compared(CompileContext &cx, intptr_t left, int code, int quantifier, intptr_t subquery) {
  exprnode *q = take_expr(cx, subquery);
  exprnode *l = take_expr(cx, left);
  queryblock *block = q->subquery;
  subqstate *st = SubqueryState(block);
  st->op = static_cast<int16_t>(code);
  st->quantifier = static_cast<int16_t>(quantifier);
  prednode *p = MakePredicate(l, q, nullptr, CMP_SUBQUERY | code, 0, nullptr);
  if (p == nullptr) {
    FreeExprTree(l);
    FreeExprTree(q);
    return 0;
  }
  p->correlated = block->correlated;
  return pushed(p, block);
}

} // namespace

intptr_t pred_subquery_compare(CompileContext &cx, intptr_t left, int code, int quantifier,
                               intptr_t subquery) {
  // <> ALL written out is NOT IN.
  if (code == CMP_NE && quantifier == SUBQ_ALL) return pred_in_subquery(cx, left, subquery, true);
  return compared(cx, left, code, quantifier, subquery);
}

intptr_t pred_in_subquery(CompileContext &cx, intptr_t left, intptr_t subquery, bool negated) {
  const queryblock *block = reinterpret_cast<exprnode *>(subquery)->subquery;
  if (negated && block->correlated) return compared(cx, left, CMP_NE, SUBQ_ALL, subquery);
  const intptr_t p = compared(cx, left, CMP_EQ, SUBQ_ANY, subquery);
  if (p == 0 || !negated) return p;
  prednode *inner = unpend(cx.parse.PendingPredTrees, reinterpret_cast<prednode *>(p));
  prednode *n = MakeLogicNode(inner, PRED_NOT, nullptr, ORIGIN_CLAUSE);
  if (n == nullptr || PushPredTree(n) != 0) return 0;
  return reinterpret_cast<intptr_t>(n);
}

} // namespace velmora::query
