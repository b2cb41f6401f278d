// Execution of a prepared statement: a UNION node runs its operands; any
// other statement runs in its own engine context, its views' statements
// first, and leaves its result in one of three forms: a cursor (the row
// loop builds one row per fetch), collected rows (ORDER BY, GROUP BY and
// set functions: the whole result computed now into the result list) or a
// select list (SELECT to a list). Every way out puts the caller's context
// back.
#include <cstring>
#include <string>

#include "exec/group_state.h"
#include "exec/row_internal.h"
#include "query_internal.h"
#include "sort/sorted_items.h"
#include "sql_call.h"
#include "sql_exec_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/ppseg.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_driver.h"
#include "velmora/query_engine.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/return_messages.h"
#include "velmora/row_integrity.h"
#include "velmora/select.h"
#include "velmora/sql_execute.h"

namespace velmora::query::exec {

// A sort the caller has open (a report's ORDER BY reading a view, whose
// statement runs at every row) keeps its items: the statement's own sort
// nests inside it.
StatementScope::StatementScope(sqlstmt *stmt)
    : stmt_(stmt), sql_mode_(SQLmode), sort_depth_(sort_depth()),
      caller_(stmt->saved, (stmt->flags & kCall) ? 1 : 0) {
  auto &cx = compile_context();
  if (stmt->flags & kCall) UseCallHandle(stmt);
  cx.stmt = cx.block = stmt->compiled;
  CurSqlStmt = stmt;
  Outselptr = stmt->own.outsel;
  cx.sql_mode = 1;
}

StatementScope::~StatementScope() {
  auto &cx = compile_context();
  // A sort the statement left open is its own; ending a nested one puts
  // back the output list it was opened over.
  while (sort_depth() > sort_depth_)
    sortfin();
  stmt_->own.outsel = Outselptr;
  caller_.restore();
  cx.sql_mode = sql_mode_;
}

} // namespace velmora::query::exec

namespace velmora::query {
namespace {

using namespace exec;

// The row loop's cursor set-up (cursor_qengine's reset).
constexpr int kCursorSetUp = 0x4;
// The set-function code of COUNT(*).
constexpr int kCountStar = 522;
// A key buffer of a table reference after the collected run.
constexpr size_t kKeyBuffer = 255;
// The direction of a marker that only returns a value (a CALL's output
// argument): it needs no value before the execution.
constexpr int32_t kMarkerOutputOnly = 4;

// The failure's warning. (Once the served session queues messages for its
// client, the first queued stays the one the client sees.)
void give_warning(int message) {
  warning(message);
}

// Opens the statement's own sort with copies of its keys.
void open_own_sort(sqlstmt *stmt) {
  const enginectx &own = stmt->own;
  sortinit();
  srtkey = own.sort_keys;
  if (own.sort_keys > 0) {
    const size_t n = static_cast<size_t>(own.sort_keys) * sizeof(int32_t);
    std::memcpy(Qdir, own.dir, n);
    std::memcpy(Qjust, own.just, n);
    std::memcpy(Qcomptype, own.comptype, n);
  }
}

bool has_own_sort(const sqlstmt *stmt) {
  return stmt->own.dir != nullptr;
}

// Unless NOOPTIMIZE, an index may deliver the rows in group order or in
// the ORDER BY's order; a sort an index took over leaves the rows to be
// delivered as they come, not collected.
void use_index_order(sqlstmt *stmt, queryblock *c) {
  if (c->header->flags & HDR_NO_OPTIMIZE) return;
  GroupByIndex();
  const outcol *order = c->sortkeys;
  SortByIndex();
  if (c->sortkeys != order) stmt->flags &= ~kCollected;
}

// A fresh output list for the statement when the run is to fill one.
sellist *new_list() {
  auto *l = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  std::memset(l, 0, sizeof(sellist));
  SELinit(l);
  return l;
}

void drop_list(sellist *&l) {
  if (l == nullptr) return;
  SELclose(l);
  KQfree(l);
  l = nullptr;
}

// COUNT(*) of one plain file, answered from the record count.
bool fast_count(queryblock *c) {
  const outcol *o = c->outcols;
  if (c->header->kind != STMT_LIST || o == nullptr || o->next != nullptr || o->expression == nullptr ||
      o->expression->set_function != kCountStar)
    return false;
  const tableref *t = c->tables;
  if (t == nullptr || t->next != nullptr || access_path(t) != 'F' || t->keys != nullptr || c->where != nullptr ||
      c->source != nullptr || c->row_limit != 0 || (c->sample_interval != 0 && c->sample_interval != 1) ||
      t->restriction != nullptr || c->next != nullptr)
    return false;
  return true;
}

void fresh_key_buffers(queryblock *c) {
  for (queryblock *b = c; b != nullptr; b = b->next)
    for (tableref *t = b->tables; t != nullptr; t = t->next) {
      KQfree(t->key_buf.data);
      t->key_buf = STR{0, static_cast<unsigned char *>(KQmalloc(kKeyBuffer))};
      t->row_key = STR{0, nullptr};
    }
}

// The collected run: the whole result into the result list.
int run_collected(sqlstmt *stmt) {
  queryblock *c = stmt->compiled;
  drop_list(stmt->result_list);
  stmt->result_list = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  std::memset(stmt->result_list, 0, sizeof(sellist));
  if (stmt->flags & kRawRows) {
    SELinit(stmt->result_list);
    SELmake(stmt->result_list, 0);
  }
  stmt->flags &= ~(kRowsDelivered | kNoRows | kEndOfData);
  if (fast_count(c)) {
    const std::string n = std::to_string(CountRecords());
    StmtDeliverRow(c, STR{static_cast<int32_t>(n.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(n.data()))});
    StmtRecordCount = 1; // the one row delivered
    c->header->rows = 1;
  } else {
    // The sorted rows come out into the statement's own output list. Rows
    // delivered as texts (grouped rows) still need a list for the grouping's
    // own sort of unordered rows; it lives for this run only.
    sellist *group_sort_list = nullptr;
    if (Outselptr == nullptr) {
      Outselptr = new_list();
      if (stmt->flags & kRawRows) group_sort_list = Outselptr;
    }
    const int r = qengine(c);
    if (group_sort_list != nullptr) {
      if (Outselptr == group_sort_list) Outselptr = nullptr;
      drop_list(group_sort_list);
    }
    if (r != 0) {
      StmtExecFail(stmt, r == KQMSG_ENGINE_FAILURE_FIRST ? KQMSG_ENGINE_FAILURE_FIRST : KQMSG_STATEMENT_RUN_FAILED);
      return r;
    }
  }
  fresh_key_buffers(c);
  stmt->rows_processed = StmtRecordCount;
  const bool sorted = !(stmt->flags & kRawRows);
  const bool delivered = (stmt->flags & kRowsDelivered) || (sorted && c->output_rows > 0);
  if (!delivered) {
    stmt->flags |= kNoRows;
    if (sorted && SortIsOpen()) qinsert(0, nullptr);
  } else if (sorted) {
    // The sorted output becomes the result list.
    qinsert(0, nullptr);
    if (Outselptr != nullptr) {
      SELcpy(stmt->result_list, Outselptr);
      drop_list(Outselptr);
    }
  }
  SELactivate(stmt->result_list, nullptr);
  RewindSelect(stmt->result_list);
  return 0;
}

// Every other statement: a cursor, a select list or a run to the end.
int run_other(sqlstmt *stmt) {
  queryblock *c = stmt->compiled;
  stmthdr *h = c->header;
  h->rows = 0;
  h->rows_accumulated = 0;
  int r = 0;
  switch (h->kind) {
  case STMT_SELECT:
  case STMT_SSELECT:
    if (!(h->flags & HDR_SORTED)) {
      if (Outselptr == nullptr) Outselptr = new_list();
      if (SELmake(Outselptr, 0) != 0) fatal(KQMSG_LIST_FAILED, "");
    }
    StmtRecordCount = 0;
    r = run_short_cut(c) ? 0 : qengine(c);
    if (r == 0 && h->output_list != nullptr && Outselptr != nullptr && h->output_list != Outselptr) {
      SELclose(h->output_list);
      SELcpy(h->output_list, Outselptr);
      SELactivate(h->output_list, nullptr);
      h->output_list->sl_count = StmtRecordCount;
      if (h->list_name.length > 0 && SaveResultList(c, h->list_name) != 0) return 1;
    }
    h->rows = StmtRecordCount;
    break;
  case STMT_LIST:
    // A client's cursor stops at the end of each group of a scanned file,
    // so that the client may commit between groups (fetch gives -8); the
    // engine's own queries (row checks) read on.
    if ((stmt->flags & kLayer) && !(stmt->flags & (kCollected | kUnionText | kView | SQLSTMT_INTERNAL)))
      for (tableref *t = c->tables; t != nullptr; t = t->next)
        if (t->fd != nullptr && access_path(t) == 'F') t->fd->fd_replflags |= FDR_GROUPSTOP;
    r = cursor_qengine(c, kCursorSetUp);
    break;
  case STMT_SORT:
    r = cursor_qengine(c, kCursorSetUp);
    break;
  case STMT_INSERT_VALUES:
    // Its one row is written without a row loop.
    r = InsertRow(c, DML_SOURCE_VALUES) == 0 ? 0 : -1;
    break;
  default:
    r = qengine(c);
    break;
  }
  if (r != 0) {
    StmtExecFail(stmt, r == KQMSG_ENGINE_FAILURE_FIRST ? KQMSG_ENGINE_FAILURE_FIRST : KQMSG_STATEMENT_RUN_FAILED);
    return r;
  }
  if (stmt->kind != 'S') {
    r = StmtFlushPendingRow(c);
    if (r != 0) {
      StmtExecFail(stmt, KQMSG_PENDING_ROW_FAILED);
      return r;
    }
  }
  // A data change counts the rows it changed; a query the rows it read.
  const bool change = h->kind == STMT_INSERT_VALUES || h->kind == STMT_INSERT_SELECT || h->kind == STMT_UPDATE ||
                      h->kind == STMT_DELETE;
  stmt->rows_processed = change ? h->rows : StmtRecordCount;
  return 0;
}

bool params_bound(const sqlstmt *stmt) {
  for (const sqlparam *p = stmt->params; p != nullptr; p = p->next)
    if (!p->bound_flag && p->direction != kMarkerOutputOnly) return false;
  return true;
}

int execute_simple(sqlstmt *stmt) {
  const bool first = stmt->state == SQLSTMT_STATE_INITIAL;
  if (stmt->compiled == nullptr) {
    warning(KQMSG_STATEMENT_NOT_EXECUTABLE);
    return -2;
  }
  StatementScope scope(stmt);
  queryblock *c = stmt->compiled;
  stmt->rows_processed = stmt->rows_fetched = 0;
  stmt->flags &= ~(kEndOfData | kNoRows | kRowBuilt);
  // A statement run before starts again from its first row, a DISTINCT
  // one with none of its rows given yet.
  if (!first) {
    EndStatementScans(c);
    for (queryblock *b = c; b != nullptr; b = b->next)
      ResetDistinctRows(b);
  }
  if (first && ExecuteViewStatements(nullptr, c) != 0) return -1;
  if ((stmt->flags & kLayer) && !(stmt->flags & kView)) {
    if (first && !params_bound(stmt)) {
      warning(KQMSG_PARAM_UNBOUND);
      return -2;
    }
    if (stmt->flags & kCall) return execute_call(stmt);
  } else if (c->header->flags & HDR_FOLDED) {
    warning(KQMSG_STATEMENT_NOT_OPTIMIZED);
    return -2;
  }
  if (first && QueryOptimize(c) == -1) {
    warning(KQMSG_STATEMENT_NOT_OPTIMIZED);
    return -2;
  }
  // COUNT(*) of a whole file is one collected row.
  if (fast_count(c)) stmt->flags |= kCollected | kRawRows;
  // ORDER BY kept by the prepare: the rows are collected through the sort
  // (unless an index took the sort over at the first execution).
  if (has_own_sort(stmt) && (c->header->flags & HDR_SORTED)) {
    stmt->flags |= kCollected;
    open_own_sort(stmt);
  }
  if (LockStatementTables(c) != 0) {
    const uint32_t w = pp_word(PPS_MODE_WORD);
    if (w & PPS_MODE_NOWAIT) {
      pp_set(PPS_MODE_WORD, w & ~PPS_MODE_NOWAIT);
      give_warning(KQMSG_TABLE_LOCK_NOWAIT);
      return KQMSG_TABLE_LOCK_NOWAIT;
    }
    give_warning(KQMSG_TABLE_LOCKS_REFUSED);
    return -2;
  }
  if (first) {
    const int r = PrepareQueryBlocks(c);
    if (r != 0) {
      give_warning(KQMSG_BLOCKS_NOT_PREPARED);
      return r;
    }
    use_index_order(stmt, c);
  }
  const int kind = c->header->kind;
  int r = 0;
  if ((stmt->flags & kCollected) && kind != STMT_SSELECT && kind != STMT_SELECT)
    r = run_collected(stmt);
  else
    r = run_other(stmt);
  if (r != 0) return r;
  stmt->state = SQLSTMT_STATE_OPEN;
  return 0;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;
using namespace velmora::query::exec;

extern "C" {

KQ_EXPORT void StmtExecFail(sqlstmt *, int message) {
  // The statement's scope puts the caller's context back on its way out.
  // A message already queued for the client stays the one it sees.
  if (velmora::client_messages_queued() == 0) give_warning(message);
}

KQ_EXPORT int LockStatementTables(queryblock *stmt) {
  auto &cx = velmora::query::compile_context();
  if (!cx.sql_mode || stmt == nullptr) return 0;
  for (queryblock *b = stmt; b != nullptr; b = b->next)
    if (DMLSetupStatementIsolation(b) != 0) return -1;
  return 0;
}

KQ_EXPORT int StmtExecute(sqlstmt *stmt) {
  if (stmt == nullptr) return 0;
  if (is_union_node(stmt)) {
    for (sqlstmt *s : stmt->sub) {
      const int r = StmtExecute(s);
      if (r != 0) return r;
    }
    stmt->flags &= ~(kEndOfData | kNoRows | kRowsDelivered);
    FreeStoredRows(stmt);
    stmt->state = SQLSTMT_STATE_OPEN;
    return 0;
  }
  if (stmt->state == 0) stmt->state = SQLSTMT_STATE_INITIAL;
  if (stmt->state == SQLSTMT_STATE_CLOSED) stmt->state = SQLSTMT_STATE_OPEN;
  if (stmt->state != SQLSTMT_STATE_INITIAL && stmt->state != SQLSTMT_STATE_OPEN) {
    warning(KQMSG_STATEMENT_NOT_EXECUTABLE);
    return -2;
  }
  return execute_simple(stmt);
}

} // extern "C"
