// The preparation of a statement's query blocks before the top block runs
// (SQL statements): each block's sub-blocks first, then, unless the
// statement was compiled with NO.OPTIMIZE, each table reference's access
// path through the indexes, its share of the block's criteria as its own
// restriction, the block's remaining criteria simplified and its EXPLAIN
// lines. A sub-query that refers to no outer column is then answered once
// and its answer folded into the predicate that uses it
// (FoldUncorrelatedSubquery).
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/fdesc.h"
#include "velmora/message_numbers.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_rows.h"
#include "velmora/sql_views.h"


namespace {

constexpr int kLogicAnd = 10;

const stmthdr *header_of(const queryblock *block) {
  const queryblock *top = block;
  while (top->parent != nullptr)
    top = top->parent;
  return top->header;
}

// A reference whose access path the index layer may choose: a file scan or
// a select list of a table. An SQL view is read through its own rows,
// unless it is a symmetric view whose columns the indexes of the table
// beneath serve (each id is then read through the view).
bool index_candidate(const tableref *t) {
  if (t->fd != nullptr && t->fd->fd_type == FT_TYPE41) {
    const viewctx *ctx = ViewContextOf(t->fd);
    if (ctx == nullptr || ctx->view == nullptr || !ctx->view->symmetric || ctx->view_table != t) return false;
  }
  return t->access == ACCESS_SCAN || t->access == ACCESS_SELECT_LIST;
}

// The table's share of the block's criteria joins its restriction.
void take_restriction(queryblock *block, tableref *t) {
  prednode *part = SplitTableRestrictions(&block->where, t);
  if (part == nullptr) return;
  prednode *joined = t->restriction != nullptr ? MakeLogicNode(t->restriction, kLogicAnd, part, 0) : part;
  t->restriction = SimplifyPredicate(joined);
}

} // namespace

extern "C" {

KQ_EXPORT int PrepareQueryBlocks(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  if (block == nullptr) return 0;
  const stmthdr *h = header_of(block);
  if (block->source != nullptr || (h != nullptr && h->kind == STMT_INSERT_VALUES)) return 0;
  for (int i = 0; i < block->child_count; ++i)
    if (PrepareQueryBlocks(block->children[i]) == -1) return -1;
  const uint32_t flags = h != nullptr ? h->flags : 0;
  if (!(flags & HDR_NO_OPTIMIZE)) {
    cx.opt_block = block;
    // The sub-queries' answers are folded in now: ids they name count.
    if (block->child_count > 0) ExplicitIdsFromWhere(block);
    for (tableref *t = block->tables; t != nullptr; t = t->next) {
      if (index_candidate(t) && ApplyIndexPredicates(block, t, 0) == -1) return -1;
      take_restriction(block, t);
    }
    block->where = SimplifyPredicate(block->where);
    if ((flags & HDR_EXPLAIN) && block->number != 0) ExplainBlock(block, 0);
  }
  if (block->stmt != nullptr && (block->stmt->flags & SQLSTMT_LAYER) && (flags & HDR_EXPLAIN) &&
      ExplainBlock(block, 1) != 0)
    return KQMSG_EXPLAIN_REPORT;
  if (block->correlated || block->parent == nullptr) return 0;
  return FoldUncorrelatedSubquery(block) == -1 ? -1 : 0;
}

} // extern "C"
