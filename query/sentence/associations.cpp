// The association table of a statement: the associations its output
// columns, UPDATE assignments and WHERE comparisons name, each with the
// column references that use it.
#include <cstring>
#include <string>

#include "velmora/compile_context.h"
#include "velmora/kqstr.h"
#include "velmora/query_parser.h"

namespace {

// Two empty strings match without their data pointers being read.
bool same(STR a, STR b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0);
}

bool same(STR a, const std::string &b) {
  return static_cast<size_t>(a.length) == b.size() &&
         (a.length == 0 || std::memcmp(a.data, b.data(), b.size()) == 0);
}

std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

STR copy(STR s) {
  STR out{s.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(s.length)))};
  if (s.length > 0) std::memcpy(out.data, s.data, static_cast<size_t>(s.length));
  return out;
}

// Walks the links themselves, so tail ends on the null link to fill, whether that is the slot's
// head or the last member's next. Members keep the order of registration, and a reference already
// present is not added twice.
void add_member(assocslot &slot, colref *ref) {
  assocmember **tail = &slot.members;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if ((*tail)->ref == ref) return;
  auto *m = static_cast<assocmember *>(KQmalloc(sizeof(assocmember)));
  std::memset(m, 0, sizeof(assocmember));
  m->ref = ref;
  *tail = m;
}

// Whether name is the UPDATE assignment's own column: the table's name,
// "_" and the assigned column's name.
bool names_assignment(velmora::query::CompileContext &cx, STR name, const assignment *assign) {
  if (assign == nullptr || assign->column == nullptr) return false;
  const tableref *t = cx.stmt->tables;
  // For table ORDERS and assigned column QTY this gives "ORDERS_QTY"; without a table it gives
  // "_QTY".
  const std::string own = (t != nullptr ? text(t->name) : std::string()) + "_" + text(assign->column->name);
  return same(name, own);
}

} // namespace

extern "C" {

KQ_EXPORT void RegisterAssociation(colref *chain, int limit, assignment *assign) {
  auto &cx = velmora::query::compile_context();
  queryblock *top = cx.stmt;
  // The limit counts references visited, including those skipped below, not those registered.
  for (colref *r = chain; r != nullptr && limit-- > 0; r = r->next) {
    if (r->assoc.length == 0 || !r->multivalued) continue;
    if (same(r->assoc, r->name) || names_assignment(cx, r->assoc, assign)) continue;
    int slot = -1;
    for (int i = 0; i < top->assoc_count && slot < 0; ++i)
      if (same(top->assocs[i].name, r->assoc)) slot = i;
    if (slot < 0) {
      // A full table takes no new name, but the loop goes on because later references may use
      // names that already have a slot.
      if (top->assoc_count >= QB_ASSOC_MAX) continue;
      slot = top->assoc_count;
      assocslot &s = top->assocs[slot];
      // The slot gets its own copy of the name's bytes, while column comes from the first
      // reference to name the association.
      s.name = copy(r->assoc);
      s.column = r->column;
      s.exploded = 0;
      s.members = nullptr;
      // Set before the count grows, so it is the index of the newest slot: 0 after the first.
      top->assoc_last = top->assoc_count;
      ++top->assoc_count;
    }
    add_member(top->assocs[slot], r);
  }
}

// Recurses into left branches and loops along right ones; a NOT node's operand is taken from its
// right.
KQ_EXPORT void RegisterPredicateAssociations(prednode *tree) {
  for (prednode *n = tree; n != nullptr; n = n->right) {
    if (n->op == PRED_LEAF) {
      if (n->compare != PRED_COMPARE_MULTI) return;
      for (exprnode *operand : {n->operand1, n->operand2}) {
        if (operand != nullptr && operand->kind == EXPR_COLUMN) {
          // A limit of 1 keeps the walk off the references chained after this operand's. The first
          // column operand wins, so operand2 counts only when operand1 is no column.
          RegisterAssociation(operand->ref, 1, nullptr);
          return;
        }
      }
      return;
    }
    if (n->op != PRED_NOT) RegisterPredicateAssociations(n->left);
  }
}

} // extern "C"
