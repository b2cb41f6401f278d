// The index join search: a comparison of two columns of two tables, one of
// which a secondary index serves, makes that column's table a secondary
// read through the index for each row of the other (kind I). The
// comparison stays in the selection predicate; the join keeps an index
// predicate of its own whose value the engine puts in place for each row
// of the primary.
#include <string>

#include "index_paths.h"
#include "index_scan.h"
#include "velmora/compile_context.h"
#include "velmora/fdesc.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

namespace {

// The index flag byte that tells whether empty values are filed: 'N' keeps
// the index out of index joins.
constexpr int kFlagEmptyValues = 2;
// The bound selectors of a multivalued primary value.
constexpr int16_t kBoundMin = 518;
constexpr int16_t kBoundMax = 519;

// A column of the block being planned.
bool is_column(velmora::query::CompileContext &cx, const exprnode *e) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN && !e->outer &&
         (e->found_in == nullptr || cx.opt_block == nullptr || e->found_in == cx.opt_block);
}

// The table reference's place in its block's FROM list, from 1.
int table_number(velmora::query::CompileContext &cx, const tableref *t) {
  int n = 1;
  for (const tableref *x = cx.opt_block != nullptr ? cx.opt_block->tables : nullptr; x != nullptr;
       x = x->next, ++n)
    if (x == t) return n;
  return 0;
}

tableref *table_of(velmora::query::CompileContext &cx, const exprnode *e) {
  if (!is_column(cx, e)) return nullptr;
  if (e->ref != nullptr && e->ref->table != nullptr) return e->ref->table;
  return e->column != nullptr ? e->column->tref : nullptr;
}

// Explicit ids, a select list or INQUIRING fix how a table is read.
bool fixed(const tableref *t) {
  return t->keys != nullptr || t->gen_keys != nullptr || t->inquire ||
         (t->list != nullptr && t->list->sl_state >= SEL_READABLE);
}

// The first single-part index of a candidate list.
idxdesc *first_single_part(void *candidates) {
  for (const idxlist *l = static_cast<const idxlist *>(candidates); l != nullptr; l = l->next)
    if (l->index != nullptr && velmora::query::index_paths::sql_key_columns(l->index).size() <= 1) return l->index;
  return nullptr;
}

// The operand's chosen index, chosen now from its candidates when it has
// none yet.
idxdesc *chosen_index(exprnode *e) {
  if (e->index_info[0] == nullptr && e->index_info[1] != nullptr) e->index_info[0] = first_single_part(e->index_info[1]);
  return static_cast<idxdesc *>(e->index_info[0]);
}

bool usable(const idxdesc *ix) {
  return ix != nullptr && ix->ix_flags[kFlagEmptyValues] != 'N';
}

// A table's rows by the cached estimate of its file reference, else its
// own estimate.
int64_t estimate(const tableref *t) {
  if (t->file != nullptr && t->file->row_estimate > 0) return t->file->row_estimate;
  return t->row_estimate;
}

// The secondary may be joined under the primary.
bool may_join(tableref *primary, tableref *secondary, tableref *only) {
  return !IsJoinAncestor(primary, secondary) && (only == nullptr || only == secondary);
}

void add_index_join(tableref *primary, tableref *secondary, exprnode *primary_expr, exprnode *secondary_expr,
                    prednode *join_pred) {
  joindata *j = TableJoinData(primary);
  if (j->count >= JOIN_TABLES_MAX) {
    FreePredTree(join_pred);
    return;
  }
  joinentry &e = j->entries[j->count++];
  e = joinentry{};
  e.kind = JOIN_INDEX;
  e.secondary = secondary;
  // The expressions stay in the selection predicate's comparison: the
  // entry only points at them.
  e.primary_expr = primary_expr;
  e.secondary_expr = secondary_expr;
  e.join_pred = join_pred;
  secondary->join_parent = primary;
}

// One comparison leaf: 1 when it made a join that answers the walk.
int index_join_leaf(velmora::query::CompileContext &cx, prednode *leaf, tableref *only, bool &joined) {
  const int negated = JoinNegated();
  if (leaf->op != PRED_LEAF || leaf->compare == CMP_NE || (negated && leaf->compare == CMP_EQ)) return 0;
  if (ConverseComparison(leaf->compare) == 0) return 0;
  exprnode *l = leaf->operand1, *r = leaf->operand2;
  tableref *tl = table_of(cx, l), *tr = table_of(cx, r);
  if (tl == nullptr || tr == nullptr || tl == tr) return 0;
  if (tl->join_parent != nullptr && tr->join_parent != nullptr) return 0;
  if (fixed(tl) && fixed(tr)) return 0;
  idxdesc *il = chosen_index(l), *ir = chosen_index(r);
  const int64_t nl = estimate(tl), nr = estimate(tr);
  if (usable(ir) && !tr->no_index && tr->join_parent == nullptr && !fixed(tr) &&
      (nr > nl || !usable(il) || tl->join_parent != nullptr || fixed(tl))) {
    if (!may_join(tl, tr, only)) return 0;
    add_index_join(tl, tr, l, r, MakeIndexJoinPredicate(leaf, 1));
    joined = true;
    return 1;
  }
  if (usable(il) && !tl->no_index && tl->join_parent == nullptr && !fixed(tl) && may_join(tr, tl, only)) {
    add_index_join(tr, tl, r, l, MakeIndexJoinPredicate(leaf, 0));
    joined = true;
    return 1;
  }
  return 0;
}

int walk(velmora::query::CompileContext &cx, prednode *tree, tableref *only) {
  if (tree == nullptr || tree == &PredFalse || tree->op == PRED_OR) return 0;
  if (tree->op == PRED_LEAF) {
    bool joined = false;
    const int r = index_join_leaf(cx, tree, only, joined);
    return only != nullptr && joined ? r : 0;
  }
  const bool is_not = tree->op == PRED_NOT;
  if (is_not) SetJoinNegated(!JoinNegated());
  if (walk(cx, tree->left, only) == 1 && only != nullptr) return 1;
  if (walk(cx, tree->right, only) == 1 && only != nullptr) return 1;
  if (is_not) SetJoinNegated(!JoinNegated());
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT int FindIndexJoins(prednode *tree, tableref *only) {
  auto &cx = velmora::query::compile_context();
  return walk(cx, tree, only);
}

KQ_EXPORT prednode *MakeIndexJoinPredicate(prednode *comparison, int direction) {
  auto &cx = velmora::query::compile_context();
  const exprnode *from = direction == 1 ? comparison->operand2 : comparison->operand1;
  auto *column = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  column->node_class = from->node_class;
  column->kind = from->kind;
  column->column = from->column;
  column->field_position = from->field_position;
  column->classification = from->classification;
  column->sqltype = from->sqltype;
  column->needs_conv = from->needs_conv;
  column->approx = from->approx;
  column->numeric = from->numeric;
  column->key_only = from->key_only;
  column->single_valued = from->single_valued;
  column->right_just = from->right_just;
  column->found_in = from->found_in;
  column->index_info[0] = from->index_info[0];

  auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  leaf->op = PRED_LEAF;
  leaf->operand1 = column;
  leaf->column = from->column;
  leaf->index_info[0] = from->index_info[0];
  const int code = direction == 1 ? ConverseComparison(comparison->compare) : comparison->compare;
  leaf->compare = static_cast<int16_t>(JoinNegated() ? NegateComparison(code) : code);

  // The value: a literal typed like the column, whose text names the
  // primary table reference until the engine puts each primary row's join
  // value in its place.
  const exprnode *primary = direction == 1 ? comparison->operand1 : comparison->operand2;
  const tableref *pt = table_of(cx, primary);
  const std::string id = std::to_string(table_number(cx, pt));
  auto *value = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  value->node_class = EXPR_CLASS_LEAF;
  value->kind = LEAF_LITERAL;
  value->sqltype = column->sqltype;
  value->numeric = column->numeric;
  value->right_just = column->right_just;
  value->single_valued = 1;
  value->value = STR{static_cast<int32_t>(id.size()), static_cast<unsigned char *>(KQmalloc(id.size() + 1))};
  id.copy(reinterpret_cast<char *>(value->value.data), id.size());
  value->value.data[id.size()] = 0;
  leaf->operand2 = value;

  leaf->every = comparison->every;
  leaf->right_just = comparison->right_just;
  switch (code) {
  case CMP_GT:
  case CMP_GE: leaf->bound = comparison->every ? kBoundMax : kBoundMin; break;
  case CMP_LT:
  case CMP_LE: leaf->bound = comparison->every ? kBoundMin : kBoundMax; break;
  default: break;
  }
  PrepareIndexPredicates(leaf);
  return leaf;
}

} // extern "C"
