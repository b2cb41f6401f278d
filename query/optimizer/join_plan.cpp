// The join planning of an SQL block with several tables: the join searches
// in their fixed order (hashed key joins, multi-part key joins, index
// joins, sort/merge joins), then the roots left chained as cartesian joins,
// the largest driving first.
#include <array>

#include "optimizer_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

namespace {

bool no_optimize(const queryblock *block) {
  while (block->parent != nullptr)
    block = block->parent;
  return block->header != nullptr && (block->header->flags & HDR_NO_OPTIMIZE) != 0;
}

bool has_ids_or_list(const tableref *t) {
  return t->keys != nullptr || t->gen_keys != nullptr || (t->list != nullptr && t->list->sl_state >= SEL_READABLE);
}

// X goes before the root Y already placed.
bool goes_before(const tableref *x, const tableref *y) {
  if (x->inquire) return true;
  if (y->inquire) return false;
  const bool fx = has_ids_or_list(x), fy = has_ids_or_list(y);
  if (fx != fy) return fx;
  return x->row_estimate > y->row_estimate;
}

} // namespace

extern "C" {

KQ_EXPORT int ChainCartesianRoots(queryblock *block) {
  std::array<tableref *, JOIN_TABLES_MAX> order{};
  int n = 0;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    if (t->join_parent != nullptr) continue;
    if (n == JOIN_TABLES_MAX) {
      warning(KQMSG_JOIN_TOO_MANY_TABLES, JOIN_TABLES_MAX);
      return -1;
    }
    // Insertion: the new root moves in front of each placed root it goes
    // before, from the back.
    int at = n;
    while (at > 0 && goes_before(t, order[static_cast<size_t>(at - 1)])) {
      order[static_cast<size_t>(at)] = order[static_cast<size_t>(at - 1)];
      --at;
    }
    order[static_cast<size_t>(at)] = t;
    ++n;
  }
  for (int i = 1; i < n; ++i) {
    tableref *p = order[static_cast<size_t>(i - 1)], *s = order[static_cast<size_t>(i)];
    joindata *j = TableJoinData(p);
    if (j->count >= JOIN_TABLES_MAX) continue;
    joinentry &e = j->entries[j->count++];
    e = joinentry{};
    e.kind = JOIN_CARTESIAN;
    e.secondary = s;
    s->join_parent = p;
  }
  return 0;
}

KQ_EXPORT void PlanOuterJoin(queryblock *block, tableref *left, tableref *right) {
  // The ON condition is examined as the block's own: its columns are found
  // in this block whichever block the caller is examining.
  velmora::query::CompileContext &cx = velmora::query::compile_context();
  const velmora::query::ContextFieldSwap<queryblock *> examined(cx.opt_block, block);
  prednode *on = NormalizePredicate(right->on_pred);
  do {
    velmora::query::opt::clear_changed();
    on = ReorderConjuncts(on);
  } while (PredicateChanged());
  right->on_pred = on;
  right->join_parent = nullptr;
  bool joined = FindKeyJoin(&right->on_pred, left, right) != 0 && right->join_parent == left;
  if (!joined) joined = FindCompositeKeyJoin(&right->on_pred, left, right) != 0;
  if (!joined) {
    SetJoinNegated(0);
    joined = FindIndexJoins(right->on_pred, right) != 0;
    SetJoinNegated(0);
  }
  if (!joined) {
    joindata *j = TableJoinData(left);
    if (j->count < JOIN_TABLES_MAX) {
      joinentry &e = j->entries[j->count++];
      e = joinentry{};
      e.kind = JOIN_CARTESIAN;
      e.secondary = right;
    }
    right->join_parent = left;
  }
  right->on_pred = SimplifyPredicate(right->on_pred);
}

KQ_EXPORT int PlanBlockJoins(queryblock *block) {
  if (!no_optimize(block)) {
    FindKeyJoins(block);
    if (CountRootTables(block) > 1) FindCompositeKeyJoins(block);
    SetJoinNegated(0);
    if (CountRootTables(block) > 1) FindIndexJoins(block->where, nullptr);
    SetJoinNegated(0);
    if (CountRootTables(block) > 1 && PlanSortMergeJoins(block) != 0) return -1;
  }
  if (CountRootTables(block) > 1 && ChainCartesianRoots(block) != 0) return -1;
  return 0;
}

} // extern "C"
