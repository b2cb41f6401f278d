// The routines the catalog's query helpers (include/velmora/query_catalog.h)
// reach in this layer: the release of a block's column descriptors, the
// numbered select lists a table reference reads, the test for a list of
// exploded ids, and the close of such a list.
#include "optimizer/index_paths.h"
#include "optimizer/optimizer_internal.h"
#include "query_internal.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "exec/sql_grouping.h"

namespace {

// The column descriptors of a block's table references and its held
// values, its plan and the index conditions left on it, and its selection
// and WHEN trees.
void release_block(queryblock *b) {
  // First, while the columns their leaves set aside still exist.
  ReleaseIndexPredicates(b);
  // The expression trees the select list's columns hold.
  for (outcol *c = b->outcols; c != nullptr; c = c->next) {
    FreeExprTree(c->expression);
    c->expression = nullptr;
  }
  for (tableref *list : {b->tables, b->prev_tables != b->tables ? b->prev_tables : nullptr})
    for (tableref *t = list; t != nullptr; t = t->next) {
      FreePredTree(t->on_pred); // a joined table's ON condition
      t->on_pred = nullptr;
      FreeColumnList(static_cast<coldesc *>(t->columns));
      t->columns = nullptr;
      FreeChain(t->assoc_members); // an association reference's column nodes
      t->assoc_members = nullptr;
      FreePredTree(t->restriction); // the table's own share of the criteria
      t->restriction = nullptr;
      FreeJoinData(t); // the join planner's data
    }
  FreeColumnList(static_cast<coldesc *>(b->columns));
  b->columns = nullptr;
  FreePlanList(b->plan);
  b->plan = nullptr;
  velmora::query::opt::release_columns(b->groupby);
  b->groupby = nullptr;
  FreeGroupState(b); // the HAVING tree, DISTINCT keys and the grouping's run-time state
  FreePredTree(b->where);
  FreePredTree(b->when);
  FreeSubquery(b); // a sub-query's comparison state
  b->where = b->when = nullptr;
  for (assocslot &a : b->assocs) {
    FreePredTree(static_cast<prednode *>(a.predicate));
    FreeChain(a.columns);
    a.predicate = a.columns = nullptr;
  }
}

sellist *numbered_list(int n) {
  return n >= 0 && n < SEL_NUMBERED ? &Select[n] : nullptr;
}

// The next id in the list's buffer, looked at without being taken: an id
// followed by a value mark and a number is an exploded list's entry.
bool next_id_exploded(sellist *list) {
  if (list == nullptr || list->sl_state < SEL_READABLE || list->sl_buf == nullptr) return false;
  const unsigned char *p = list->sl_pos != nullptr ? list->sl_pos : list->sl_buf;
  const unsigned char *end = list->sl_buf + list->sl_used;
  for (; p < end && *p != AM; ++p)
    if (*p == VM) return true;
  return false;
}

void close_list(sellist *list, bool temporary) {
  SELclose(list);
  if (temporary) KQfree(list);
}

} // namespace

namespace velmora::query {
velmora::qcat::EngineRoutines catalog_routines() {
  return {release_block, numbered_list, next_id_exploded, close_list};
}
} // namespace velmora::query
