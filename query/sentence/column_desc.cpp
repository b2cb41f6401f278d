// Column descriptors: one per distinct column, constant, parameter marker or
// expression result a compiled statement holds. Found or added as names are
// resolved, evaluated once per row (then cached), padded or exploded along
// their association, cleared before the next row and freed with the
// statement.
#include <algorithm>
#include <string>
#include <vector>

#include "column_text.h"
#include "exec/field_spans.h"
#include "velmora/basic.h"
#include "velmora/compile_context.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"

using namespace velmora::query::cols;

namespace {

unsigned char g_sqlnull_byte = SQLNULL_BYTE;

coldesc *&list_head(void *&columns) {
  return reinterpret_cast<coldesc *&>(columns);
}

bool pads(const tableref *t) {
  return t != nullptr && t->pad_assoc != 0;
}

std::string sql_null() {
  return std::string(1, static_cast<char>(SQLNULL_BYTE));
}

// A descriptor's value replaced by a new text.
void set_value(coldesc *c, const std::string &v) {
  release(c->value);
  c->value = owned(v);
}

// The padding rule: applied only when the reference pads association values.
std::string padded(const coldesc *c, const std::string &v) {
  const tableref *t = c->tref;
  if (!v.empty()) {
    STR p = PadAssocValue(view(v), const_cast<tableref *>(t));
    std::string out = text(p);
    release(p);
    return out;
  }
  if (t->assoc_state == TR_ASSOC_WHOLE || (t->assoc_state == 0 && !empty(c->assoc))) return v;
  if (empty(c->assoc)) return sql_null();
  STR p = PadAssocValue(view(v), const_cast<tableref *>(t));
  std::string out = text(p);
  release(p);
  return out;
}

// The value from the reference's current key and record.
std::string row_value(queryblock *block, coldesc *c, int position) {
  tableref *t = c->tref;
  if (c->loc == 0 && c->keypart == 0) {
    const std::string key = text(t->row_key);
    return key.empty() && pads(t) ? sql_null() : key;
  }
  if (c->keypart != 0) {
    const std::string key = text(t->row_key);
    const unsigned char sep = t->key_separator != 0 ? t->key_separator : static_cast<unsigned char>(TM);
    const std::vector<std::string> parts = split(key, sep);
    const std::string part =
        c->keypart <= static_cast<int>(parts.size()) ? parts[static_cast<std::size_t>(c->keypart - 1)] : "";
    return part.empty() && pads(t) ? sql_null() : part;
  }
  if (c->loc < 0) {
    int owned_result = 0;
    Byexpcalc = block != nullptr ? block->byexp : 0;
    STR r{0, nullptr};
    try {
      r = EvalItype(c->icode, t->row_key, t->row_record, position, &owned_result);
    } catch (...) {
      Byexpcalc = 0;
      throw;
    }
    Byexpcalc = 0;
    std::string v = text(r);
    if (owned_result) release(r);
    return pads(t) ? padded(c, v) : v;
  }
  if (c->loc == LOC_OUTPUT_ROWS) return std::to_string(block != nullptr ? block->output_rows : 0);
  if (c->loc == LOC_RECORD_LENGTH) return std::to_string(t->row_record.length > 0 ? t->row_record.length : 0);
  // The field straight from the record's bytes: the record is not copied
  // for each of its columns.
  const std::string_view record(reinterpret_cast<const char *>(t->row_record.data),
                                t->row_record.data != nullptr && t->row_record.length > 0
                                    ? static_cast<size_t>(t->row_record.length)
                                    : 0);
  std::string v = velmora::query::field_of(record, c->loc);
  return pads(t) ? padded(c, v) : v;
}

// Field n of a record, viewed in place.
std::string_view field_view(STR rec, int n) {
  const std::string_view r(reinterpret_cast<const char *>(rec.data),
                           rec.data != nullptr && rec.length > 0 ? static_cast<size_t>(rec.length) : 0);
  constexpr char kMark = static_cast<char>(0xFE);
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    const size_t fm = r.find(kMark, start);
    if (fm == std::string_view::npos) return {};
    start = fm + 1;
  }
  const size_t end = r.find(kMark, start);
  return r.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Whether an expression node gives its value without making it: a column
// or literal leaf, neither a set function nor a row's pseudo-column.
bool borrowing_leaf(const exprnode *node) {
  return node->node_class == EXPR_CLASS_LEAF && node->set_function == 0 && node->kind != LEAF_RUNTIME;
}

// A borrowed value made the descriptor's own, into the buffer it keeps
// between rows when that holds it.
void copy_into_kept(coldesc *c, STR v) {
  const size_t n = v.data != nullptr && v.length > 0 ? static_cast<size_t>(v.length) : 0;
  c->keepbuf = 1;
  if (n > 0 && c->value.data != nullptr && c->value.length > 0 && velmora::block_capacity(c->value.data) >= n) {
    std::memmove(c->value.data, v.data, n);
    c->value.length = static_cast<int32_t>(n);
    return;
  }
  STR copy = owned(v);
  release(c->value);
  c->value = copy;
}

// Computes the value of a descriptor that has none for this row.
void compute(velmora::query::CompileContext &cx, queryblock *block, coldesc *c, exprnode *node,
             int position) {
  tableref *t = c->tref;
  if (t != nullptr && t->outer != 0 && t->row_state == TR_NO_ROW) {
    set_value(c, sql_null());
    return;
  }
  if (node != nullptr) {
    if (node->kind == EXPR_COLUMN && node->ref != nullptr && node->ref->column == c) {
      STR r = EvalExpr(block, c, node, position, 0, 1);
      if (r.data != c->value.data) set_value(c, text(r));
    } else if (borrowing_leaf(node)) {
      // Another descriptor's value or a literal: its bytes copied into the
      // buffer this descriptor kept from its last row.
      copy_into_kept(c, EvalExpr(block, c, node, position, 0, 1));
    } else {
      STR r = EvalExpr(block, c, node, position, 0, 0);
      release(c->value);
      c->value = r;
    }
    return;
  }
  if (t == nullptr) {
    // A held value that its builder keeps; bytes kept from an earlier
    // row's copy are no value of this row.
    if (c->keepbuf) {
      release(c->value);
      c->keepbuf = 0;
    }
    return;
  }
  if (cx.sql_mode) Querydict = TableDict(t);
  if (velmora::query::plain_field(c)) {
    // The field copied straight from the record, with no text between,
    // into the buffer the descriptor kept from its last row when it holds
    // it (without a size query when the last value was as long).
    const std::string_view f = field_view(t->row_record, c->loc);
    if (!f.empty() && c->value.length > 0 &&
        (f.size() <= static_cast<size_t>(c->value.length) || velmora::block_capacity(c->value.data) >= f.size())) {
      std::memcpy(c->value.data, f.data(), f.size());
      c->value.length = static_cast<int32_t>(f.size());
      return;
    }
    release(c->value);
    c->value = owned(f);
    return;
  }
  std::string v = row_value(block, c, position);
  if (!empty(c->correl)) {
    STR r = ApplyCorrelative(t->row_key, t->row_record, view(v), c->correl);
    v = text(r);
    release(r);
    if (v.empty() && pads(t)) v = sql_null();
  }
  set_value(c, v);
}

// The next association row's value: values are removed one by one from
// where the previous row stopped until the count reaches the current row.
STR exploded(coldesc *c) {
  if (!c->mvready) {
    const int32_t row = c->tref->assoc_row;
    const int32_t len = c->value.length > 0 ? c->value.length : 0;
    std::string last;
    while (c->mvcount < row) {
      if (c->rmptr > len) {
        last.clear();
      } else {
        const unsigned char *p = c->value.data + c->rmptr;
        const unsigned char *end = c->value.data + len;
        const unsigned char *vm = std::find(p, end, static_cast<unsigned char>(VM));
        last.assign(reinterpret_cast<const char *>(p), vm - p);
        c->rmptr = static_cast<int32_t>(vm - c->value.data) + 1;
      }
      ++c->mvcount;
    }
    release(c->mvvalue);
    c->mvvalue = owned(last);
    c->mvready = 1;
  }
  return c->mvvalue;
}

// The values of the association rows the block selected.
STR filtered(queryblock *block, coldesc *c) {
  if (!c->filtready) {
    const assocslot &slot = block->assocs[c->assocslot - 1];
    const std::vector<std::string> values = split(text(c->value), VM);
    const std::string flags = text(slot.row_flags);
    std::vector<std::string> kept;
    for (int32_t i = 1; i <= slot.row_count; ++i) {
      if (static_cast<std::size_t>(i) > flags.size() || flags[static_cast<std::size_t>(i - 1)] != '1') continue;
      kept.push_back(static_cast<std::size_t>(i) <= values.size() ? values[static_cast<std::size_t>(i - 1)] : "");
    }
    release(c->filtered);
    c->filtered = owned(join(kept, VM));
    c->filtready = 1;
  }
  return c->filtered;
}

// The owned strings of an item descriptor that a found column does not take.
void drop_item_strings(itemdesc *item) {
  release(item->correl);
  release(item->assoc);
  release(item->constval);
  if (item->loc == LOC_COMPUTED) {
    if (item->icode != nullptr) unloadprog(item->icode);
    item->icode = nullptr;
    release(item->itext);
  }
}

} // namespace

extern "C" {

KQ_EXPORT int Evaljust = 0;
KQ_EXPORT fdesc *Querydict = nullptr;
KQ_EXPORT STR Sqlnulstr = {1, &g_sqlnull_byte};

KQ_EXPORT coldesc *FindOrAddColumn(queryblock *block, tableref *table, itemdesc *item, int *created) {
  const bool held = item->kind == COL_CONSTANT || item->kind == COL_EXPRESSION || item->kind == COL_PARAM;
  coldesc *&head = held ? list_head(block->columns) : list_head(table->columns);
  coldesc **tail = &head;
  if (item->kind != COL_EXPRESSION && item->kind != COL_PARAM) {
    for (coldesc *c = head; c != nullptr; c = c->next) {
      if (SameColumn(c, item)) {
        drop_item_strings(item);
        if (created != nullptr) *created = 0;
        return c;
      }
    }
  }
  while (*tail != nullptr)
    tail = &(*tail)->next;
  coldesc *c = NewColumn(table, item);
  *tail = c;
  if (created != nullptr) *created = 1;
  return c;
}

KQ_EXPORT int SameColumn(const coldesc *c, const itemdesc *item) {
  switch (item->kind) {
  case COL_CONSTANT:
    return c->just == item->just && c->typeclass != 'D' && c->typeclass != 'T' && same(c->value, item->constval);
  case COL_DEFAULTED:
    if (c->loc != item->loc) return 0;
    if (c->loc != LOC_COMPUTED && empty(c->correl)) return 1;
    return c->keypart == static_cast<int16_t>(item->keypart);
  case COL_FIELD: {
    const int32_t mv = item->mv == 'M' ? 'M' : 'S';
    if (c->loc != item->loc || c->just != item->just || (!c->explode && c->mv != mv)) return 0;
    if (c->loc == LOC_COMPUTED) {
      if (CompareDictItems(c->itext, item->itext) != 0) return 0;
    } else if (!same(c->correl, item->correl)) {
      return 0;
    }
    return same(c->assoc, item->assoc);
  }
  default:
    return 0;
  }
}

KQ_EXPORT coldesc *NewColumn(tableref *table, itemdesc *item) {
  auto &cx = velmora::query::compile_context();
  auto *c = static_cast<coldesc *>(KQcalloc(1, sizeof(coldesc)));
  c->tref = table;
  c->kind = item->kind;
  c->loc = item->loc;
  c->keypart = static_cast<int16_t>(item->keypart);
  c->just = item->just;
  c->mv = item->mv == 'M' ? 'M' : 'S';
  c->typeclass = item->typeclass;
  c->correl = take(item->correl);
  c->assoc = take(item->assoc);
  switch (item->kind) {
  case COL_CONSTANT:
    c->value = take(item->constval);
    c->cached = 1;
    return c;
  case COL_EXPRESSION:
  case COL_PARAM:
    return c;
  case COL_DEFAULTED:
    c->dflt = take(item->dflt);
    c->conv = owned(item->conv);
    break;
  default:
    break;
  }
  if (table == nullptr) return c;
  if (cx.sql_mode && !empty(table->assoc_table) && same(c->assoc, table->assoc_table)) {
    c->explode = 1;
    c->mv = 'S';
  }
  if (c->loc == LOC_COMPUTED) {
    c->itext = take(item->itext);
    c->icode = item->icode;
    item->icode = nullptr;
  }
  int more = 0;
  c->index = FindColumnIndex(c, table->fd, &more);
  if (more) c->indexes = ColumnIndexList(c, table->fd);
  return c;
}

KQ_EXPORT STR EvalColumn(queryblock *block, coldesc *c, exprnode *node, int position, int borrow) {
  auto &cx = velmora::query::compile_context();
  Evaljust = c->just == 'L' || c->just == 'U' ? 1 : 0;
  if (!c->cached) {
    compute(cx, block, c, node, position);
    c->cached = 1;
  }
  STR out = c->value;
  tableref *t = c->tref;
  if (c->explode && t != nullptr && t->assoc_state != TR_ASSOC_WHOLE) {
    out = exploded(c);
  } else if (!c->explode && cx.sql_mode && c->assocslot > 0 && c->assocslot <= QB_ASSOC_MAX &&
             block != nullptr && block->assoc_filter == 1) {
    out = filtered(block, c);
  }
  return borrow ? out : owned(out);
}

KQ_EXPORT void ClearColumnValue(coldesc *c) {
  // A plain field, or a descriptor copying another's value, keeps its
  // buffer for the next row's value; it holds no value until then.
  if (!velmora::query::plain_field(c) && !c->keepbuf) release(c->value);
  c->cached = 0;
  if (c->explode) {
    release(c->mvvalue);
    c->mvready = 0;
    c->mvcount = 0;
    c->rmptr = 0;
  }
  if (c->assocslot != 0) {
    release(c->filtered);
    c->filtready = 0;
  }
}

KQ_EXPORT void ClearColumnValues(coldesc *list) {
  for (coldesc *c = list; c != nullptr; c = c->next)
    if (c->cached && c->kind != COL_CONSTANT) ClearColumnValue(c);
}

KQ_EXPORT void ClearExplodedValues(coldesc *list) {
  for (coldesc *c = list; c != nullptr; c = c->next) {
    if (c->explode) {
      release(c->mvvalue);
      c->mvready = 0;
    }
    if (c->assocslot != 0) {
      release(c->filtered);
      c->filtready = 0;
    }
  }
}

KQ_EXPORT void FreeColumnList(coldesc *list) {
  while (list != nullptr) {
    coldesc *next = list->next;
    for (STR *s : {&list->correl, &list->assoc, &list->value, &list->mvvalue, &list->filtered, &list->conv,
                   &list->dflt, &list->itext})
      release(*s);
    if (list->icode != nullptr) unloadprog(list->icode);
    FreeChain(list->indexes);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT void FreeChain(void *list) {
  while (list != nullptr) {
    void *next = *static_cast<void **>(list);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT STR PadAssocValue(STR value, tableref *table) {
  std::vector<std::string> values = split(text(value), VM);
  for (std::string &v : values)
    if (v.empty()) v = sql_null();
  if (table != nullptr && table->assoc_state != TR_ASSOC_WHOLE)
    while (static_cast<int32_t>(values.size()) < table->assoc_depth)
      values.push_back(sql_null());
  return owned(join(values, VM));
}

KQ_EXPORT int32_t AssocDepth(queryblock *block, assoccol *columns) {
  struct Counted {
    coldesc *col;
    int32_t count;
  };
  std::vector<Counted> counted;
  int32_t depth = 0;
  for (assoccol *n = columns; n != nullptr; n = n->next) {
    const STR v = EvalColumn(block, n->col, nullptr, 0, 1);
    int32_t count = 0;
    if (!empty(v)) count = 1 + static_cast<int32_t>(std::count(v.data, v.data + v.length, VM));
    counted.push_back({n->col, count});
    depth = std::max(depth, count);
  }
  for (const Counted &c : counted)
    if (pads(c.col->tref) && c.count < depth) ClearColumnValue(c.col);
  return depth;
}

} // extern "C"
