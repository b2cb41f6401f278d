// The key join searches: a conjunct that equates one table's record key
// with a column of another makes the keyed table a secondary read by key
// (kind T); conjuncts that equate every part of a table's multi-part key
// with columns of another make it a secondary whose key the engine builds
// from those columns (kind C with engine-generated ids). Each search takes
// the conjuncts it turns into joins out of the predicate. Also the join
// data of a table reference and the comparison mappings.
#include <cstring>

#include "../exec/row_internal.h"
#include "index_paths.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/sqlinfo.h"

namespace {

// Explicit ids, a select list or INQUIRING fix how a table is read.
bool fixed(const tableref *t) {
  return t->keys != nullptr || t->gen_keys != nullptr || t->inquire ||
         (t->list != nullptr && t->list->sl_state >= SEL_READABLE);
}

const tableref *table_of(const exprnode *e) {
  if (e == nullptr) return nullptr;
  if (e->ref != nullptr && e->ref->table != nullptr) return e->ref->table;
  return e->column != nullptr ? e->column->tref : nullptr;
}

int key_part_count(const tableref *t) {
  const sqlfinfo *info = t->fd != nullptr ? t->fd->fd_sqlinfo : nullptr;
  if (info != nullptr && info->si_sica != nullptr) return info->si_nkeys;
  return t->key_parts;
}

// The comparison a taken conjunct holds.
prednode *comparison_of(prednode *conjunct) {
  while (conjunct != nullptr && conjunct->op != PRED_LEAF && conjunct->left != nullptr)
    conjunct = conjunct->left;
  return conjunct;
}

// Takes the operand of the comparison that belongs to owner out of it;
// the caller frees what is left. A shared comparison gives a copy.
exprnode *take_operand(prednode *leaf, const tableref *owner) {
  exprnode **slot = table_of(leaf->operand1) == owner ? &leaf->operand1 : &leaf->operand2;
  if (leaf->share_count != 0) return CopyExprNode(*slot);
  exprnode *e = *slot;
  *slot = nullptr;
  return e;
}

void add_join(tableref *primary, int kind, tableref *secondary, exprnode *primary_expr, exprnode *secondary_expr,
              prednode *join_pred) {
  joindata *j = TableJoinData(primary);
  if (j->count >= JOIN_TABLES_MAX) return;
  joinentry &e = j->entries[j->count++];
  e.kind = static_cast<int16_t>(kind);
  e.secondary = secondary;
  e.primary_expr = primary_expr;
  e.secondary_expr = secondary_expr;
  e.join_pred = join_pred;
  secondary->join_parent = primary;
}

// The hashed key join of the table whose key is compared under primary.
void make_key_join(prednode **predicate, tableref *primary, tableref *secondary, tableref *a, tableref *b) {
  int side = 0;
  SetJoinNegated(0);
  prednode *conjunct = ExtractJoinPredicate(IsKeyJoin, predicate, a, b, &side, 0, 0);
  prednode *leaf = comparison_of(conjunct);
  exprnode *expr = leaf != nullptr ? take_operand(leaf, primary) : nullptr;
  FreePredTree(conjunct);
  add_join(primary, JOIN_HASHED, secondary, expr, nullptr, nullptr);
}

} // namespace

extern "C" {

KQ_EXPORT joindata *TableJoinData(tableref *t) {
  if (t->join == nullptr) t->join = static_cast<joindata *>(KQcalloc(1, sizeof(joindata)));
  return t->join;
}

KQ_EXPORT void FreeJoinData(tableref *t) {
  for (exprnode *e = t->gen_keys; e != nullptr;) {
    exprnode *next = e->next_item;
    FreeExprTree(e);
    e = next;
  }
  t->gen_keys = nullptr;
  joindata *j = t->join;
  if (j == nullptr) return;
  for (int i = 0; i < j->count; ++i) {
    joinentry &e = j->entries[i];
    if (e.kind == JOIN_INDEX) {
      // The expressions are the selection predicate's; the index
      // predicate's column is put back before it goes.
      RestoreIndexColumns(e.join_pred);
    } else {
      FreeExprTree(e.primary_expr);
      FreeExprTree(e.secondary_expr);
    }
    FreePredTree(e.join_pred);
  }
  FreePredTree(j->table_restriction);
  // A sort/merge side's work-list reader and its list.
  if (auto *c = static_cast<mergecursor *>(t->merge_cursor); c != nullptr) {
    if (c->work != nullptr) {
      KQfree(c->work->sl_buf);
      KQfree(c->work);
    }
    KQfree(c->line.data);
    velmora::query::free_merge_records(c, t);
    KQfree(c);
    t->merge_cursor = nullptr;
  }
  FreeExprTree(j->merge_column);
  KQfree(j->merge_buffer);
  for (STR &s : j->merge_conv)
    KQfree(s.data);
  KQfree(j);
  t->join = nullptr;
}

KQ_EXPORT int NegateComparison(int code) {
  switch (code) {
  case CMP_GT: return CMP_LE;
  case CMP_LE: return CMP_GT;
  case CMP_GE: return CMP_LT;
  case CMP_LT: return CMP_GE;
  case CMP_EQ:
  case CMP_NE: return code;
  default: return 0;
  }
}

KQ_EXPORT int ConverseComparison(int code) {
  switch (code) {
  case CMP_GT: return CMP_LT;
  case CMP_LT: return CMP_GT;
  case CMP_GE: return CMP_LE;
  case CMP_LE: return CMP_GE;
  case CMP_EQ:
  case CMP_NE: return code;
  default: return 0;
  }
}

KQ_EXPORT int FindKeyJoin(prednode **predicate, tableref *a, tableref *b) {
  int side = 0;
  SetJoinNegated(0);
  if (ExtractJoinPredicate(IsKeyJoin, predicate, a, b, &side, 0, 1) == nullptr) return 0;
  if (b->join_parent == nullptr && !fixed(b) && (side & 2) != 0) {
    if (IsJoinAncestor(a, b)) return 0;
    make_key_join(predicate, a, b, a, b);
    return 1;
  }
  if (a->join_parent == nullptr && !fixed(a) && (side & 1) != 0 && !b->outer) {
    if (IsJoinAncestor(b, a)) return 0;
    make_key_join(predicate, b, a, a, b);
    return 1;
  }
  return 0;
}

KQ_EXPORT int FindKeyJoins(queryblock *block) {
  if (block->where == nullptr) return 0;
  for (tableref *a = block->tables; a != nullptr && a->next != nullptr; a = a->next)
    for (tableref *b = a->next; b != nullptr; b = b->next)
      FindKeyJoin(&block->where, a, b);
  return 0;
}

KQ_EXPORT int FindCompositeKeyJoin(prednode **predicate, tableref *a, tableref *b) {
  const int n = key_part_count(b);
  if (n < 2 || a == b) return 0;
  if (b->join_parent != nullptr || fixed(b) || IsJoinAncestor(a, b)) return 0;
  for (int k = 1; k <= n; ++k) {
    int side = 0;
    SetJoinNegated(0);
    if (ExtractJoinPredicate(IsKeyJoin, predicate, a, b, &side, k, 1) == nullptr) return 0;
  }
  for (int k = 1; k <= n; ++k) {
    int side = 0;
    SetJoinNegated(0);
    prednode *conjunct = ExtractJoinPredicate(IsKeyJoin, predicate, a, b, &side, k, 0);
    prednode *leaf = comparison_of(conjunct);
    if (leaf != nullptr) {
      if (side == 2) {
        exprnode *x = leaf->operand1;
        leaf->operand1 = leaf->operand2;
        leaf->operand2 = x;
      }
      exprnode *value = take_operand(leaf, a);
      value->next_item = nullptr;
      exprnode **tail = &b->gen_keys;
      while (*tail != nullptr)
        tail = &(*tail)->next_item;
      *tail = value;
    }
    FreePredTree(conjunct);
  }
  add_join(a, JOIN_CARTESIAN, b, nullptr, nullptr, nullptr);
  b->key_from_pred = 1;
  return 1;
}

KQ_EXPORT int FindCompositeKeyJoins(queryblock *block) {
  if (block->where == nullptr) return 0;
  for (tableref *a = block->tables; a != nullptr; a = a->next)
    for (tableref *b = block->tables; b != nullptr; b = b->next)
      FindCompositeKeyJoin(&block->where, a, b);
  return 0;
}

} // extern "C"
