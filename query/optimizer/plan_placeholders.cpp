// The least forms of the join searches and of the explicit ids taken from
// a predicate, which the optimizer calls and the join issue builds
// (docs/placeholders.md says what each still lacks).
#include "velmora/query_optimizer.h"

extern "C" {

// No hashed, multi-part key, index or sort/merge join is found: the roots
// are chained as cartesian joins in FROM order.
KQ_EXPORT __attribute__((weak)) int PlanBlockJoins(queryblock *block) {
  tableref *root = nullptr;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    if (t->join_parent != nullptr) continue;
    if (root != nullptr) t->join_parent = root;
    root = t;
  }
  return 0;
}

// No record id is taken from the predicate.
KQ_EXPORT __attribute__((weak)) void ExplicitIdsFromWhere(queryblock *) {}

} // extern "C"
