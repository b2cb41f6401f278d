// The base table's secondary indexes lent to a symmetric view: each column
// of the view reference that shows a plain column of the stored table
// beneath (through the views between) takes that column's index, and the
// comparisons of the outer statement's condition take the index of the
// column they compare. The optimizer then answers a condition on the view
// from the base table's index: the ids it gives are the view's own, since a
// symmetric view here keeps its table's key as its key, and each id is read
// through the view (its condition tested, its row built).
#include "velmora/fdesc.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"

namespace velmora::views {
namespace {

// Views nested deeper than this lend no index.
constexpr int kNestingLimit = 32;

bool is_view(const tableref *t) {
  return t != nullptr && t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

// A view column's number in the column map: its field position, 30000 +
// its key part, 30000 for the whole key; 0 for a value it computes.
int view_column_number(const coldesc *c) {
  if (c->kind != COL_FIELD || c->correl.length > 0) return 0;
  if (c->loc == 0) return c->keypart > 0 ? VIEW_KEY_BASE + c->keypart : VIEW_KEY_BASE;
  return c->loc > 0 && c->loc < VIEW_KEY_BASE ? c->loc : 0;
}

// Whether the view's key is its table's key as it is stored: one key
// column showing the whole key (or a one-part key's only part), or every
// part in the table's order joined by the text mark. Only then are the
// table's record ids the view's ids.
bool keyed_as_base(const viewstate *s, const tableref *view_ref) {
  if (s->key_count < 1 || s->map == nullptr) return false;
  const tableref *base = s->base[0];
  if (base == nullptr) return false;
  if (s->key_count == 1) {
    const int b = s->map[0].base_column;
    return s->map[0].base_table == 0 &&
           (b == VIEW_KEY_BASE || (b == VIEW_KEY_BASE + 1 && base->key_parts <= 1));
  }
  const auto text_mark = static_cast<unsigned char>(TM);
  if ((base->key_separator != 0 && base->key_separator != text_mark) ||
      (view_ref->key_separator != 0 && view_ref->key_separator != text_mark) || base->key_parts != s->key_count)
    return false;
  for (int i = 0; i < s->key_count; ++i)
    if (s->map[i].base_table != 0 || s->map[i].base_column != VIEW_KEY_BASE + i + 1) return false;
  return true;
}

// The column of the view's table that an output column shows as it is: a
// field column, not an aggregate or an expression.
const coldesc *shown_column(const outcol *o) {
  if (o == nullptr) return nullptr;
  const exprnode *e = o->expression;
  if (e != nullptr && (e->set_function != 0 || e->node_class == EXPR_CLASS_OPERATOR)) return nullptr;
  const coldesc *c = o->column != nullptr ? o->column : (e != nullptr ? e->column : nullptr);
  return c != nullptr && c->kind == COL_FIELD ? c : nullptr;
}

// The stored table's column that a column of a view reference shows,
// followed down through nested views; null when some view on the way is
// not symmetric, is keyed otherwise than its table, or computes the value.
// *entry is the map entry of the first view.
const coldesc *stored_column(const viewstate *s, const tableref *view_ref, const coldesc *c, int depth,
                             viewmapentry **entry) {
  if (depth > kNestingLimit || s == nullptr || !s->symmetric || !keyed_as_base(s, view_ref)) return nullptr;
  if (view_ref->unnest.length > 0 || view_ref->pointer_unnest.length > 0) return nullptr;
  const int number = view_column_number(c);
  const int i = number != 0 ? FindViewColumn(s, number) : -1;
  if (i < 0) return nullptr;
  viewmapentry *e = &s->map[i];
  const coldesc *b = shown_column(e->output);
  if (b == nullptr || b->tref == nullptr || b->tref != s->base[0]) return nullptr;
  if (entry != nullptr) *entry = e;
  const tableref *base = b->tref;
  if (is_view(base)) {
    const viewctx *inner = ViewContextOf(base->fd);
    if (inner == nullptr || inner->view_table != base) return nullptr;
    return stored_column(inner->view, base, b, depth + 1, nullptr);
  }
  // A partitioned file's index is one part's: its ids are not the table's.
  if (base->fd == nullptr || base->fd->fd_type == FT_PARTITIONED) return nullptr;
  return b;
}

bool column_of(const exprnode *e, const tableref *t) {
  return e != nullptr && e->node_class != EXPR_CLASS_OPERATOR && e->kind == LEAF_COLUMN && e->column != nullptr &&
         e->column->tref == t;
}

void inherit(prednode *p, const tableref *view_ref) {
  if (p == nullptr) return;
  if (p->op != PRED_LEAF || p->compare == CMP_RANGE) {
    inherit(p->left, view_ref);
    inherit(p->right, view_ref);
    return;
  }
  // The operands that are the view's columns take their columns' index,
  // and the comparison the index of the column it compares.
  const exprnode *from = nullptr;
  for (exprnode *e : {p->operand2, p->operand1})
    if (column_of(e, view_ref)) {
      e->index_info[0] = e->column->index;
      e->index_info[1] = e->column->indexes;
      if (e->index_info[0] != nullptr || from == nullptr) from = e;
    }
  if (from != nullptr) {
    p->index_info[0] = from->index_info[0];
    p->index_info[1] = from->index_info[1];
  } else if (p->column != nullptr && p->column->tref == view_ref) {
    p->index_info[0] = p->column->index;
    p->index_info[1] = p->column->indexes;
  }
}

} // namespace
} // namespace velmora::views

using namespace velmora::views;

extern "C" KQ_EXPORT int MapViewColumnIndexes(viewstate *state, tableref *view_ref) {
  if (state == nullptr || view_ref == nullptr) return 0;
  int given = 0;
  for (auto *c = static_cast<coldesc *>(view_ref->columns); c != nullptr; c = c->next) {
    if (c->tref != view_ref) continue;
    // A view file has no indexes of its own: what a column holds was lent
    // by an earlier reading of the view, and is taken again.
    c->index = nullptr;
    viewmapentry *entry = nullptr;
    const coldesc *stored = stored_column(state, view_ref, c, 0, &entry);
    if (stored == nullptr || stored->index == nullptr) continue;
    // The serving index only: the further candidates are the stored
    // table's own list, which its column keeps.
    c->index = stored->index;
    entry->used = 1;
    ++given;
  }
  return given;
}

extern "C" KQ_EXPORT void InheritPredicateIndexes(prednode *tree, const tableref *view_ref) {
  if (view_ref != nullptr) inherit(tree, view_ref);
}
