// Row fetch: the next row of one row source from its access path (a file
// scan, a select list, explicit ids, a key list here; typed ids, the
// primary's row, trigger rows, a join key's values and the sides of a
// sort/merge join in row_paths.cpp), the combination of rows of nested
// sources that passes their criteria, the null row of an outer join, and
// the line reader of a materialised work list.
//
// A row source's current key and record hang on its table reference: a
// scanned row borrows the scan's buffer (valid until the next call on the
// scan), a row read by key is owned by the reference (key_buf, record_buf).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "query_internal.h"
#include "row_criteria.h"
#include "row_internal.h"
#include "sql_row_test.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/ppseg.h"
#include "velmora/protolog.h"
#include "velmora/query_columns.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"

namespace velmora::query {

int trace_optimscan = 0;

bool lock_aborted() {
  return (pp_word(PPS_MODE_WORD) & PPS_MODE_LOCK_ABORT) != 0;
}

void set_lock_aborted(bool on) {
  const uint32_t w = pp_word(PPS_MODE_WORD);
  pp_set(PPS_MODE_WORD, on ? (w | PPS_MODE_LOCK_ABORT) : (w & ~PPS_MODE_LOCK_ABORT));
}

void trace_line(const char *format, int value) {
  if (!trace_optimscan) return;
  char *slot = TRACEentry();
  if (slot != nullptr) std::snprintf(slot, TRACE_SLOT_SIZE, format, value);
}

void free_row(tableref *t) {
  if (t->record_buf.data != nullptr) KQfree(t->record_buf.data); // a scanned row owns none
  t->record_buf = STR{0, nullptr};
  t->row_record = STR{0, nullptr};
  t->needs[0] = 0;
}

void own_key(tableref *t, STR key) {
  // The new key may lie in the old key's buffer, which is used again while
  // it is large enough; one holding a key at least as long needs no size
  // query.
  if (key.length > 0 && t->key_buf.data != nullptr &&
      (key.length <= t->key_buf.length || block_capacity(t->key_buf.data) >= static_cast<size_t>(key.length))) {
    std::memmove(t->key_buf.data, key.data, static_cast<size_t>(key.length));
    t->key_buf.length = key.length;
    t->row_key = t->key_buf;
    return;
  }
  unsigned char *copy = nullptr;
  if (key.length > 0) {
    copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(key.length)));
    std::memcpy(copy, key.data, static_cast<size_t>(key.length));
  }
  KQfree(t->key_buf.data);
  t->key_buf = STR{copy != nullptr ? key.length : 0, copy};
  t->row_key = t->key_buf;
}

void own_record(tableref *t, STR record) {
  const int32_t n = record.length > 0 ? record.length : 0;
  // The record's buffer is used again while it is large enough (the new
  // record may lie in it); one holding a longer record needs no size query.
  if (t->record_buf.data != nullptr &&
      (n < t->record_buf.length || block_capacity(t->record_buf.data) >= static_cast<size_t>(n) + 1)) {
    if (n > 0) std::memmove(t->record_buf.data, record.data, static_cast<size_t>(n));
    t->record_buf.length = n;
    t->row_record = t->record_buf;
    t->needs[0] = 1;
    return;
  }
  free_row(t);
  STR r{n, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1))};
  if (n > 0) std::memcpy(r.data, record.data, static_cast<size_t>(n));
  t->record_buf = r;
  t->row_record = r;
  t->needs[0] = 1;
}

int read_row(tableref *t) {
  free_row(t);
  // An empty key names no record: a condition fixing the key to an empty
  // value finds no row rather than having the read refuse the id.
  if (t->row_key.length <= 0) return 1;
  int status = 0;
  t->record_buf = DMLReadRow(t, t->row_key, &status, 2);
  t->row_record = t->record_buf;
  if ((status & 0xF) == 3) return -1;
  if (status & 1) {
    free_row(t);
    return 1;
  }
  t->needs[0] = 1;
  return 0;
}

int end_of_path(tableref *t) {
  return MakeNullRow(t) == 0 ? 0 : -1;
}

namespace {

DBscanhandle *scan_of(tableref *t) {
  if (t->scan == nullptr) {
    t->scan = static_cast<DBscanhandle *>(KQmalloc(sizeof(DBscanhandle)));
    *t->scan = DBscanhandle{};
  }
  return t->scan;
}

// Whether a file's scan keeps its place outside the group-scan words (sh_fd
// stays null), so that only the path's first step starts it: a directory
// file's, and the scan of a view's rows, which its statement keeps.
inline bool directory_file(const fdesc *fd) {
  return fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
}
inline bool scan_keeps_place(const fdesc *fd) {
  return directory_file(fd) || fd->fd_type == FT_TYPE41;
}

// Path F: the file's next record (inline in the general loop and in the
// tested scan). kGroupScan: the caller knows the file's scan keeps its
// place in the group-scan words.
template <bool kGroupScan = false> [[gnu::always_inline]] inline int scan_step(rowsource *src, bool first) {
  tableref *t = src->table;
  DBscanhandle *h = scan_of(t);
  STR id{0, nullptr}, rec{0, nullptr};
  int op = 0;
  const bool directory = !kGroupScan && directory_file(t->fd);
  const bool own_place = !kGroupScan && scan_keeps_place(t->fd);
  // The transaction's own new records come first, without the group
  // scan's words: while they are handed out the scan goes on, not again.
  const bool tx_records = t->fd->fd_scanpos != nullptr;
  if (first || (h->sh_fd == nullptr && !own_place && !tx_records)) op = 1;
  else if (src->state == RS_RETRY) op = DBGS_CONTINUE;
  free_row(t);
  // The process has one directory scan: each table's place is kept apart,
  // so that a join of two directory files scans each from its own place.
  intptr_t other[7];
  if (directory) {
    DBscandir_getstate(other);
    if (t->dir_scan_saved) DBscandir_setstate(t->dir_scan);
    t->dir_scan_saved = 0;
  }
  const int r = DBscan(t->fd, op, &id, &rec, 0, 0, nullptr, h);
  if (directory) {
    if (r == 0) {
      DBscandir_getstate(t->dir_scan);
      t->dir_scan_saved = 1;
    }
    DBscandir_setstate(other); // an ended scan's place goes with it
  }
  if (r == 0) {
    t->row_key = id;
    t->row_record = rec;
    t->needs[0] = 1;
    return 0;
  }
  if (r == DBGS_BUSY || r == KQMSG_ENGINE_FAILURE_FIRST) {
    t->fd->fd_replflags |= FDR_LOCKABORTED;
    set_lock_aborted(true);
    trace_line("    GetNextRow set lockabort", 0);
    return -1;
  }
  if (r == DBGS_GROUPEND) return -8;
  // The last id lay in the scan's own memory, which the ended scan freed.
  if (t->row_key.data != t->key_buf.data) t->row_key = STR{0, nullptr};
  return end_of_path(t);
}

// Path S and K over a list: the list's next id.
bool list_step(tableref *t) {
  if (t->list == nullptr) return false;
  int32_t status = 0;
  STR id = readnext(t->list, nullptr, nullptr, nullptr, &status, nullptr, nullptr);
  if (status != 0) {
    KQfree(id.data);
    return false;
  }
  KQfree(t->key_buf.data);
  t->key_buf = id;
  t->row_key = id;
  return true;
}

bool already_listed(const tableref *t, const exprnode *n) {
  for (const exprnode *e = t->keys; e != nullptr && e != n; e = e->next_item)
    if (e->value.length == n->value.length &&
        (n->value.length == 0 || std::memcmp(e->value.data, n->value.data, static_cast<size_t>(n->value.length)) == 0))
      return true;
  return false;
}

// Path E and K over explicit keys: the next id not listed before.
bool key_step(tableref *t) {
  while (t->next_key != nullptr) {
    exprnode *n = t->next_key;
    t->next_key = n->next_item;
    if (already_listed(t, n)) continue;
    own_key(t, n->value);
    return true;
  }
  return false;
}

// A key path's record: the key itself with its marks raised three levels.
void key_record(tableref *t) {
  free_row(t);
  STR r{t->row_key.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(t->row_key.length) + 1))};
  if (r.length > 0) std::memcpy(r.data, t->row_key.data, static_cast<size_t>(r.length));
  for (int i = 0; i < 3; ++i)
    KQraise(r);
  t->record_buf = r;
  t->row_record = r;
  t->needs[0] = 1;
}

// Advances a keyed path to its next existing row.
int keyed_step(rowsource *src, int path) {
  tableref *t = src->table;
  for (;;) {
    bool got = false;
    if (path == 'S') got = list_step(t);
    else if (path == 'E') got = key_step(t);
    else if (path == 'K') got = t->list != nullptr ? list_step(t) : key_step(t);
    if (!got) return end_of_path(t);
    if (path == 'K') {
      key_record(t);
      return 0;
    }
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) {
      set_lock_aborted(true);
      return -1;
    }
    // A missing record is skipped.
  }
}

// Positions an access path at its start.
void start_path(rowsource *src, int path) {
  tableref *t = src->table;
  t->null_state = 0;
  if (t->outer) t->matched = 0;
  free_row(t);
  if (path == 'E' || (path == 'K' && t->list == nullptr)) t->next_key = t->keys;
  if ((path == 'S' || path == 'K') && t->list != nullptr) RewindSelect(t->list);
}

// State 8 on a path that reads by key: the current row is read again.
bool retry_read(const rowsource *src, bool first) {
  return src->state == RS_RETRY && !first && src->table->row_key.length > 0;
}

// The current key read again; a row gone since is the path's end (the
// null row of an outer join).
int reread_or_end(tableref *t) {
  const int r = read_row(t);
  if (r == 0) return 0;
  if (r < 0) {
    set_lock_aborted(true);
    return -1;
  }
  return end_of_path(t);
}

// The current key read again; a row gone since is passed over to the
// path's next row.
template <typename Next> int reread_or(tableref *t, Next next) {
  const int r = read_row(t);
  if (r == 0) return 0;
  if (r < 0) {
    set_lock_aborted(true);
    return -1;
  }
  return next();
}

[[gnu::always_inline]] inline int next_record(queryblock *block, rowsource *source);

} // namespace
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int MakeNullRow(tableref *table) {
  // The null row stands for a primary row that no row of this side met.
  if (!table->outer || table->null_state != 0 || table->matched == 1) return -1;
  free_row(table);
  table->row_key = Sqlnulstr;
  table->row_record = Sqlnulstr;
  table->null_state = -1;
  return 0;
}

KQ_EXPORT int GetNextRow(queryblock *block, rowsource *source) {
  tableref *t = source->table;
  block->when_state = 2;
  if (t->null_state == -1) {
    t->null_state = 0;
    return -1;
  }
  if (t->assoc_state != 1) return next_record(block, source);
  // An association reference: one row per association row of a record;
  // a record without association rows gives none.
  if (source->state == RS_FETCHING && t->assoc_row < t->assoc_depth) {
    ++t->assoc_row;
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    ClearColumnValues(static_cast<coldesc *>(block->columns));
    return 0;
  }
  for (;;) {
    const int r = next_record(block, source);
    if (r != 0) return r;
    t->assoc_state = TR_ASSOC_WHOLE;
    const int32_t depth = AssocDepth(block, static_cast<assoccol *>(t->assoc_members));
    t->assoc_state = 1;
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    ClearColumnValues(static_cast<coldesc *>(block->columns));
    if (depth > 0) {
      t->assoc_depth = depth;
      t->assoc_row = 1;
      return 0;
    }
  }
}

} // extern "C"

namespace velmora::query {
namespace {

// The next record of an access path other than the file scan.
[[gnu::noinline]] int path_step(queryblock *block, rowsource *source, int path, bool first) {
  tableref *t = source->table;
  int r;
  switch (path) {
  case 'S':
  case 'E':
  case 'K':
    if (path == 'E' && t->gen_keys != nullptr) {
      r = retry_read(source, first) ? reread_or_end(t) : generated_key_step(block, source, first);
    } else if (source->state == RS_RETRY && !first && path == 'K' && t->row_key.length > 0) {
      key_record(t);
      r = 0;
    } else {
      r = keyed_step(source, path);
    }
    break;
  case ACCESS_INQUIRING:
    r = source->state == RS_RETRY && !first ? inquire_retry(block, source) : inquire_step(block, source, first);
    break;
  // A copied row is copied again on a retry.
  case ACCESS_PRIMARY_ROW:
    r = primary_row_step(block, source, first || source->state == RS_RETRY);
    break;
  case ACCESS_TRIGGER_NEW:
  case ACCESS_TRIGGER_OLD:
    r = trigger_row_step(source, path, first || source->state == RS_RETRY);
    break;
  case JOIN_HASHED:
    r = retry_read(source, first) ? reread_or_end(t) : key_values_step(block, source, first);
    break;
  case JOIN_INDEX:
    r = retry_read(source, first) ? reread_or_end(t) : index_join_step(block, source, first);
    break;
  case ACCESS_MERGE_PRIMARY:
    r = retry_read(source, first) ? reread_or(t, [&] { return merge_primary_step(block, source, false); })
                                   : merge_primary_step(block, source, first);
    break;
  case ACCESS_MERGE_SECONDARY:
    r = retry_read(source, first) ? reread_or(t, [&] { return merge_secondary_step(block, source, false); })
                                   : merge_secondary_step(block, source, first);
    break;
  default:
    // A path no planner sets: the source has no rows.
    r = end_of_path(t);
    break;
  }
  return r;
}

// The values a list's columns computed for the last row, cleared as
// ClearColumnValues clears them, with no call for a list that holds none.
[[gnu::always_inline]] inline void clear_row_columns(coldesc *list) {
  for (coldesc *c = list; c != nullptr; c = c->next)
    if (c->cached && c->kind != COL_CONSTANT) ClearColumnValue(c);
}

// The next record of the source's access path. The file scan is stepped
// here; every other path out of line.
[[gnu::always_inline]] inline int next_record(queryblock *block, rowsource *source) {
  tableref *t = source->table;
  const int path = access_path(t);
  const bool first = source->state == RS_NOT_STARTED;
  if (first) {
    // An index predicate whose values come with each execution (markers,
    // an outer row) makes the table's list of ids again.
    // A list that cannot be made again would read no rows at all.
    if (path == ACCESS_SELECT_LIST && t->corr_index_pred != nullptr) {
      ApplyIndexPredicates(block, t, 1);
      if (t->list == nullptr) fatal(KQMSG_LIST_NOT_REBUILT);
    }
    start_path(source, path);
  }
  const int r = path == 'F' ? scan_step(source, first) : path_step(block, source, path, first);
  if (r == 0) {
    source->state = RS_FETCHING;
    // A new row: the values its columns computed for the last one are gone.
    clear_row_columns(static_cast<coldesc *>(t->columns));
    clear_row_columns(static_cast<coldesc *>(block->columns));
  }
  return r;
}

// Whether the source is a lone table scanned in file order whose own
// criteria a row test answers (decided for one fetch).
bool tested_scan(rowsource *source, SqlRowTest *test) {
  const tableref *t = source->table;
  return t->restriction != nullptr && t->assoc_state != 1 && t->null_state != -1 && access_path(t) == 'F' &&
         sql_row_test_for(t, test);
}

// The next row of a tested scan that meets its table's criteria, as the
// general loop finds it: a row the test rejects costs only the scan step
// and the test. A new row's column values are cleared at the first row of
// the call and again only after the general walk, which may cache some:
// a row the test answers leaves none behind. Between the scan's steps the
// lock-abort bit changes only where a step fails.
[[gnu::noinline]] int next_tested_row(queryblock *block, rowsource *source, const SqlRowTest &test) {
  tableref *t = source->table;
  for (bool cleared = false;;) {
    block->when_state = 2;
    const bool first = source->state == RS_NOT_STARTED;
    if (first) start_path(source, 'F');
    const int r = scan_step(source, first);
    if (r == 0) {
      source->state = RS_FETCHING;
      if (!cleared) {
        if (t->columns != nullptr) ClearColumnValues(static_cast<coldesc *>(t->columns));
        if (block->columns != nullptr) ClearColumnValues(static_cast<coldesc *>(block->columns));
        cleared = true;
        if (lock_aborted()) {
          source->state = RS_RETRY;
          return -1;
        }
      }
    } else if (r == -1 || lock_aborted()) {
      source->state = lock_aborted() ? RS_RETRY : RS_NOT_STARTED;
      return -1;
    } else {
      source->state = RS_RETRY;
      return -8;
    }
    const int pass = sql_row_test(test, t);
    if (pass == 0) continue;
    if (pass < 0) {
      int unknown = 0;
      cleared = false;
      if (EvalCriteria(block, t->restriction, 1, 0, 0, &unknown, 0, 1) == 0) continue;
    }
    if (t->matched != -1) t->matched = 1;
    return 0;
  }
}

// Whether the source is the block's lone table, scanned in file order
// outside SQL, and its rows are its own (neither its null row nor
// association rows): the block's criteria may then be tested as each
// record is fetched.
bool planned_scan(queryblock *block, rowsource *source) {
  const tableref *t = source->table;
  return block->where != nullptr && block->tables == t && t->next == nullptr && t->null_state != -1 &&
         t->assoc_state != 1 && access_path(t) == 'F' &&
         row_plan_ready(block, t, source->state == RS_NOT_STARTED);
}

// The next record of a planned scan that passes the block's plan, as the
// row loop would keep it: a record the plan rejects costs only the scan
// step and the plan. The plan reads fields in place and caches no column
// value, so a new row's column values are cleared at the first record of
// the call only. The row returned is marked as passed, so that the
// dispatch does not test it again.
[[gnu::noinline]] int next_planned_row(queryblock *block, rowsource *source) {
  tableref *t = source->table;
  rowplan &plan = block->row_plan;
  PlanFields fields;
  block->when_state = 2;
  const bool group_scan = !scan_keeps_place(t->fd);
  for (bool cleared = false;;) {
    const bool first = source->state == RS_NOT_STARTED;
    if (first) start_path(source, 'F');
    const int r = group_scan ? scan_step<true>(source, first) : scan_step(source, first);
    if (r != 0) {
      if (r == -1) source->state = lock_aborted() ? RS_RETRY : RS_NOT_STARTED;
      else if (r == -8) source->state = RS_RETRY;
      return r;
    }
    source->state = RS_FETCHING;
    if (!cleared) {
      clear_row_columns(static_cast<coldesc *>(t->columns));
      clear_row_columns(static_cast<coldesc *>(block->columns));
      cleared = true;
    }
    if (row_plan_passes(plan, t->row_record, fields)) {
      plan.passed = 1;
      return 0;
    }
  }
}

} // namespace
} // namespace velmora::query

extern "C" {

KQ_EXPORT int NextQualifiedRow(queryblock *block, rowsource *source) {
  auto &cx = velmora::query::compile_context();
  block->row_plan.passed = 0;
  if (source->inner == nullptr) {
    if (!cx.sql_mode) {
      if (planned_scan(block, source)) return next_planned_row(block, source);
      // A table's own records, neither its null row nor association rows,
      // come straight from its access path, as GetNextRow gives them.
      const tableref *t = source->table;
      int r;
      if (t->null_state != -1 && t->assoc_state != 1) {
        block->when_state = 2;
        r = next_record(block, source);
      } else {
        r = GetNextRow(block, source);
      }
      if (r == -1) source->state = lock_aborted() ? RS_RETRY : RS_NOT_STARTED;
      else if (r == -8) source->state = RS_RETRY;
      return r;
    }
    if (SqlRowTest test; tested_scan(source, &test)) return next_tested_row(block, source, test);
    for (;;) {
      const int r = GetNextRow(block, source);
      if (r == -1 || lock_aborted()) {
        source->state = lock_aborted() ? RS_RETRY : RS_NOT_STARTED;
        return -1;
      }
      if (r == -8) {
        source->state = RS_RETRY;
        return -8;
      }
      // The table's own criteria always decide; the matched mark only
      // records a pass for a join that has criteria (-1: none). The null
      // side of an outer join first meets its ON condition: a row that
      // does not is passed over, and the null row (given only when no row
      // met it) meets it by definition.
      tableref *t = source->table;
      int unknown = 0;
      if (t->outer && t->null_state != -1) {
        if (t->on_pred != nullptr && EvalCriteria(block, t->on_pred, 1, 0, 0, &unknown, 0, 1) == 0) continue;
        t->matched = 1;
      }
      if (t->restriction != nullptr) {
        if (EvalCriteria(block, t->restriction, 1, 0, 0, &unknown, 0, 1) == 0) continue;
        if (t->matched != -1) t->matched = 1;
      }
      return 0;
    }
  }
  // A join: this source's row with each row of the inner source.
  if (source->state == RS_NOT_STARTED || source->state == RS_RETRY) {
    rowsource alone = *source;
    alone.inner = nullptr;
    const int r = NextQualifiedRow(block, &alone);
    source->state = alone.state;
    if (r != 0) return r;
    source->inner->state = RS_NOT_STARTED;
  }
  for (;;) {
    const int r = NextQualifiedRow(block, source->inner);
    if (r == 0) return 0;
    if (r == -8) return -8;
    if (lock_aborted()) return -1;
    rowsource alone = *source;
    alone.inner = nullptr;
    const int o = NextQualifiedRow(block, &alone);
    source->state = alone.state;
    if (o != 0) return o;
    source->inner->state = RS_NOT_STARTED;
  }
}

} // extern "C"

namespace velmora::query {

int read_work_line(sellist *list, STR *line, int32_t *room, STR *id, int64_t *position, int copy) {
  std::string read;
  std::string_view bytes;
  if (list->sl_mf != nullptr) {
    if (MFcheck(list->sl_mf) != 0 || list->sl_mf->mf_stream == nullptr) return -1;
    FILE *f = list->sl_mf->mf_stream;
    for (;;) {
      if (position != nullptr) *position = std::ftell(f);
      read.clear();
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n')
        read += static_cast<char>(c);
      if (c == EOF && read.empty()) return -1;
      if (!read.empty()) break;
    }
    bytes = read;
  } else {
    if (list->sl_pos == nullptr) list->sl_pos = list->sl_buf;
    const int32_t at = static_cast<int32_t>(list->sl_pos - list->sl_buf);
    if (position != nullptr) *position = at;
    if (list->sl_used - at < 2) return -1;
    const unsigned char *p = list->sl_pos;
    const unsigned char *end = list->sl_buf + list->sl_used;
    const unsigned char *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const unsigned char *stop = nl != nullptr ? nl : end;
    bytes = std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(stop - p));
    list->sl_pos = const_cast<unsigned char *>(nl != nullptr ? nl + 1 : end);
  }
  // One field mark: the id is field 2; otherwise the id is field 3 and the
  // line is what precedes it, less its first byte. The line's buffer keeps
  // the id behind the line's length, where an id that is no copy points.
  // Whether the line holds no field mark, one, or more.
  size_t marks = 0;
  if (const size_t first = bytes.find(static_cast<char>(AM)); first != std::string_view::npos)
    marks = bytes.find(static_cast<char>(AM), first + 1) == std::string_view::npos ? 1 : 2;
  size_t keep = bytes.size(), id_at = bytes.size(), id_len = 0;
  if (marks == 1) {
    keep = bytes.find(static_cast<char>(AM));
    id_at = keep + 1;
    id_len = bytes.size() - id_at;
  } else if (marks >= 2 && !bytes.empty()) {
    bytes.remove_prefix(1);
    const size_t f1 = bytes.find(static_cast<char>(AM));
    const size_t f2 = bytes.find(static_cast<char>(AM), f1 + 1);
    if (f2 != std::string_view::npos) {
      const size_t f3 = bytes.find(static_cast<char>(AM), f2 + 1);
      keep = f2;
      id_at = f2 + 1;
      id_len = (f3 == std::string_view::npos ? bytes.size() : f3) - id_at;
    }
  }
  // The line's buffer is used again while it is large enough; its size is
  // asked of the allocator only when the caller does not keep it.
  const size_t need = bytes.size() + 1;
  size_t have = 0;
  if (line->data != nullptr) have = room != nullptr && *room > 0 ? static_cast<size_t>(*room) : velmora::block_capacity(line->data);
  if (line->data == nullptr || have < need) {
    KQfree(line->data);
    line->data = static_cast<unsigned char *>(KQmalloc(need));
    have = need;
  }
  if (room != nullptr) *room = have <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(have) : 0;
  if (!bytes.empty()) std::memcpy(line->data, bytes.data(), bytes.size());
  line->data[bytes.size()] = 0;
  line->length = static_cast<int32_t>(keep);
  if (id != nullptr) {
    if (copy) {
      id->data = static_cast<unsigned char *>(KQmalloc(id_len + 1));
      if (id_len > 0) std::memcpy(id->data, bytes.data() + id_at, id_len);
    } else {
      id->data = line->data + id_at;
    }
    id->length = static_cast<int32_t>(id_len);
  }
  return 0;
}

} // namespace velmora::query

extern "C" {

KQ_EXPORT int ReadWorkListLine(sellist *list, STR *line, STR *id, int64_t *position, int copy) {
  return velmora::query::read_work_line(list, line, nullptr, id, position, copy);
}

} // extern "C"
