// The sort/merge join search: an equality of two columns of two tables
// that are each estimated above ten rows (and that no earlier search has
// joined) makes one the secondary of the other (kind M). Each side is then
// read from a work list of (join value, record id) pairs in join-value
// order that the row loop builds when the primary's path starts: the rows
// of the cursor statement shown under EXPLAIN. The conjunct leaves the
// predicate; each side's own conditions become its table restriction,
// which decides which of its rows enter the work list.
#include <cstring>
#include <vector>

#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/sortcmp.h"

namespace {

// Tables estimated at this many rows or fewer are read whole instead.
constexpr int kMergeMinRows = 10;
constexpr int kSingleValued = 'S';
constexpr int kMultiValued = 'M';

bool has_ids(const tableref *t) {
  return t->keys != nullptr || t->gen_keys != nullptr;
}

int64_t estimate(const tableref *t) {
  if (t->file != nullptr && t->file->row_estimate > 0) return t->file->row_estimate;
  return t->row_estimate;
}

// A plain table reference of a file (no view, no unnested association).
bool plain_table(const tableref *t) {
  return t->fd != nullptr && t->fd->fd_type != FT_TYPE41 && t->unnest.length <= 0 && t->assoc_state == 0;
}

bool candidate(const tableref *t) {
  return t->join_parent == nullptr && !t->inquire && !has_ids(t) && estimate(t) > kMergeMinRows && plain_table(t);
}

// Neither side is yet in a join of any kind: a sort/merge pair is read
// from two work lists of its own.
bool free_table(const tableref *t) {
  return t->join_parent == nullptr && t->merge_cursor == nullptr && (t->join == nullptr || t->join->count == 0);
}

const tableref *table_of(const exprnode *e) {
  if (e == nullptr) return nullptr;
  if (e->ref != nullptr && e->ref->table != nullptr) return e->ref->table;
  return e->column != nullptr ? e->column->tref : nullptr;
}

prednode *comparison_of(prednode *conjunct) {
  while (conjunct != nullptr && conjunct->op != PRED_LEAF && conjunct->left != nullptr)
    conjunct = conjunct->left;
  return conjunct;
}

// The operand of the comparison that belongs to owner, taken out of it (a
// copy from a shared comparison).
exprnode *take_operand(prednode *leaf, const tableref *owner) {
  exprnode **slot = table_of(leaf->operand1) == owner ? &leaf->operand1 : &leaf->operand2;
  if (leaf->share_count != 0) return CopyExprNode(*slot);
  exprnode *e = *slot;
  *slot = nullptr;
  return e;
}

// The table's own conditions join its restriction.
void take_restriction(prednode **where, tableref *t) {
  joindata *j = TableJoinData(t);
  j->merge_marker = 1;
  prednode *part = SplitTableRestrictions(where, t);
  j->merge_marker = 0;
  if (part == nullptr) return;
  prednode *joined = t->restriction != nullptr ? MakeLogicNode(t->restriction, PRED_AND, part, ORIGIN_OPTIMIZER) : part;
  t->restriction = SimplifyPredicate(joined);
}

STR text_of(STR s) {
  return s.length > 0 ? s : STR{0, nullptr};
}

// One side's work-list reader, ordered by the join column's compare.
void new_cursor(tableref *t, const exprnode *column) {
  auto *c = static_cast<mergecursor *>(KQcalloc(1, sizeof(mergecursor)));
  if (column->numeric) {
    c->compare = compare;
    c->just = 0;
  } else {
    c->compare = comp;
    c->just = 0;
  }
  t->merge_cursor = c;
  joindata *j = TableJoinData(t);
  if (j->merge_buffer == nullptr) j->merge_buffer = static_cast<unsigned char *>(KQcalloc(1, MERGE_BUFFER_BYTES));
}

// Under EXPLAIN, the statement whose rows a side's work list holds.
void show_cursor(velmora::query::CompileContext &cx, const tableref *t, const exprnode *column) {
  const queryblock *top = cx.stmt;
  if (top == nullptr || top->header == nullptr || !(top->header->flags & HDR_EXPLAIN)) return;
  STR file = t->file != nullptr ? text_of(t->file->name) : text_of(t->name);
  STR name = column->written_name.length > 0 ? column->written_name : column->value;
  STR statement = SortMergeCursorText(file, text_of(t->name), name, t->restriction,
                                      column->single_valued > 0 ? kSingleValued : kMultiValued, 0, 0, 0);
  fmtprint("\nCreating cursor for sort/merge join:\n%s\n", &statement);
  KQfree(statement.data);
}

bool has_conversion(const exprnode *e) {
  return e->conversion.length > 0 && e->set_function == 0 && e->sqltype != TYPE_INTEGER;
}

STR scaling_code(const exprnode *e) {
  const int32_t n = ConvPrefixLength(e->conversion);
  if (n <= 0) return STR{0, nullptr};
  STR s{n, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1))};
  std::memcpy(s.data, e->conversion.data, static_cast<size_t>(n));
  s.data[n] = 0;
  return s;
}

// The two join columns compare in one scale: both text, or both numeric
// with the same scale and the same leading scaling conversion. Work lists
// are merged by their raw values, so columns the comparison would first
// bring to one scale are left to it.
bool one_scale(prednode *conjunct) {
  const prednode *leaf = comparison_of(conjunct);
  if (leaf == nullptr || leaf->operand1 == nullptr || leaf->operand2 == nullptr) return false;
  const exprnode *a = leaf->operand1, *b = leaf->operand2;
  if ((a->numeric != 0) != (b->numeric != 0)) return false;
  if (a->numeric == 0) return true;
  if (a->scale != b->scale) return false;
  const int32_t na = ConvPrefixLength(a->conversion), nb = ConvPrefixLength(b->conversion);
  return na == nb && (na <= 0 || std::memcmp(a->conversion.data, b->conversion.data, static_cast<size_t>(na)) == 0);
}

// Makes secondary a sort/merge secondary of primary on the conjunct.
void make_merge_join(velmora::query::CompileContext &cx, prednode *conjunct, tableref *primary,
                     tableref *secondary) {
  prednode *leaf = comparison_of(conjunct);
  exprnode *pe = take_operand(leaf, primary), *se = take_operand(leaf, secondary);
  FreePredTree(conjunct);
  joindata *j = TableJoinData(primary);
  joinentry &e = j->entries[j->count++];
  e = joinentry{};
  e.kind = JOIN_MERGE;
  e.secondary = secondary;
  e.primary_expr = pe;
  e.secondary_expr = se;
  secondary->join_parent = primary;
  // Both lists are ordered, and merged, by the secondary column's compare.
  new_cursor(primary, se);
  new_cursor(secondary, se);
  show_cursor(cx, primary, pe);
  show_cursor(cx, secondary, se);
  if (has_conversion(pe) || has_conversion(se)) SetMergeConversions(primary, secondary, pe, se);
}

} // namespace

extern "C" {

KQ_EXPORT void SetMergeConversions(tableref *primary, tableref *secondary, exprnode *primary_expr,
                                   exprnode *secondary_expr) {
  joindata *p = TableJoinData(primary), *s = TableJoinData(secondary);
  for (joindata *j : {p, s})
    for (STR &c : j->merge_conv) {
      KQfree(c.data);
      c = STR{0, nullptr};
    }
  if (!secondary_expr->numeric) return;
  const STR a = primary_expr->conversion, b = secondary_expr->conversion;
  if (a.length >= 4 && b.length >= 4 && std::memcmp(a.data, b.data, 4) == 0) return;
  if (primary_expr->sqltype != TYPE_INTEGER) p->merge_conv[0] = scaling_code(primary_expr);
  if (secondary_expr->sqltype != TYPE_INTEGER) s->merge_conv[1] = scaling_code(secondary_expr);
}

KQ_EXPORT int PlanSortMergeJoins(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  std::vector<tableref *> candidates;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    if (!candidate(t)) continue;
    if (candidates.size() == JOIN_TABLES_MAX) {
      warning(KQMSG_JOIN_TOO_MANY_TABLES, JOIN_TABLES_MAX);
      return -1;
    }
    candidates.push_back(t);
    take_restriction(&block->where, t);
  }
  if (candidates.size() < 2) return 0;
  for (tableref *p : candidates) {
    for (tableref *s = block->tables; s != nullptr; s = s->next) {
      if (s == p || s->inquire || has_ids(s) || !plain_table(s)) continue;
      int side = 0;
      SetJoinNegated(0);
      prednode *conjunct = ExtractJoinPredicate(IsMergeJoin, &block->where, s, p, &side, 0, 0);
      if (conjunct == nullptr) continue;
      if (!free_table(s) || !free_table(p) || !one_scale(conjunct)) {
        // Not a pair this planner reads from two work lists: the
        // conjunct goes back to the predicate.
        block->where = block->where == nullptr ? conjunct
                                               : MakeLogicNode(block->where, PRED_AND, conjunct, ORIGIN_OPTIMIZER);
        continue;
      }
      make_merge_join(cx, conjunct, p, s);
      break;
    }
  }
  SetJoinNegated(0);
  return 0;
}

} // extern "C"
