// The plan of a query block: the driver step with the driver's access
// method, the steps of the join tree with each secondary's access method,
// the marks of the records a grouped query must read, and the release of a
// plan.
#include <cstring>

#include "index_paths.h"
#include "velmora/fdesc.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_optimizer.h"
#include "velmora/select.h"

extern "C" {
// The file layer's existence test (storage/record_probe.cpp).
KQ_EXPORT STR DBprobe(fdesc *fd, STR id, int *status);
}

namespace {

// Statement kinds whose file scan feeds a sort or a list.
constexpr int kOrderedKindFirst = STMT_INSERT_SELECT;
constexpr int kOrderedKindLast = STMT_SELECT;

planstep *new_step(int kind, tableref *primary, tableref *table) {
  auto *s = static_cast<planstep *>(KQcalloc(1, sizeof(planstep)));
  s->kind = static_cast<int16_t>(kind);
  s->primary = primary;
  s->table = table;
  return s;
}

bool directory_file(const tableref *t) {
  return t->fd != nullptr && (t->fd->fd_type == FT_DIRECTORY || t->fd->fd_type == FT_DIRECTORY_OS);
}

bool usable_list(const tableref *t) {
  return t->list != nullptr && t->list->sl_state >= SEL_READABLE;
}

// The scan feeds an ordering pass: ORDER BY, grouping, or (for the driver)
// a statement kind that sorts or lists.
bool ordered_scan(const queryblock *block, bool driver) {
  if (block->sortkeys != nullptr || block->result_list != 0 || block->grouping != 0) return true;
  if (!driver) return false;
  const queryblock *top = block;
  while (top->parent != nullptr)
    top = top->parent;
  const int kind = top->header != nullptr ? top->header->kind : 0;
  return kind >= kOrderedKindFirst && kind <= kOrderedKindLast;
}

// A column whose value comes from the record: stored anywhere but in the
// key, or computed through a correlative, and not a key part.
bool from_record(const coldesc *c) {
  return c != nullptr && (c->loc != 0 || c->correl.length > 0) && c->keypart == 0;
}

void mark_column(const coldesc *c) {
  if (from_record(c) && c->tref != nullptr) c->tref->needs[1] = 1;
}

void mark_tree(const exprnode *e) {
  for (; e != nullptr; e = e->right) {
    mark_column(e->column);
    mark_tree(e->left);
    for (const exprnode *x = e->next_element; x != nullptr; x = x->next_element)
      mark_tree(x);
  }
}

bool same_file(const tableref *a, const tableref *b) {
  return a->file != nullptr && a->file == b->file && (a->fd == nullptr || a->fd->fd_type != FT_TYPE41);
}

// The column's table and whether the column is that table's record key.
bool record_key_of(const exprnode *e, const tableref *t) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN && e->column != nullptr &&
         e->column->tref == t && e->column->loc == 0 && e->column->keypart == 0 && e->column->correl.length <= 0;
}

// A join of a file with itself on the primary's whole key: the secondary's
// row is the primary's own.
bool own_row(const tableref *primary, const tableref *secondary, const exprnode *primary_expr) {
  return same_file(primary, secondary) && record_key_of(primary_expr, primary) && primary_expr->single_valued;
}

// Engine-generated ids that are the primary's own key, part by part.
bool own_key_parts(const tableref *primary, const tableref *secondary) {
  if (!same_file(primary, secondary)) return false;
  int k = 1;
  for (const exprnode *e = secondary->gen_keys; e != nullptr; e = e->next_item, ++k) {
    if (e->node_class != EXPR_CLASS_LEAF || e->kind != LEAF_COLUMN || e->column == nullptr) return false;
    if (e->column->loc == 0 && e->column->keypart == 0) continue;
    if (e->column->loc != 0 || e->column->keypart != k || e->column->tref != primary) return false;
  }
  return true;
}

} // namespace

extern "C" {

KQ_EXPORT void AddDriverStep(queryblock *block) {
  tableref *d = block->plan != nullptr ? block->plan->primary : block->tables;
  if (d == nullptr) return;
  if (block->parent != nullptr || !directory_file(d)) d->whole_record = 1;
  planstep *s = new_step(STEP_DRIVER, nullptr, d);
  if (d->access != ACCESS_TRIGGER_OLD && d->access != ACCESS_TRIGGER_NEW && d->access != ACCESS_ATID) {
    if (d->inquire) {
      // The records are asked for at the terminal.
      d->access = ACCESS_INQUIRING;
    } else if (d->merge_cursor != nullptr) {
      d->access = ACCESS_MERGE_PRIMARY;
    } else if (d->keys != nullptr || d->gen_keys != nullptr) {
      d->access = ACCESS_EXPLICIT;
    } else if (d->corr_index_pred != nullptr) {
      d->access = ACCESS_SELECT_LIST;
    } else if (usable_list(d)) {
      d->access = ACCESS_SELECT_LIST;
      if (block->parent != nullptr) d->list->sl_keep = 1;
      // No column needs the record: its existence is enough.
      if (!d->whole_record) d->read = DBprobe;
    } else {
      d->access = ACCESS_SCAN;
      if (ordered_scan(block, true)) d->scan_mode |= TR_SCAN_ORDERED;
    }
  }
  s->next = block->plan;
  block->plan = s;
}

KQ_EXPORT void BuildJoinPlan(queryblock *block, tableref *primary) {
  joindata *j = primary->join;
  if (j == nullptr) return;
  for (int i = 0; i < j->count; ++i) {
    joinentry &e = j->entries[i];
    tableref *t = e.secondary;
    planstep *s = new_step(e.kind, primary, t);
    if (e.kind == JOIN_HASHED || e.kind == JOIN_INDEX) {
      // The step takes the join's expressions and predicate over.
      s->primary_expr = e.primary_expr;
      s->secondary_expr = e.secondary_expr;
      s->join_pred = e.join_pred;
      e.primary_expr = e.secondary_expr = nullptr;
      e.join_pred = nullptr;
      if (own_row(primary, t, s->primary_expr)) {
        t->access = ACCESS_PRIMARY_ROW;
        t->row_estimate = 0;
      } else {
        t->access = e.kind;
      }
      if (s->primary_expr != nullptr && !s->primary_expr->single_valued)
        s->key_area = static_cast<unsigned char *>(KQcalloc(1, PLAN_KEY_AREA));
    } else if (e.kind == JOIN_MERGE) {
      // The step points at the join's expressions, which the join data
      // keeps: the row loop builds both sides' work lists from them.
      s->primary_expr = e.primary_expr;
      s->secondary_expr = e.secondary_expr;
      t->access = ACCESS_MERGE_SECONDARY;
    } else if (t->keys != nullptr || t->gen_keys != nullptr) {
      t->access = ACCESS_EXPLICIT;
      if (t->gen_keys != nullptr && own_key_parts(primary, t)) {
        t->access = ACCESS_PRIMARY_ROW;
        t->row_estimate = 0;
      } else {
        t->join_cached = 1;
      }
    } else if (t->merge_cursor != nullptr) {
      t->access = ACCESS_MERGE_PRIMARY;
    } else if (t->corr_index_pred != nullptr) {
      t->access = ACCESS_SELECT_LIST;
    } else if (t->list != nullptr) {
      t->access = ACCESS_SELECT_LIST;
      t->list->sl_keep = 1;
    } else {
      t->access = ACCESS_SCAN;
      if (ordered_scan(block, false)) t->scan_mode |= TR_SCAN_ORDERED;
    }
    t->whole_record = 1;
    planstep **tail = &block->plan;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = s;
    BuildJoinPlan(block, t);
  }
}

KQ_EXPORT int CountRootTables(queryblock *block) {
  int n = 0;
  for (const tableref *t = block->tables; t != nullptr; t = t->next)
    if (t->join_parent == nullptr) ++n;
  return n;
}

KQ_EXPORT int IsJoinAncestor(tableref *table, tableref *candidate) {
  for (tableref *t = table; t != nullptr; t = t->join_parent)
    if (t == candidate) return 1;
  return 0;
}

KQ_EXPORT void MarkRecordNeeded(queryblock *block) {
  for (tableref *t = block->tables; t != nullptr; t = t->next)
    t->needs[1] = 0;
  for (const outcol *c = block->outcols; c != nullptr; c = c->next) {
    mark_column(c->column);
    mark_tree(c->expression);
  }
  for (const outcol *g = block->groupby; g != nullptr; g = g->next)
    mark_column(g->column);
}

KQ_EXPORT void FreePlanList(planstep *plan) {
  while (plan != nullptr) {
    planstep *next = plan->next;
    KQfree(plan->key_area);
    if (plan->kind == JOIN_INDEX) {
      RestoreIndexColumns(plan->join_pred);
      auto *ids = static_cast<sellist *>(plan->run_state2[PLAN_INDEX_IDS]);
      if (ids != nullptr) {
        SELclose(ids);
        KQfree(ids);
      }
    }
    FreePredTree(plan->join_pred);
    if (plan->kind == JOIN_HASHED) FreeExprTree(plan->primary_expr);
    KQfree(plan);
    plan = next;
  }
}

} // extern "C"
