// Updatable-view rows: an INSERT, UPDATE, DELETE or key probe of an
// updatable view becomes the same operation on its one base table. The
// view row is mapped onto the base key and record through the column map
// (with the hidden columns' constants and the chained entries), missing
// base columns take their defaults, WITH CHECK OPTION is the view's
// condition evaluated on the new base row, and the base table's own row
// writer does the write under its integrity checks. The reverse direction
// builds the view row from the view statement's current column values.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "query_text.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "view_internal.h"

namespace velmora::views {

using qcat::owned;
using qcat::release;
using qcat::text;
using qcat::view;

namespace {

// Set while a CASCADED check option of the outermost view is enforced, so
// that the conditions of the views beneath apply too.
bool g_cascade = false;

constexpr int kReadIsolated = 2;
constexpr int kStatusFailed = 1;

bool empty(STR s) {
  return s.length <= 0;
}
// Ownership passes from one to the other: the target's old buffer is released and the source is
// blanked, so that one buffer never has two owners. The two must be different objects.
void move_into(STR &to, STR &from) {
  release(to);
  to = from;
  from = STR{0, nullptr};
}
// Both sides own a buffer afterwards. The target is released before the copy is made, so from must
// not point into the target's buffer.
void copy_into(STR &to, STR from) {
  release(to);
  to = owned(from);
}

// The base row of table i: its current key and record.
struct BaseRow {
  // These point into the tableref itself, so moving, swapping or releasing through them changes
  // the table's current row directly.
  STR *key;
  STR *record;
};
BaseRow base_row(tableref *t) {
  return {&t->key_buf, &t->record_buf};
}
// The borrowed view of the current row follows the owned one.
void sync(tableref *t) {
  // This has to follow each change of key_buf or record_buf; otherwise row_key and row_record
  // would still point at a released buffer.
  t->row_key = t->key_buf;
  t->row_record = t->record_buf;
}

// A base row the view's statement scanned is borrowed from the scan's
// buffers: the change through the view starts from a copy of it, not from
// the row an earlier change left owned (nor from none).
void take_scanned_row(tableref *t) {
  // Equal pointers mean the current row is already the owned one. Copying it then would read a
  // buffer that copy_into has just released.
  if (t->row_key.data == nullptr || t->row_key.data == t->key_buf.data) return;
  copy_into(t->key_buf, t->row_key);
  copy_into(t->record_buf, t->row_record);
  sync(t);
}

// Empty parts are kept, so positions hold: with a comma as the mark, "a,,b" gives three parts. An
// empty text gives one empty part, not none.
std::vector<std::string> split(const std::string &s, char mark) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(mark, start);
    out.emplace_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}
std::string join(const std::vector<std::string> &parts, char mark) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += mark;
    out += parts[i];
  }
  return out;
}
// Part n (from 1) of a text split at mark; the text padded with marks.
std::string replace_part(const std::string &s, int n, char mark, const std::string &value) {
  // n counts from 1 and must not be less, since n - 1 is used as an index. With a comma as the
  // mark, putting x at part 4 of "a,c" resizes the list to four and gives "a,c,,x".
  std::vector<std::string> parts = s.empty() ? std::vector<std::string>{} : split(s, mark);
  if (static_cast<int>(parts.size()) < n) parts.resize(static_cast<std::size_t>(n));
  parts[static_cast<std::size_t>(n - 1)] = value;
  return join(parts, mark);
}
// A part beyond the last one comes back empty, so a view record with too few fields maps its
// missing fields as empty values.
std::string part_of(const std::string &s, int n, char mark) {
  const std::vector<std::string> parts = split(s, mark);
  return n >= 1 && n <= static_cast<int>(parts.size()) ? parts[static_cast<std::size_t>(n - 1)]
                                                       : std::string();
}

// Each element of a value that is the SQL null becomes empty.
std::string nulls_to_empty(const std::string &v) {
  std::string out, element;
  auto flush = [&] {
    // The null byte counts only when it is the whole element; within a longer element it stays as
    // it is.
    if (element.size() == 1 && static_cast<unsigned char>(element[0]) == SQLNULL_BYTE) element.clear();
    out += element;
    element.clear();
  };
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= SM && u <= AM) {
      flush();
      out += c;
    } else {
      element += c;
    }
  }
  // The last element has no mark after it, so it is still waiting here and must be flushed
  // separately.
  flush();
  return out;
}

bool is_view_table(const tableref *t) {
  return t != nullptr && t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

// Null stands for a missing context, a missing state and a view that is not updatable alike. The
// row operations answer all three through refuse.
viewstate *updatable_state(viewctx *ctx) {
  if (ctx == nullptr || ctx->view == nullptr || ctx->view->not_updatable) return nullptr;
  return ctx->view;
}

std::string view_name(const viewctx *ctx) {
  const tableref *v = ctx->view_table;
  if (v == nullptr) return {};
  return v->file != nullptr ? text(v->file->name) : text(v->name);
}

unsigned char view_separator(const viewctx *ctx) {
  return ctx->view_table != nullptr && ctx->view_table->key_separator != 0 ? ctx->view_table->key_separator
                                                                           : static_cast<unsigned char>(TM);
}

void clear_columns(void *columns) {
  const ViewEngineRoutines &e = view_engine();
  if (e.clear_columns != nullptr && columns != nullptr) e.clear_columns(columns);
}

int refuse(int *status) {
  warning(KQMSG_TYPE41);
  if (status != nullptr) *status = kStatusFailed;
  return -1;
}

} // namespace

} // namespace velmora::views

using namespace velmora::views;

// The result is null unless the file is of the view type, has a statement open on it and that
// statement carries the view flag.
extern "C" KQ_EXPORT viewctx *ViewContextOf(const fdesc *fd) {
  if (fd == nullptr || fd->fd_type != FT_TYPE41 || fd->fd_stmt == nullptr) return nullptr;
  auto *s = static_cast<sqlstmt *>(fd->fd_stmt);
  return (s->flags & SQLSTMT_VIEW) != 0 ? s : nullptr;
}

// Three saved images are kept beside a base table's current row. The save operations move the row
// out and leave the current one empty, the copy leaves it in place, and the swaps exchange the
// two, so the same swap done twice restores both. ViewUpdateRow relies on that to undo its swap.
extern "C" KQ_EXPORT void ViewResetState(viewstate *state, int i, int op) {
  if (state == nullptr || i < 0 || i >= VIEW_BASE_MAX || state->base[i] == nullptr) return;
  tableref *t = state->base[i];
  const BaseRow cur = base_row(t);
  viewimage &first = state->first[i], &second = state->second[i], &third = state->third[i];
  switch (op) {
  case VIEW_RESTORE_FIRST:
    move_into(*cur.key, first.key);
    move_into(*cur.record, first.record);
    break;
  case VIEW_SAVE_FIRST:
    move_into(first.key, *cur.key);
    move_into(first.record, *cur.record);
    break;
  case VIEW_COPY_FIRST:
    copy_into(first.key, *cur.key);
    copy_into(first.record, *cur.record);
    break;
  case VIEW_SWAP_SECOND:
    std::swap(*cur.key, second.key);
    std::swap(*cur.record, second.record);
    break;
  case VIEW_SAVE_SECOND:
    move_into(second.key, *cur.key);
    move_into(second.record, *cur.record);
    break;
  case VIEW_SWAP_THIRD:
    std::swap(*cur.key, third.key);
    std::swap(*cur.record, third.record);
    break;
  case VIEW_SAVE_THIRD:
    move_into(third.key, *cur.key);
    move_into(third.record, *cur.record);
    break;
  default:
    return;
  }
  // The buffers have changed hands by now, so the borrowed view is renewed. An unknown operation
  // returns before this, having changed nothing.
  sync(t);
}

extern "C" KQ_EXPORT void SetViewBaseValue(viewstate *state, viewmapentry *entry, STR value) {
  if (state == nullptr || entry == nullptr || entry->base_table < 0 || entry->base_table >= VIEW_BASE_MAX)
    return;
  tableref *t = state->base[entry->base_table];
  if (t == nullptr) return;
  // The value is copied before anything is released, so it may point into the very row that is
  // replaced below.
  std::string v = text(value);
  // A base that is itself a view receives the nulls unchanged; they are emptied when the value
  // reaches a table with empty_null set.
  if (t->empty_null && !v.empty() && !is_view_table(t)) v = nulls_to_empty(v);
  const BaseRow row = base_row(t);
  const int c = entry->base_column;
  const char sep = static_cast<char>(t->key_separator != 0 ? t->key_separator : TM);
  // The column number picks the target. VIEW_KEY_BASE is the whole key, numbers below it are
  // fields of the record and numbers above it are key parts, so VIEW_KEY_BASE + 2 replaces the
  // second part. Part 1 of a key that is still empty is simply stored as the key.
  if (c == VIEW_KEY_BASE || (c == VIEW_KEY_BASE + 1 && empty(*row.key))) {
    release(*row.key);
    *row.key = owned(v);
  } else if (c < VIEW_KEY_BASE + 1) {
    const std::string rec = replace_part(text(*row.record), c, static_cast<char>(AM), v);
    release(*row.record);
    *row.record = owned(rec);
  } else {
    const std::string key = replace_part(text(*row.key), c - VIEW_KEY_BASE, sep, v);
    release(*row.key);
    *row.key = owned(key);
  }
  sync(t);
  // This mark tells ViewUpdateRow and ViewInsertRow that there is a base row to write. Without it
  // they skip the write and return 0.
  state->row_valid[entry->base_table] = 1;
}

extern "C" KQ_EXPORT void ViewPrepareRow(viewstate *state, STR viewkey, STR viewrec, unsigned char separator,
                                         int reset) {
  if (state == nullptr) return;
  // The mark is set again by SetViewBaseValue as soon as one column is mapped.
  state->row_valid[0] = 0;
  // Without reset the values are laid over the current base row, so base columns the view does not
  // show keep what they had: the old values on an update, the defaults on an insert.
  if (reset && state->base[0] != nullptr) {
    const BaseRow row = base_row(state->base[0]);
    release(*row.key);
    release(*row.record);
    sync(state->base[0]);
  }
  // An empty record means only a key was given. The data entries are then left out, and chained or
  // hidden entries apply only where they target the base key; writing the others would blank or
  // alter fields of the record.
  const bool key_only = empty(viewrec);
  const std::string vkey = text(viewkey), vrec = text(viewrec);
  const int total = key_only ? state->key_count : state->key_count + state->data_count;
  for (int i = 0; i < total; ++i) {
    viewmapentry *e = &state->map[i];
    const int n = e->view_column;
    // Zero marks an entry that was not filled from the column map, so it has no base column to
    // write to.
    if (n == 0) continue;
    std::string value;
    if (n == VIEW_KEY_BASE)
      value = vkey;
    else if (n > VIEW_KEY_BASE)
      value = part_of(vkey, n - VIEW_KEY_BASE, static_cast<char>(separator));
    else
      value = part_of(vrec, n, static_cast<char>(AM));
    // A chained entry is a base column that the view's condition equates with this one, so it gets
    // the same value.
    for (viewmapentry *x = e; x != nullptr; x = x->chain)
      if (!key_only || x->base_column >= VIEW_KEY_BASE) SetViewBaseValue(state, x, view(value));
  }
  // A view without key columns has no entry to carry the key, so the given key becomes the base
  // key unchanged.
  if (state->key_count == 0 && !vkey.empty() && state->base[0] != nullptr) {
    const BaseRow row = base_row(state->base[0]);
    release(*row.key);
    *row.key = owned(vkey);
    sync(state->base[0]);
  }
  // Here chain links the hidden entries into one list, rather than tying columns together. Their
  // constants come from the view's condition, so the new row meets those comparisons although the
  // view does not show the columns.
  for (viewmapentry *h = state->hidden; h != nullptr; h = h->chain)
    if (!key_only || h->base_column >= VIEW_KEY_BASE) SetViewBaseValue(state, h, h->stored);
}

// A name means the check is enforced: a failure raises the warning, and the check option decides
// whether the condition applies. Without a name the condition is just tested, whatever the option
// says. The result is 0 for a row that may pass and -1 for one that fails.
extern "C" KQ_EXPORT int ViewCheckOption(viewctx *ctx, STR name) {
  viewstate *s = ctx != nullptr ? ctx->view : nullptr;
  if (s == nullptr) return 0;
  const bool final = !empty(name);
  // A view beneath is checked only while the outermost view's cascade is on, so the outermost view
  // has to be checked first. ViewProbeRow does this by checking before it goes down a level.
  if (!s->outermost && final && !g_cascade) return 0;
  if (s->outermost && final) {
    // The flag outlasts this call and is what later calls for the views beneath read, so it is
    // cleared before the early return. Otherwise a cascade from a previous row would still apply.
    g_cascade = false;
    if (!s->check_option) return 0;
    if (!s->local_check) g_cascade = true;
  }
  if (s->check == nullptr) return 0;
  const ViewEngineRoutines &e = view_engine();
  queryblock *view = ctx->compiled;
  if (view != nullptr) clear_columns(view->columns);
  if (s->base[0] != nullptr) clear_columns(s->base[0]->columns);
  // Only a result of exactly 1 passes. A condition that cannot be evaluated, for want of the
  // routine, therefore counts as failed.
  int passed = 0;
  if (e.eval_condition != nullptr) {
    // The condition runs with the view's own statement as the current one. The previous statement
    // is put back on the normal path and when an exception passes through.
    s->saved_stmt = Curstmt;
    Curstmt = view;
    try {
      passed = e.eval_condition(view, s->check);
    } catch (...) {
      Curstmt = s->saved_stmt;
      throw;
    }
    Curstmt = s->saved_stmt;
  }
  if (passed == 1) return 0;
  if (final) warning(KQMSG_VIEW_CHECK_FAILED, text(name).c_str());
  return -1;
}

extern "C" KQ_EXPORT int BuildViewRow(viewctx *ctx, int force) {
  viewstate *s = ctx != nullptr ? ctx->view : nullptr;
  if (s == nullptr) return 0;
  release(ctx->view_key);
  release(ctx->row);
  // Building is put off for an inner view or a querying outer statement unless forced. row_state 0
  // records that, and SetViewRowKey builds the row when it finds that value.
  if (!force && (!s->outermost || s->outer_query)) {
    ctx->flags |= VIEWCTX_ROW_BUILT;
    s->row_state = 0;
    return 0;
  }
  s->row_state = 1;
  const tableref *vref = ctx->view_table;
  // In these cases the key alone is needed, so the data entries are not evaluated and the record
  // comes out empty. ReadCompiledView sets the used marks by the same test.
  const bool keys_only =
      ((s->outer_kind == STMT_SORT || s->outer_kind == STMT_SSELECT) && s->symmetric) ||
      (s->outer_kind == STMT_DELETE && vref != nullptr && vref->pointer_unnest.length == 0);
  const int total = keys_only ? s->key_count : s->key_count + s->data_count;
  const ViewEngineRoutines &e = view_engine();
  std::vector<std::string> keys, data;
  for (int i = 0; i < total; ++i) {
    viewmapentry &m = s->map[i];
    std::string value;
    // An entry that is not used still adds an empty value below, so the columns after it keep
    // their positions in the key or record.
    if (m.used && m.output != nullptr && e.eval_column != nullptr) {
      STR v = e.eval_column(ctx->compiled, m.output->column, m.output->expression);
      value = text(v);
      release(v);
      const std::string conv = text(m.output->conversion);
      const int letter = m.output->expression != nullptr ? m.output->expression->sqltype : 0;
      // Output conversion is applied for a query on the outermost view, not for a row that is to
      // be written back. Columns of type 'D' or 'T' keep their unconverted value.
      if (s->outermost && s->outer_query && !conv.empty() && letter != 'D' && letter != 'T') {
        int32_t st = 0;
        m.work = oconv(view(value), view(conv), &st);
        value = text(m.work);
        release(m.work);
      }
    }
    (i < s->key_count ? keys : data).push_back(value);
  }
  ctx->view_key = owned(join(keys, static_cast<char>(TM)));
  ctx->row = owned(join(data, static_cast<char>(AM)));
  ctx->flags |= VIEWCTX_ROW_BUILT;
  return 0;
}

extern "C" KQ_EXPORT void SetViewRowKey(tableref *t) {
  viewctx *ctx = t != nullptr ? ViewContextOf(t->fd) : nullptr;
  // Anything but 0 means the row was not put off, or has been built already. The forced build
  // below sets 1, so a second call for the same row does nothing.
  if (ctx == nullptr || ctx->view == nullptr || ctx->view->row_state != 0) return;
  release(t->key_buf);
  release(t->record_buf);
  BuildViewRow(ctx, 1);
  t->key_buf = ctx->view_key;
  t->record_buf = ctx->row;
  // The table now owns both buffers. Without this the next BuildViewRow would release them while
  // the table still uses them.
  ctx->view_key = ctx->row = STR{0, nullptr};
  sync(t);
}

// Prepares an empty view row for an insert by filling the base row with the column defaults. A
// view over a view recurses down to the table, and each level rebuilds its view row as the base
// row of the level above. With rebuild set, the caller takes over the buffers it passes pointers
// for.
extern "C" KQ_EXPORT int ViewMapRow(viewctx *ctx, STR *key, STR *record, int rebuild) {
  viewstate *s = ctx != nullptr ? ctx->view : nullptr;
  if (s == nullptr || s->base[0] == nullptr) return -1;
  tableref *base = s->base[0];
  // The current base row is moved aside and comes back when ViewInsertRow ends with
  // VIEW_RESTORE_FIRST.
  ViewResetState(s, 0, VIEW_SAVE_FIRST);
  if (!is_view_table(base)) {
    const sqlfinfo *info = base->fd != nullptr ? base->fd->fd_sqlinfo : nullptr;
    const SICA *rec = info != nullptr ? info->si_sica : nullptr;
    if (rec != nullptr) {
      STR phrase = DBget_sica_colphrase(rec);
      const std::string p = text(phrase);
      release(phrase);
      const std::string names = velmora::qcat::field(p, 2);
      if (names.empty()) {
        warning(KQMSG_NO_INSERT_COLUMNS, text(base->name).c_str());
        return KQMSG_NO_INSERT_COLUMNS;
      }
      const ViewEngineRoutines &e = view_engine();
      std::vector<std::string> keyparts, fields;
      for (const std::string &n : split_words(names)) {
        sicacol *c = DBget_sica_column(rec, 0, 0, n.c_str());
        // A name that does not resolve to a column is passed over and leaves no value.
        if (SICA_RC(c) != 1) continue;
        std::string value;
        if ((c->flags & SICA_COL_MULTI) == 0 && e.column_default != nullptr) {
          STR d = e.column_default(c, base);
          value = text(d);
          release(d);
        }
        // Field position 0 marks a key column, placed by its key part; the others are placed by
        // field position. The list grows as needed, so a first column at field 3 leaves fields 1
        // and 2 empty.
        auto &list = c->fieldpos == 0 ? keyparts : fields;
        const std::size_t at = c->fieldpos == 0 ? c->keypart : c->fieldpos;
        if (at >= 1) {
          if (list.size() < at) list.resize(at);
          list[at - 1] = value;
        }
        DBfree_sica_column(c);
      }
      const BaseRow row = base_row(base);
      release(*row.key);
      release(*row.record);
      *row.key = owned(join(keyparts, static_cast<char>(TM)));
      *row.record = owned(join(fields, static_cast<char>(AM)));
      sync(base);
    }
  } else {
    viewctx *inner = ViewContextOf(base->fd);
    if (updatable_state(inner) == nullptr) return refuse(nullptr);
    inner->view->row_state = 0;
    const BaseRow row = base_row(base);
    release(*row.key);
    release(*row.record);
    // The inner view writes its rebuilt row straight into this base's buffers, so the borrowed
    // view is renewed even when the call fails.
    const int r = ViewMapRow(inner, row.key, row.record, 1);
    sync(base);
    if (r != 0) return r;
  }
  if (rebuild) {
    BuildViewRow(ctx, 1);
    if (key != nullptr) {
      *key = ctx->view_key;
      ctx->view_key = STR{0, nullptr};
    }
    if (record != nullptr) {
      *record = ctx->row;
      ctx->row = STR{0, nullptr};
    }
  }
  return 0;
}

extern "C" KQ_EXPORT int ViewUpdateRow(fdesc *fd, queryblock *block, STR newkey, STR newrec, int flags,
                                       int *status) {
  viewctx *ctx = ViewContextOf(fd);
  viewstate *s = updatable_state(ctx);
  if (s == nullptr || s->base[0] == nullptr) return refuse(status);
  tableref *base = s->base[0];
  const ViewEngineRoutines &e = view_engine();
  take_scanned_row(base);
  // Remembers which swap was done, so that each way out can repeat it and put the images back.
  int swapped = 0;
  // The base row that newkey names may no longer be the current one. It is looked for in the
  // second and third images, then read from the table if there is no current row. A current row
  // with another key is refused, since the change would land on the wrong row.
  if (ctx->flags & VIEWCTX_UNNEST_PARENT) {
    const std::string k = text(newkey);
    if (text(s->second[0].key) == k)
      swapped = VIEW_SWAP_SECOND;
    else if (text(s->third[0].key) == k)
      swapped = VIEW_SWAP_THIRD;
    if (swapped != 0) {
      ViewResetState(s, 0, swapped);
    } else if (empty(base->key_buf)) {
      int st = 0;
      STR rec = e.read_row != nullptr ? e.read_row(base, newkey, &st, kReadIsolated) : STR{0, nullptr};
      if (e.read_row == nullptr || st != 0) {
        release(rec);
        warning(KQMSG_LIST_NAME_UNQUOTABLE, k.c_str());
        *status = kStatusFailed;
        return -1;
      }
      release(base->key_buf);
      release(base->record_buf);
      base->key_buf = owned(newkey);
      // The record from the reader is taken over without a copy, while the key is copied.
      base->record_buf = rec;
      sync(base);
    } else if (text(base->key_buf) != k) {
      warning(KQMSG_LIST_NAME_UNQUOTABLE, k.c_str());
      *status = kStatusFailed;
      return -1;
    }
  }
  // The first image now holds the row before the change and the current row is the one to be
  // altered. update_row gets them as old and new.
  ViewResetState(s, 0, VIEW_COPY_FIRST);
  ViewPrepareRow(s, newkey, newrec, view_separator(ctx), 0);
  const std::string name = view_name(ctx);
  if (ViewCheckOption(ctx, view(name)) != 0) {
    // The base row goes back as it was: the failed row is never left current.
    ViewResetState(s, 0, VIEW_RESTORE_FIRST);
    if (swapped != 0) ViewResetState(s, 0, swapped);
    *status = kStatusFailed;
    return -1;
  }
  int result = 0;
  if (s->row_valid[0]) {
    if (e.update_row == nullptr) {
      warning(KQMSG_NOT_SUPPORTED, "UPDATE");
      result = -1;
      *status = kStatusFailed;
    } else {
      result = e.update_row(base->fd, block, base, s->first[0].key, s->first[0].record, base->key_buf,
                            base->record_buf, flags, status);
    }
    // The old row becomes current again whether or not the write succeeded, and this must come
    // before the swap is undone, because the swap works on the current row.
    ViewResetState(s, 0, VIEW_RESTORE_FIRST);
    if (swapped != 0) ViewResetState(s, 0, swapped);
    clear_columns(base->columns);
    return result;
  }
  ViewResetState(s, 0, VIEW_RESTORE_FIRST);
  if (swapped != 0) ViewResetState(s, 0, swapped);
  return 0;
}

// This neither maps nor checks anything. It writes the base row left current by earlier calls such
// as ViewProbeRow, and depends on the row_valid mark they set.
extern "C" KQ_EXPORT int ViewInsertRow(fdesc *fd, queryblock *block, STR oldkey, STR oldrec, int flags,
                                       int *status) {
  viewctx *ctx = ViewContextOf(fd);
  viewstate *s = updatable_state(ctx);
  if (s == nullptr || s->base[0] == nullptr) return refuse(status);
  tableref *base = s->base[0];
  const ViewEngineRoutines &e = view_engine();
  int result = 0;
  if (s->row_valid[0]) {
    if (e.insert_row == nullptr) {
      warning(KQMSG_NOT_SUPPORTED, "INSERT");
      *status = kStatusFailed;
      result = -1;
    } else {
      result =
          e.insert_row(base->fd, block, base, oldkey, oldrec, base->key_buf, base->record_buf, flags, status);
    }
    clear_columns(base->columns);
  }
  // Drops the inserted row and brings back the one ViewMapRow moved aside, also after a failed
  // insert.
  ViewResetState(s, 0, VIEW_RESTORE_FIRST);
  return result;
}

extern "C" KQ_EXPORT int ViewDeleteRow(fdesc *fd, queryblock *block, int use_image, int flags, int *status) {
  viewctx *ctx = ViewContextOf(fd);
  viewstate *s = updatable_state(ctx);
  if (s == nullptr || s->base[0] == nullptr) return refuse(status);
  tableref *base = s->base[0];
  const ViewEngineRoutines &e = view_engine();
  if (e.delete_row == nullptr) {
    warning(KQMSG_NOT_SUPPORTED, "DELETE");
    *status = kStatusFailed;
    return -1;
  }
  // With use_image the saved first image is the old row and the current row is passed as the new
  // one. Otherwise the current row is the old one and the new one is empty.
  if (use_image)
    return e.delete_row(base->fd, block, base, s->first[0].key, s->first[0].record, base->key_buf,
                        base->record_buf, flags, status);
  take_scanned_row(base);
  return e.delete_row(base->fd, block, base, base->key_buf, base->record_buf, STR{0, nullptr},
                      STR{0, nullptr}, flags, status);
}

extern "C" KQ_EXPORT int ViewProbeRow(tableref *t, STR key, STR record) {
  viewctx *ctx = t != nullptr ? ViewContextOf(t->fd) : nullptr;
  viewstate *s = updatable_state(ctx);
  if (s == nullptr || s->base[0] == nullptr) return refuse(nullptr);
  // The defaults are filled in once, from the top: ViewMapRow goes down through the views beneath
  // by itself. Repeating it at a lower level would wipe the values just mapped onto that row.
  if (s->outermost) {
    const int r = ViewMapRow(ctx, nullptr, nullptr, 0);
    if (r != 0) return r;
  }
  ViewPrepareRow(s, key, record, t->key_separator != 0 ? t->key_separator : static_cast<unsigned char>(TM),
                 0);
  // A probed row whose data columns are all empty is still a whole row:
  // it carries every constant of the view's condition, not only those on
  // key columns.
  if (empty(record))
    for (viewmapentry *h = s->hidden; h != nullptr; h = h->chain)
      if (h->base_column < VIEW_KEY_BASE) SetViewBaseValue(s, h, h->stored);
  const std::string name = view_name(ctx);
  // The failure is returned as the message number, not as -1.
  if (ViewCheckOption(ctx, view(name)) != 0) return KQMSG_VIEW_CHECK_FAILED;
  tableref *base = s->base[0];
  // A view beneath is probed with the row just mapped onto it, so that its
  // own column map and constants carry the row on to the table below.
  if (is_view_table(base)) return ViewProbeRow(base, base->key_buf, base->record_buf);
  const ViewEngineRoutines &e = view_engine();
  if (e.probe_row == nullptr) {
    warning(KQMSG_NOT_SUPPORTED, "PROBE");
    return -1;
  }
  return e.probe_row(ctx->compiled, base, base->key_buf);
}

extern "C" KQ_EXPORT int ViewScanRow(viewctx *ctx, STR *key, STR *record) {
  viewstate *s = ctx != nullptr ? ctx->view : nullptr;
  if (s == nullptr) return -1;
  // The base row of the previous fetch is kept as the second image, where ViewUpdateRow can still
  // find it by its key after the scan has moved on.
  if (ctx->flags & VIEWCTX_UNNEST_PARENT) ViewResetState(s, 0, VIEW_SAVE_SECOND);
  const ViewEngineRoutines &e = view_engine();
  const int r = e.fetch != nullptr ? e.fetch(ctx) : -1;
  *key = s->key_count > 0 ? ctx->view_key : STR{0, nullptr};
  // A view without key columns reports an empty key, so the one that was built is released here
  // rather than handed out.
  if (s->key_count == 0) release(ctx->view_key);
  *record = ctx->row;
  // The caller owns the key and record from here on. They are handed over even when the fetch
  // reports a failure.
  ctx->view_key = ctx->row = STR{0, nullptr};
  return r;
}
