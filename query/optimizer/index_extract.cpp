// Which WHERE conjuncts an index answers: a comparison of one of the
// table's columns with a value known before the scan, on an index that
// holds every value the comparison could select. Those conjuncts are taken
// out of the block's predicate, grouped by index, and readied for the scan:
// each leaf reads the index key through a key column put in place of its
// own column, and its comparison value is evaluated into the leaf's work
// slot.
#include <cstring>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "index_paths.h"
#include "index_scan.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/kqstr.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

namespace velmora::query::index_paths {
namespace {

constexpr int kFlagEmptyValues = 2;

// When a leaf's value becomes known (ExtractIndexPredicates' report).
enum class Known { Now = 0, OuterRow = 1, Parameters = 2 };

bool is_logic(const prednode *p) {
  return p->op == PRED_AND || p->op == PRED_OR;
}

bool is_range(const prednode *p) {
  return p->op == PRED_LEAF && p->compare == CMP_RANGE;
}

// The comparisons an index scan can decide key by key.
bool indexable_operator(int compare) {
  return (compare >= CMP_GT && compare <= CMP_NOT_SAID) || compare == CMP_NULL || compare == CMP_NOT_NULL ||
         compare == CMP_BETWEEN;
}

// The operator that holds with the operands exchanged; 0 when none.
int16_t converse(int compare) {
  switch (compare) {
  case CMP_GT: return CMP_LT;
  case CMP_LT: return CMP_GT;
  case CMP_GE: return CMP_LE;
  case CMP_LE: return CMP_GE;
  case CMP_EQ: return CMP_EQ;
  case CMP_NE: return CMP_NE;
  default: return 0;
  }
}

bool value_operand(const exprnode *e) {
  if (e == nullptr) return false;
  if (e->node_type == EXPR_TYPE_PARAM || e->kind == LEAF_PARAM) return true;
  if (e->node_class != EXPR_CLASS_LEAF) return false;
  if (e->kind == LEAF_LITERAL || e->kind == LEAF_NUMBER) return true;
  return e->kind == LEAF_COLUMN && e->outer != 0;
}

bool column_of_table(const exprnode *e, const tableref *table) {
  return e != nullptr && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN && e->outer == 0 &&
         e->column != nullptr && e->column->tref == table;
}

bool view_file(const tableref *table) {
  return table->fd != nullptr && table->fd->fd_type == FT_TYPE41;
}

// The index a view's column was lent and the comparison took from it.
idxdesc *lent_index(const prednode *leaf, const coldesc *col) {
  void *ix = leaf->index_info[0];
  return ix != nullptr && ix == col->index ? static_cast<idxdesc *>(ix) : nullptr;
}

// The column a leaf compares.
coldesc *leaf_column(CompileContext &cx, const prednode *leaf) {
  if (!cx.sql_mode) return leaf->column;
  return leaf->operand1 != nullptr ? leaf->operand1->column : nullptr;
}

Known known_of(CompileContext &cx, const prednode *leaf) {
  if (!cx.sql_mode) return Known::Now;
  const exprnode *v = leaf->operand2;
  if (v == nullptr) return Known::Now;
  if (v->node_type == EXPR_TYPE_PARAM || v->kind == LEAF_PARAM) return Known::Parameters;
  if (v->kind == LEAF_COLUMN && v->outer != 0) return Known::OuterRow;
  return Known::Now;
}

// Whether the empty value satisfies the leaf (an index without empty
// values cannot answer such a leaf). An SQL leaf is tested with its
// literal (the operands exchanged when the column is on the right); one
// whose value is known only later is taken to match.
bool empty_matches(CompileContext &cx, prednode *leaf, const coldesc *col, bool exchanged) {
  const int just = col != nullptr && col->just == 'R' ? 1 : 0;
  int unknown = 0;
  static unsigned char none = 0;
  const STR empty{0, &none};
  if (leaf->compare == CMP_NULL) return true;
  if (leaf->compare == CMP_NOT_NULL) return false;
  STR value = leaf->value, high = leaf->value2;
  if (cx.sql_mode) {
    const exprnode *v = exchanged ? leaf->operand1 : leaf->operand2;
    if (v == nullptr || !(v->kind == LEAF_LITERAL || v->kind == LEAF_NUMBER) || v->node_type == EXPR_TYPE_PARAM)
      return true;
    value = v->value;
    high = leaf->operand3 != nullptr ? leaf->operand3->value : STR{0, nullptr};
  }
  const int16_t own = leaf->compare;
  if (exchanged) leaf->compare = converse(own);
  const bool met = CompareCriterion(comp, empty, value, high, leaf, &unknown, just, 0) != 0;
  leaf->compare = own;
  return met;
}

void walk_leaves(prednode *tree, void (*visit)(prednode *, void *), void *arg) {
  if (tree == nullptr || tree == &PredFalse) return;
  if (is_logic(tree) || is_range(tree)) {
    walk_leaves(tree->left, visit, arg);
    walk_leaves(tree->right, visit, arg);
    return;
  }
  visit(tree, arg);
}

// Whether an operand of a connective adds nothing to it.
bool absent(const prednode *node, const prednode *operand) {
  return operand == nullptr || (node->op == PRED_OR && operand == &PredFalse);
}

// Frees an AND node whose operands went elsewhere.
void free_shell(prednode *node) {
  node->left = node->right = nullptr;
  FreePredTree(node);
}

struct Extraction {
  tableref *table;
  coldesc *take;
  bool check_only;
  std::vector<prednode *> found;
  Known known = Known::Now;
};

bool on_column(CompileContext &cx, prednode *tree, const coldesc *col) {
  if (tree == nullptr) return false;
  if (is_logic(tree) || is_range(tree))
    return on_column(cx, tree->left, col) && on_column(cx, tree->right, col);
  return leaf_column(cx, tree) == col;
}

void note_known(prednode *leaf, void *arg) {
  auto &cx = compile_context();
  auto *x = static_cast<Extraction *>(arg);
  const Known k = known_of(cx, leaf);
  if (static_cast<int>(k) > static_cast<int>(x->known)) x->known = k;
}

// Takes the usable conjuncts of the AND tree in *slot; an AND node left
// with one operand gives way to it.
void take_conjuncts(CompileContext &cx, prednode **slot, Extraction &x) {
  prednode *node = *slot;
  if (node == nullptr || node == &PredFalse) return;
  if (node->op == PRED_AND) {
    take_conjuncts(cx, &node->left, x);
    if (x.check_only && !x.found.empty()) return;
    take_conjuncts(cx, &node->right, x);
    if (node->left == nullptr || node->right == nullptr) {
      *slot = node->left != nullptr ? node->left : node->right;
      free_shell(node);
    }
    return;
  }
  if (x.take != nullptr && !on_column(cx, node, x.take)) return;
  prednode *out = nullptr;
  idxdesc *ix = nullptr;
  if (IndexableTree(slot, x.table, &out, &ix, x.check_only ? 1 : 0) != 0) return;
  walk_leaves(node, note_known, &x);
  x.found.push_back(node);
  if (!x.check_only) *slot = nullptr;
}

idxdesc *index_of(const prednode *p) {
  return static_cast<idxdesc *>(p->index_info[0]);
}

// The key column a leaf reads during an index scan: the table's current
// key, which the scan sets to each index key.
coldesc *key_column(const coldesc *own) {
  auto *c = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
  c->kind = COL_FIELD;
  c->loc = 0;
  c->tref = own->tref;
  c->just = own->just;
  c->mv = 'S';
  return c;
}

coldesc **column_slot(CompileContext &cx, prednode *leaf) {
  if (!cx.sql_mode) return &leaf->column;
  return leaf->operand1 != nullptr ? &leaf->operand1->column : nullptr;
}

void prepare_leaf(prednode *leaf, void *) {
  auto &cx = compile_context();
  if (index_of(leaf) == nullptr || leaf->set_aside != nullptr) return;
  coldesc **slot = column_slot(cx, leaf);
  if (slot == nullptr || *slot == nullptr) return;
  leaf->set_aside = *slot;
  *slot = key_column(leaf->set_aside);
}

void restore_leaf(prednode *leaf, void *) {
  auto &cx = compile_context();
  if (leaf->set_aside == nullptr) return;
  coldesc **slot = column_slot(cx, leaf);
  if (slot != nullptr && *slot != nullptr) {
    ClearColumnValue(*slot);
    KQfree(*slot);
    *slot = leaf->set_aside;
  }
  leaf->set_aside = nullptr;
}

struct Resolve {
  queryblock *block;
};

// An SQL leaf's value for the scan: its right operand evaluated now.
void resolve_leaf(prednode *leaf, void *arg) {
  auto &cx = compile_context();
  if (!cx.sql_mode || index_of(leaf) == nullptr) return;
  auto *r = static_cast<Resolve *>(arg);
  exprnode *v = leaf->operand2;
  if (v == nullptr) return;
  STR value = v->column != nullptr ? EvalColumn(r->block, v->column, v, 0, 1) : v->value;
  set_key_value(leaf, std::string_view(reinterpret_cast<const char *>(value.data),
                                       static_cast<std::size_t>(value.length > 0 ? value.length : 0)));
}

} // namespace

void set_key_value(prednode *leaf, std::string_view value) {
  KQfree(leaf->work);
  auto *w = static_cast<unsigned char *>(KQmalloc(sizeof(int32_t) + value.size() + 1));
  const auto n = static_cast<int32_t>(value.size());
  std::memcpy(w, &n, sizeof n);
  if (!value.empty()) std::memcpy(w + sizeof n, value.data(), value.size());
  w[sizeof n + value.size()] = 0;
  leaf->work = w;
}

std::string_view key_value(const prednode *leaf) {
  auto &cx = compile_context();
  if (cx.sql_mode && leaf->work != nullptr) {
    const auto *w = static_cast<const unsigned char *>(leaf->work);
    int32_t n = 0;
    std::memcpy(&n, w, sizeof n);
    return {reinterpret_cast<const char *>(w + sizeof n), static_cast<std::size_t>(n)};
  }
  if (leaf->value.data == nullptr || leaf->value.length <= 0) return {};
  return {reinterpret_cast<const char *>(leaf->value.data), static_cast<std::size_t>(leaf->value.length)};
}

} // namespace velmora::query::index_paths

using namespace velmora;
using namespace velmora::query::index_paths;

extern "C" {

KQ_EXPORT int IndexPredicateUsable(prednode *leaf, tableref *table, int *empty_out, idxdesc **found,
                                   int check_only) {
  auto &cx = velmora::query::compile_context();
  int dummy_empty = 0;
  idxdesc *dummy_found = nullptr;
  if (empty_out == nullptr) empty_out = &dummy_empty;
  if (found == nullptr) found = &dummy_found;
  *empty_out = 0;
  *found = nullptr;
  if (leaf == nullptr || leaf == &PredFalse || table == nullptr || table->fd == nullptr) return -1;
  if (is_range(leaf)) {
    idxdesc *a = nullptr, *b = nullptr;
    if (IndexPredicateUsable(leaf->left, table, empty_out, &a, check_only) != 0 ||
        IndexPredicateUsable(leaf->right, table, empty_out, &b, check_only) != 0 || a != b)
      return -1;
    if (!check_only) leaf->index_info[0] = a;
    *found = a;
    return 0;
  }
  if (leaf->op != PRED_LEAF || !indexable_operator(leaf->compare) || leaf->every || leaf->same_assoc) return -1;
  coldesc *col = leaf_column(cx, leaf);
  bool exchange = false;
  if (cx.sql_mode) {
    // The table's column must be the left operand; on the right, beside a
    // value, the operands are exchanged.
    if (!column_of_table(leaf->operand1, table)) {
      if (converse(leaf->compare) == 0 || !column_of_table(leaf->operand2, table) ||
          !value_operand(leaf->operand1))
        return -1;
      exchange = true;
      col = leaf->operand2->column;
    } else if (leaf->operand2 != nullptr && !value_operand(leaf->operand2)) {
      return -1;
    }
  } else if (leaf->left != nullptr) {
    return -1; // two fields compared
  }
  if (col == nullptr || col->tref != table) return -1;
  if (col->just == 'R' &&
      (leaf->compare == CMP_MATCH || leaf->compare == CMP_NOT_MATCH || leaf->compare == CMP_SAID))
    return -1;
  int sql_seen = 0;
  // A view has no indexes of its own: a comparison of a column that the
  // index of the stored table beneath serves carries that index.
  auto *ix = view_file(table) ? lent_index(leaf, col)
                              : static_cast<idxdesc *>(FindColumnIndex(col, table->fd, &sql_seen));
  if (ix == nullptr) return -1;
  if (ix->ix_flags[kFlagEmptyValues] == 'N' && !(ix->ix_fd.fd_idxflags & IX_SQL) &&
      empty_matches(cx, leaf, col, exchange)) {
    *empty_out = 1;
    return -1;
  }
  if (!check_only) {
    if (exchange) {
      std::swap(leaf->operand1, leaf->operand2);
      leaf->compare = converse(leaf->compare);
    }
    leaf->index_info[0] = ix;
  }
  *found = ix;
  return 0;
}

KQ_EXPORT int IndexableTree(prednode **slot, tableref *table, prednode **out, idxdesc **found, int check_only) {
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = nullptr;
  prednode *node = slot != nullptr ? *slot : nullptr;
  if (node == nullptr || node == &PredFalse) return -1;
  idxdesc *ix = nullptr;
  if (is_logic(node) && (absent(node, node->left) || absent(node, node->right))) {
    // A connective with one operand (an OR's other being FALSE, as the
    // parser begins a list of values) stands for that operand.
    if (absent(node, node->left) && absent(node, node->right)) return -1;
    prednode **only = absent(node, node->left) ? &node->right : &node->left;
    idxdesc *one = nullptr;
    prednode *dummy = nullptr;
    if (IndexableTree(only, table, &dummy, &one, check_only) != 0) return -1;
    if (!check_only) node->index_info[0] = one;
    if (out != nullptr) *out = node;
    if (found != nullptr) *found = one;
    return 0;
  }
  if (is_logic(node)) {
    idxdesc *a = nullptr, *b = nullptr;
    prednode *dummy = nullptr;
    if (IndexableTree(&node->left, table, &dummy, &a, check_only) != 0 ||
        IndexableTree(&node->right, table, &dummy, &b, check_only) != 0)
      return -1;
    // Both sides on one index: scanned once; else their lists combine.
    ix = a == b ? a : nullptr;
    if (!check_only) node->index_info[0] = ix;
  } else {
    int empty = 0;
    if (IndexPredicateUsable(node, table, &empty, &ix, check_only) != 0) return -1;
  }
  if (out != nullptr) *out = node;
  if (found != nullptr) *found = ix;
  return 0;
}

KQ_EXPORT int ExtractIndexPredicates(prednode **where, tableref *table, prednode **out, int check_only,
                                     coldesc *take) {
  auto &cx = velmora::query::compile_context();
  if (out != nullptr) *out = nullptr;
  if (where == nullptr || *where == nullptr || table == nullptr) return -1;
  Extraction x{table, take, check_only != 0, {}, Known::Now};
  take_conjuncts(cx, where, x);
  if (x.found.empty()) return -1;
  if (x.check_only) {
    if (out != nullptr) *out = x.found.front();
    return static_cast<int>(x.known);
  }
  // Conjuncts on one index are joined by AND and scanned together; the
  // groups are chained through next_index.
  std::vector<prednode *> groups;
  for (prednode *&c : x.found)
    c = SimplifyPredicate(c);
  for (prednode *c : x.found) {
    idxdesc *ix = index_of(c);
    prednode **joined = nullptr;
    for (prednode *&g : groups)
      if (ix != nullptr && index_of(g) == ix) joined = &g;
    if (joined == nullptr) {
      groups.push_back(c);
    } else {
      prednode *a = MakeLogicNode(*joined, PRED_AND, c, ORIGIN_OPTIMIZER);
      a->index_info[0] = ix;
      *joined = a;
    }
  }
  for (std::size_t i = 0; i + 1 < groups.size(); ++i)
    groups[i]->next_index = groups[i + 1];
  groups.back()->next_index = nullptr;
  if (out != nullptr) *out = groups.front();
  return static_cast<int>(x.known);
}

KQ_EXPORT void PrepareIndexPredicates(prednode *tree) {
  for (prednode *t = tree; t != nullptr; t = t->next_index)
    walk_leaves(t, prepare_leaf, nullptr);
}

KQ_EXPORT void RestoreIndexColumns(prednode *tree) {
  for (prednode *t = tree; t != nullptr; t = t->next_index)
    walk_leaves(t, restore_leaf, nullptr);
}

KQ_EXPORT void ResolveIndexKeyValues(queryblock *block, prednode *tree) {
  Resolve r{block};
  for (prednode *t = tree; t != nullptr; t = t->next_index)
    walk_leaves(t, resolve_leaf, &r);
}

} // extern "C"
