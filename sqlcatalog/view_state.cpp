// The view state of an open view: read from the view part of the view's
// SICA (option word and column map list) when the statement driver has
// compiled the view's query, with the base columns its condition fixes
// (hidden columns) or ties together (chained entries), the used marks of
// the entries the outer statement needs, and the view statement's output
// columns attached to their entries. FreeViewContext gives it all back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "query_text.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "view_internal.h"

namespace velmora::views {

using qcat::owned;
using qcat::release;
using qcat::text;

namespace {

bool is_query_kind(int kind) {
  return kind == STMT_SORT || kind == STMT_LIST || kind == STMT_SELECT || kind == STMT_SSELECT;
}

bool is_constant(const exprnode *n) {
  return n != nullptr && n->node_class != EXPR_CLASS_OPERATOR &&
         (n->kind == LEAF_LITERAL || n->kind == LEAF_NUMBER);
}
bool is_field(const exprnode *n) {
  return n != nullptr && n->node_class != EXPR_CLASS_OPERATOR && n->kind == LEAF_COLUMN &&
         n->column != nullptr && n->column->kind == COL_FIELD;
}
// A field column's number: its field position, 30000 + its key part, or
// 30000 for the whole key.
int column_number(const exprnode *n) {
  const coldesc *c = n->column;
  if (c->keypart > 0) return VIEW_KEY_BASE + c->keypart;
  return c->loc == 0 ? VIEW_KEY_BASE : c->loc;
}
bool is_key(const exprnode *n) {
  return n->column->keypart > 0 || n->column->loc == 0;
}

viewmapentry *new_entry() {
  auto *e = static_cast<viewmapentry *>(KQmalloc(sizeof(viewmapentry)));
  std::memset(e, 0, sizeof *e);
  return e;
}

// FreeViewMapList: an entry's chain, stored and work values, and the entry
// itself when asked.
void free_map_list(viewmapentry *e, bool free_entry) {
  if (e == nullptr) return;
  for (viewmapentry *c = e->chain; c != nullptr;) {
    viewmapentry *next = c->chain;
    release(c->stored);
    release(c->work);
    KQfree(c);
    c = next;
  }
  e->chain = nullptr;
  release(e->stored);
  release(e->work);
  if (free_entry) KQfree(e);
}

// The map entry that shows a column of the base table (its field position,
// or 30000 + key part, 30000 the whole key), or -1. The condition names base
// columns; a view's own column numbers count its columns as it shows them.
int map_index_of_base(const viewstate *state, int base_column) {
  const int total = state->key_count + state->data_count;
  for (int i = 0; i < total; ++i) {
    const viewmapentry &m = state->map[i];
    if (m.view_column == 0 || m.base_table != 0) continue;
    if (m.base_column == base_column) return i;
    // A one-part key is both the whole key and its first part.
    const bool whole = m.base_column == VIEW_KEY_BASE || m.base_column == VIEW_KEY_BASE + 1;
    if (whole && (base_column == VIEW_KEY_BASE || base_column == VIEW_KEY_BASE + 1) && state->key_count <= 1)
      return i;
  }
  return -1;
}

void walk_condition(viewstate *state, prednode *p, int nots, int pass, void (*mark_key)(void *, exprnode *),
                    void *arg) {
  if (p == nullptr) return;
  if (p->op == PRED_NOT) {
    walk_condition(state, p->left, nots + 1, pass, mark_key, arg);
    walk_condition(state, p->right, nots + 1, pass, mark_key, arg);
    return;
  }
  if (p->op == PRED_AND || p->op == PRED_OR) {
    walk_condition(state, p->left, nots, pass, mark_key, arg);
    walk_condition(state, p->right, nots, pass, mark_key, arg);
    return;
  }
  const bool counted = (p->compare == CMP_EQ && nots % 2 == 0) || (p->compare == CMP_NE && nots % 2 == 1);
  if (!counted) return;
  exprnode *a = p->operand1, *b = p->operand2;
  if (is_field(b) && is_constant(a)) std::swap(a, b);
  if (is_field(a) && is_constant(b)) {
    if (pass) {
      if (is_key(a) && mark_key != nullptr) mark_key(arg, a);
      return;
    }
    if (state != nullptr) AddHiddenColumn(column_number(a), b->value, state);
    return;
  }
  if (pass || state == nullptr || !is_field(a) || !is_field(b)) return;
  // Two columns: the entry of the second gets the first chained to it. A
  // second column without an entry chains nothing: nothing may be written
  // outside the column map.
  const int i = map_index_of_base(state, column_number(b));
  if (i < 0) return;
  viewmapentry &target = state->map[i];
  free_map_list(target.chain, true);
  viewmapentry *c = new_entry();
  c->view_column = static_cast<int16_t>(column_number(a));
  c->base_table = 0;
  c->base_column = static_cast<int16_t>(column_number(a));
  target.chain = c;
}

// The outermost statement of the chain of enclosing views.
queryblock *outermost_of(queryblock *outer) {
  queryblock *s = outer;
  for (int guard = 0; s != nullptr && s->stmt != nullptr && s->stmt->view_table != nullptr && guard < 64;
       ++guard)
    s = s->stmt->view_block;
  return s;
}

// MarkUsedColumns: the data entry of every view column an expression reads.
void mark_used(viewstate *state, exprnode *n, const tableref *view_ref) {
  if (n == nullptr) return;
  if (n->node_class == EXPR_CLASS_OPERATOR) {
    mark_used(state, n->left, view_ref);
    mark_used(state, n->right, view_ref);
    return;
  }
  const coldesc *c = n->column;
  if (c == nullptr || c->tref != view_ref || c->loc < 1) return;
  const int i = FindViewColumn(state, c->loc);
  if (i >= state->key_count) state->map[i].used = 1;
}

bool has_group_by(const queryblock *b) {
  return b->groupby != nullptr;
}

// Map item "a-b-c" into the map; false for a malformed item.
bool place_item(viewstate *s, const std::string &item) {
  int a = 0, b = 0, c = 0;
  char extra = 0;
  if (std::sscanf(item.c_str(), "%d-%d-%d%c", &a, &b, &c, &extra) != 3) return false;
  int index;
  if ((a == VIEW_KEY_BASE + 1 && s->key_count == 1) || a == VIEW_KEY_BASE) {
    index = 0;
    a = VIEW_KEY_BASE;
  } else if (a > VIEW_KEY_BASE) {
    index = a - VIEW_KEY_BASE - 1;
    if (index >= s->key_count) return false;
  } else {
    index = s->key_count + a - 1;
    if (a < 1 || a > s->data_count) fatal(KQMSG_VIEW_MAP_INCONSISTENT);
  }
  if (index < 0) return false;
  viewmapentry &e = s->map[index];
  e.view_column = static_cast<int16_t>(a);
  e.base_table = static_cast<int16_t>(b - 1);
  e.base_column = static_cast<int16_t>(c);
  return true;
}

bool plain_key_column(const outcol *c, int *part, bool *whole) {
  const coldesc *d =
      c->column != nullptr ? c->column : (c->expression != nullptr ? c->expression->column : nullptr);
  if (d == nullptr || d->kind != COL_FIELD) return false;
  if (c->expression != nullptr &&
      (c->expression->set_function != 0 || c->expression->node_class == EXPR_CLASS_OPERATOR))
    return false;
  *part = d->keypart;
  *whole = d->loc == 0 && d->keypart == 0;
  return d->keypart > 0 || d->loc == 0;
}

// Each output column of the view statement on a map entry.
void attach_outputs(viewstate *s, queryblock *view) {
  const int total = s->key_count + s->data_count;
  int next_data = s->key_count;
  for (outcol *c = view->outcols; c != nullptr; c = c->next) {
    int part = 0;
    bool whole = false;
    if (s->symmetric && plain_key_column(c, &part, &whole)) {
      int target = -1;
      if (whole)
        target = 0;
      else
        for (int i = 0; i < s->key_count; ++i)
          if (s->map[i].base_column == VIEW_KEY_BASE + part) target = i;
      if (target >= 0 && s->map[target].output == nullptr) {
        s->map[target].output = c;
        continue;
      }
      if (target < 0 && !whole) continue; // a key part without a key entry stays unattached
    }
    if (next_data >= total) fatal(KQMSG_VIEW_MAP_INCONSISTENT);
    s->map[next_data++].output = c;
  }
}

} // namespace

} // namespace velmora::views

using namespace velmora::views;

extern "C" KQ_EXPORT int FindViewColumn(const viewstate *state, int view_column) {
  if (state == nullptr) return -1;
  if (view_column == VIEW_KEY_BASE) return state->key_count + state->data_count > 0 ? 0 : -1;
  if (view_column == VIEW_KEY_BASE + 1 && state->key_count == 1) return 0;
  const int total = state->key_count + state->data_count;
  for (int i = 0; i < total; ++i)
    if (state->map[i].view_column == view_column) return i;
  return -1;
}

extern "C" KQ_EXPORT void AddHiddenColumn(int base_column, STR constant, viewstate *state) {
  if (state == nullptr || map_index_of_base(state, base_column) >= 0) return;
  viewmapentry *e = new_entry();
  e->view_column = static_cast<int16_t>(base_column);
  e->base_table = 0;
  e->base_column = static_cast<int16_t>(base_column);
  e->stored = owned(constant);
  e->chain = state->hidden;
  state->hidden = e;
}

extern "C" KQ_EXPORT void MarkCheckColumns(viewstate *state, prednode *condition, int pass,
                                           void (*mark_key)(void *arg, exprnode *column), void *arg) {
  walk_condition(state, condition, 0, pass, mark_key, arg);
}

extern "C" KQ_EXPORT int ReadCompiledView(viewctx *ctx) {
  if (ctx == nullptr || (ctx->flags & SQLSTMT_VIEW) == 0) return 0;
  release(ctx->view_key);
  tableref *vref = ctx->view_table;
  const fdesc *vfd = vref != nullptr ? vref->fd : nullptr;
  const sqlfinfo *info = vfd == nullptr               ? nullptr
                         : vfd->fd_sqlinfo != nullptr ? vfd->fd_sqlinfo
                                                      : vfd->fd_sqlview;
  const SICA *sica = info != nullptr ? info->si_sica : nullptr;
  if (sica == nullptr) return 0;
  FreeViewContext(ctx);
  auto *s = static_cast<viewstate *>(KQmalloc(sizeof(viewstate)));
  std::memset(s, 0, sizeof *s);
  ctx->view = s;
  s->data_count = static_cast<int16_t>(sica_data_count(sica));
  s->key_count = static_cast<int16_t>(sica_key_count(sica));
  const ViewPart part = sica_view_part(sica);
  s->symmetric = (part.options & VIEWOPT_SYMMETRIC) != 0;
  s->local_check = (part.options & VIEWOPT_LOCAL) != 0;
  s->check_option = (part.options & VIEWOPT_CHECK) != 0;
  s->not_updatable = (part.options & VIEWOPT_UPDATABLE) == 0;
  const int total = s->key_count + s->data_count;
  s->map = static_cast<viewmapentry *>(
      KQmalloc(sizeof(viewmapentry) * static_cast<std::size_t>(total > 0 ? total : 1)));
  std::memset(s->map, 0, sizeof(viewmapentry) * static_cast<std::size_t>(total > 0 ? total : 1));
  queryblock *view = ctx->compiled;
  s->base[0] = view != nullptr ? view->tables : nullptr;
  s->outermost = ctx->view_block == nullptr || ctx->view_block->stmt == nullptr ||
                 ctx->view_block->stmt->view_table == nullptr;
  queryblock *outermost = outermost_of(ctx->view_block);
  const int kind = outermost != nullptr && outermost->header != nullptr ? outermost->header->kind : 0;
  s->outer_kind = static_cast<uint16_t>(kind);
  s->outer_query = is_query_kind(kind) || (kind == STMT_INSERT_SELECT && outermost->tables != nullptr &&
                                           vref != nullptr && outermost->tables->file == vref->file);
  s->row_state = 2;
  if (vref != nullptr && vref->pointer_unnest.length > 0 && (kind == STMT_UPDATE || kind == STMT_DELETE))
    ctx->flags |= VIEWCTX_UNNEST_PARENT;
  if (!s->not_updatable)
    for (const std::string &item : split_words(part.map))
      place_item(s, item);
  // The used marks of the entries the outer statement needs.
  const bool narrow = !s->symmetric && ctx->view_block != nullptr &&
                      (kind == STMT_SORT || kind == STMT_SSELECT || has_group_by(ctx->view_block));
  if (narrow) {
    for (outcol *c = ctx->view_block->outcols; c != nullptr; c = c->next) {
      if (c->expression != nullptr)
        mark_used(s, c->expression, vref);
      else if (c->column != nullptr && c->column->tref == vref && c->column->loc >= 1) {
        const int i = FindViewColumn(s, c->column->loc);
        if (i >= s->key_count) s->map[i].used = 1;
      }
    }
  } else {
    const bool keys_only = ((kind == STMT_SORT || kind == STMT_SSELECT) && s->symmetric) ||
                           (kind == STMT_DELETE && vref != nullptr && vref->pointer_unnest.length == 0);
    for (int i = 0; i < total; ++i)
      if (i < s->key_count || (!keys_only && s->map[i].base_column != 0)) s->map[i].used = 1;
  }
  // The check condition is a copy: the view statement's own optimization
  // takes comparisons out of its WHERE tree (into an index's list) and
  // frees or rebuilds its nodes, while a row read through the view by its
  // key must still meet the whole condition.
  if (!s->not_updatable && view != nullptr && view->where != nullptr && view_engine().copy_condition != nullptr) {
    s->check = view_engine().copy_condition(view->where);
    MarkCheckColumns(s, s->check, 0, nullptr, nullptr);
  }
  if (view != nullptr) attach_outputs(s, view);
  // A condition of the outer statement on a symmetric view may be answered
  // by the indexes of the table beneath.
  queryblock *outer = ctx->view_block;
  if (s->symmetric && outer != nullptr && outer->where != nullptr && vref != nullptr &&
      MapViewColumnIndexes(s, vref) > 0)
    InheritPredicateIndexes(outer->where, vref);
  return 0;
}

extern "C" KQ_EXPORT void FreeViewContext(viewctx *ctx) {
  if (ctx == nullptr || ctx->view == nullptr) return;
  viewstate *s = ctx->view;
  if (s->check != nullptr && view_engine().free_condition != nullptr) view_engine().free_condition(s->check);
  s->check = nullptr;
  for (viewmapentry *h = s->hidden; h != nullptr;) {
    viewmapentry *next = h->chain;
    release(h->stored);
    release(h->work);
    KQfree(h);
    h = next;
  }
  const int total = s->key_count + s->data_count;
  for (int i = 0; i < total; ++i)
    free_map_list(&s->map[i], false);
  KQfree(s->map);
  for (int i = 0; i < VIEW_BASE_MAX; ++i)
    for (viewimage *img : {&s->first[i], &s->second[i], &s->third[i]}) {
      release(img->key);
      release(img->record);
    }
  KQfree(s);
  ctx->view = nullptr;
}
