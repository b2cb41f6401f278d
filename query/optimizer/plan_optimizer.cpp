// The optimizer's entry: QueryOptimize runs once per compiled statement,
// between the parse and the run. OptimizeBlock optimizes one query block:
// its selection predicate normalised and its conjuncts ordered by cost,
// record ids the predicate names taken as explicit ids, indexable
// conditions handed to the index layer, the driver and join steps planned,
// the GROUP BY and DISTINCT rewrites made, and the EXPLAIN report written.
#include <cstring>

#include "optimizer_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

extern "C" {
KQ_EXPORT queryblock *OptBlock = nullptr;
}

namespace {

// The sort's unique switch value that keeps the sort (SAVING UNIQUE).
constexpr int32_t kUniqueSort = 1;
// The statement-layer record's scan-in-place flag.
constexpr uint32_t kScanInPlace = 0x400u;
// Statement kinds the optimizer tests.
constexpr int kKindTLoad = STMT_TLOAD;
constexpr int kKindInsertValues = STMT_INSERT_VALUES;

bool no_optimize(const queryblock *top) {
  return (top->header->flags & HDR_NO_OPTIMIZE) != 0;
}

queryblock *top_of(queryblock *b) {
  while (b->parent != nullptr)
    b = b->parent;
  return b;
}

// The predicate normalised and its conjuncts ordered until the ordering
// changes nothing more.
prednode *normalise(prednode *tree) {
  tree = NormalizePredicate(tree);
  do {
    velmora::query::opt::clear_changed();
    tree = ReorderConjuncts(tree);
  } while (PredicateChanged());
  return tree;
}

// The sort-association restriction: the WHEN condition of the association
// the first table explodes.
void sort_association(queryblock *block) {
  block->sort_assoc = nullptr;
  const tableref *first = block->tables;
  if (first == nullptr || first->unnest.length <= 0) return;
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i) {
    const STR n = block->assocs[i].name;
    if (n.length == first->unnest.length && std::memcmp(n.data, first->unnest.data, static_cast<size_t>(n.length)) == 0) {
      block->sort_assoc = static_cast<prednode *>(block->assocs[i].predicate);
      return;
    }
  }
}

int query_language_block(velmora::query::CompileContext &cx, queryblock *block) {
  queryblock *top = top_of(block);
  int result = 0;
  // An INQUIRING table is read by the ids typed at the terminal, never
  // through an index: a list the index made would take the criteria that
  // the typed records must still meet.
  const bool inquiring = block->tables != nullptr && block->tables->inquire;
  if (!no_optimize(top) && !inquiring) {
    const int r = ApplyIndexPredicates(block, block->tables, 0);
    if (r != 0) return r;
  }
  AddDriverStep(block);
  if (!no_optimize(top) && !cx.parse.SearchVerb && sortunique != kUniqueSort) result = SortByIndex();
  if (top->header->flags & HDR_EXPLAIN) ExplainBlock(block, 0);
  return result;
}

tableref *join_root(queryblock *block) {
  for (tableref *t = block->tables; t != nullptr; t = t->next)
    if (t->join_parent == nullptr) return t;
  return nullptr;
}

int sql_block(queryblock *block) {
  queryblock *top = top_of(block);
  if (block->table_count >= 2 || (block->tables != nullptr && block->tables->next != nullptr)) {
    if (PlanBlockJoins(block) != 0) return -1;
    tableref *root = join_root(block);
    if (root == nullptr) {
      warning(KQMSG_OPTIMIZE_NO_BLOCK);
      return -1;
    }
    BuildJoinPlan(block, root);
  }
  if (block->result_list != 0) {
    if (!no_optimize(top)) {
      if (block->distinct) DropRedundantDistinct(block);
      if (block->sortkeys != nullptr && block->groupby != nullptr) ReorderGroupBy(block);
    }
    MarkRecordNeeded(block);
  }
  AddDriverStep(block);
  block->where = SimplifyPredicate(block->where);
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT int OptimizeBlock(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  queryblock *top = top_of(block);
  if (cx.sql_mode) {
    block->where = SimplifyPredicate(block->where);
    for (tableref *t = block->tables; t != nullptr; t = t->next)
      SetTableEstimate(t);
  }
  if (!no_optimize(top)) {
    block->where = normalise(block->where);
    ExplicitIdsFromWhere(block);
  }
  return cx.sql_mode ? sql_block(block) : query_language_block(cx, block);
}

KQ_EXPORT int QueryOptimize(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  if (block == nullptr || block->parent != nullptr || block->header == nullptr) {
    warning(KQMSG_OPTIMIZE_NO_BLOCK);
    return -1;
  }
  if (block->prepared != nullptr) return 0;
  block->opt_notes = 0;
  // A report an earlier statement left unprinted (its sentence answered
  // from an index, or refused) is not this statement's.
  KQfree(ExplainText.data);
  ExplainText = STR{0, nullptr};
  ExplainCapacity = 0;
  stmthdr *h = block->header;
  if (!cx.sql_mode) {
    if (cx.lex.LexPickSyntax) {
      block->where = ReassociatePredicate(block->where);
      for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i)
        block->assocs[i].predicate = ReassociatePredicate(static_cast<prednode *>(block->assocs[i].predicate));
    }
    block->where = FoldRanges(SimplifyPredicate(block->where));
    for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i)
      block->assocs[i].predicate = SimplifyPredicate(static_cast<prednode *>(block->assocs[i].predicate));
    if (h->flags & HDR_SORTED) sort_association(block);
    cx.opt_block = block;
    if (h->kind != kKindTLoad) return OptimizeBlock(block);
    return 0;
  }
  if (h->kind != kKindInsertValues) {
    for (queryblock *b = block; b != nullptr; b = b->next) {
      cx.opt_block = b;
      if (OptimizeBlock(b) != 0) return -1;
      if (block->stmt != nullptr) {
        const tableref *first = b->tables;
        const bool listed = first != nullptr && (first->access == ACCESS_SELECT_LIST || first->access == ACCESS_ATID);
        if (listed || b->sortkeys != nullptr)
          block->stmt->flags &= ~kScanInPlace;
        else
          block->stmt->flags |= kScanInPlace;
      }
    }
  } else if (block->stmt != nullptr) {
    block->stmt->flags |= kScanInPlace;
  }
  return 0;
}

} // extern "C"
