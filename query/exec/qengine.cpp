// The row loop: qengine runs a block to its end, cursor_qengine hands out
// one row per call, and both share onegroup, the retry of a group in which
// the optimistic scan met a lock held by another session.
//
// The optimistic scan asks for group latches without waiting. When one is
// refused, the lock-abort bit stops the scan before the group; onegroup
// then begins a nested transaction, reads that group again (stopping at its
// end), keeps each qualifying row's keys in a record list (the group list),
// replays the list through the dispatcher once the whole group is in, and
// commits. A group is thus dispatched whole, in scan order, or not at all.
//
// Phases of a pass: OPEN (nested transaction begun, group list made),
// COLLECT (rows of the held group into the list), REPLAY (rows out of the
// list through RecordDispatch), CLOSED (committed, list freed). Any failure
// inside the pass rolls the nested transaction back and frees the list.
#include <cstring>
#include <string>

#include "query_internal.h"
#include "row_internal.h"
#include "sql/sql_exec_internal.h"
#include "sql_grouping.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/ppseg.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/tx.h"

extern "C" {
KQ_EXPORT int RunGroupMode = 0;
KQ_EXPORT int CursorGroupMode = 0;
KQ_EXPORT int GroupReplayPending = 0;
KQ_EXPORT int GroupStopCopy = 0;
KQ_EXPORT int OptimScan = 1;
}

namespace velmora::query {
namespace {

// Bits of a statement-layer record that choose its group mode.
constexpr uint32_t kStmtToList = 0x4000;
constexpr uint32_t kStmtOwnTx = 0x1000000;
// Row flag of a statement-layer record: the dispatcher built a row.
constexpr uint32_t kStmtRowBuilt = 0x20000;
// The nested transaction of a group pass.
constexpr int16_t kPassTxMode = 0x402;
constexpr int16_t kPassTxIsolation = 42;
// cursor_qengine: only reset the scan entries.
constexpr int kCursorReset = 0x4;

// The sampling words while a group is collected.
int32_t g_work_counter = 0;
int32_t g_work_interval = 1;

bool engine_scanned(const tableref *t) {
  return t != nullptr && t->fd != nullptr && access_path(t) == 'F';
}

// The block's scan entries, built at the first run: one per table, each
// table's source the inner source of the one before.
rowsource *scan_list(queryblock *b) {
  if (b->scan != nullptr || b->tables == nullptr) return b->scan;
  int n = 0;
  for (tableref *t = b->tables; t != nullptr; t = t->next)
    ++n;
  auto *entries = static_cast<rowsource *>(KQmalloc(sizeof(rowsource) * static_cast<size_t>(n)));
  // The plan's order when it names every table (the driver, then each
  // join's secondary after its primary), else the order of FROM.
  int planned = 0;
  for (const planstep *s = b->plan; s != nullptr; s = s->next)
    ++planned;
  const planstep *step = planned == n ? b->plan : nullptr;
  tableref *t = step != nullptr ? step->table : b->tables;
  for (int i = 0; i < n && t != nullptr; ++i) {
    entries[i] = rowsource{};
    entries[i].table = t;
    entries[i].inner = i + 1 < n ? &entries[i + 1] : nullptr;
    t->matched = -1;
    if (step != nullptr) {
      step = step->next;
      t = step != nullptr ? step->table : nullptr;
    } else {
      t = t->next;
    }
  }
  b->scan = entries;
  return entries;
}

template <typename Fn> void each_entry(queryblock *b, Fn fn) {
  for (rowsource *s = scan_list(b); s != nullptr; s = s->inner)
    fn(s);
}

void reset_entries(queryblock *b) {
  each_entry(b, [](rowsource *s) { s->state = RS_NOT_STARTED; });
}

// The file and its parts that a flag change applies to.
template <typename Fn> void each_part(fdesc *f, Fn fn) {
  fn(f);
  if (f->fd_type == FT_PARTITIONED && f->fd_parts != nullptr)
    for (int i = 0; i < f->fd_nparts; ++i)
      if (f->fd_parts[i].fp_fd != nullptr) fn(f->fd_parts[i].fp_fd);
}

uint32_t latch_kind(const fdesc *f) {
  return (f->fd_replflags & FDR_UPDATELOCKS) ? LK_EXCL : LK_SHARED;
}

int begin_no_wait(queryblock *b) {
  const int m = GroupMode(b);
  if (m == 0) return 0;
  int result = 0;
  each_entry(b, [&](rowsource *s) {
    if (!engine_scanned(s->table)) return;
    fdesc *f = s->table->fd;
    result = m;
    each_part(f, [](fdesc *p) {
      if (!(p->fd_replflags & FDR_QUIETLATCH)) {
        p->fd_replflags &= ~FDR_SAVEDSTOP;
        if (p->fd_replflags & FDR_GROUPSTOP) p->fd_replflags |= FDR_SAVEDSTOP;
      }
      p->fd_replflags |= FDR_NOLATCHWAIT | FDR_QUIETLATCH;
    });
  });
  return result;
}

void set_no_wait(queryblock *b, bool on) {
  const bool session_nowait = (pp_word(PPS_MODE_WORD) & PPS_MODE_NOWAIT) != 0;
  each_entry(b, [&](rowsource *s) {
    if (!engine_scanned(s->table)) return;
    each_part(s->table->fd, [&](fdesc *p) {
      if (on) {
        p->fd_replflags |= FDR_NOLATCHWAIT | FDR_QUIETLATCH;
      } else {
        p->fd_replflags &= ~(FDR_NOLATCHWAIT | FDR_QUIETLATCH);
        if (session_nowait) p->fd_replflags |= FDR_NOLATCHWAIT;
      }
    });
  });
}

// Ends the scans of the block's engine-scanned tables.
void end_block_scans(queryblock *b) {
  EndScans(b->tables);
}

int start_group_retry(queryblock *b, fdesc **owner) {
  rowsource *held = nullptr;
  each_entry(b, [&](rowsource *s) {
    if (held == nullptr && engine_scanned(s->table) && s->state == RS_RETRY) held = s;
  });
  if (held == nullptr) return KQMSG_ENGINE_FAILURE_FIRST;
  fdesc *f = held->table->fd;
  if (held->table->scan != nullptr && held->table->scan->sh_group != 0) {
    warning(KQMSG_ENGINE_FAILURE_LAST);
    end_block_scans(b);
    return KQMSG_ENGINE_FAILURE_LAST;
  }
  if (*owner == nullptr) {
    f->fd_replflags |= FDR_GROUPOWNER;
    *owner = f;
  }
  each_part(f, [](fdesc *p) {
    p->fd_replflags &= ~FDR_LOCKABORTED;
    p->fd_replflags |= FDR_GROUPSTOP;
    p->fd_scanlatch = LK_READ;
  });
  return 0;
}

// The state of the scan entries after a refusal (0), after the refused
// locks were taken while waiting (1) or at the end of a group (2); 0, 1 or
// 2 as the retry goes on.
int set_group_state(queryblock *b, int mode, int inherited) {
  int result = 2;
  bool found = false;
  bool done = false;
  each_entry(b, [&](rowsource *s) {
    if (done) return;
    tableref *t = s->table;
    const bool scanned = engine_scanned(t);
    if (!found) {
      if (!scanned) return;
      const bool held = mode == 2 ? s->state == RS_RETRY : (t->fd->fd_replflags & FDR_GROUPOWNER) != 0;
      if (!held) return;
      found = true;
    }
    if (!scanned) {
      s->state = RS_NOT_STARTED;
      return;
    }
    fdesc *f = t->fd;
    if (mode == 2) {
      if (f->fd_replflags & FDR_GROUPOWNER) {
        result = 0;
        f->fd_replflags &= ~FDR_GROUPOWNER;
      } else {
        result = 1;
      }
      if (!(result == 1 && (inherited & 1))) {
        const bool saved = (f->fd_replflags & FDR_SAVEDSTOP) != 0;
        each_part(f, [&](fdesc *p) {
          p->fd_replflags = saved ? (p->fd_replflags | FDR_GROUPSTOP) : (p->fd_replflags & ~FDR_GROUPSTOP);
        });
        GroupStopCopy = saved ? 1 : 0;
      }
      each_part(f, [](fdesc *p) {
        p->fd_replflags &= ~FDR_GROUPHELD;
        p->fd_scanlatch = latch_kind(p);
      });
      done = true;
      return;
    }
    if (mode == 0 && (f->fd_replflags & FDR_LOCKABORTED)) result = 0;
    if (f->fd_replflags & FDR_GROUPOWNER) {
      s->state = RS_RETRY;
      f->fd_replflags |= FDR_GROUPHELD;
      if (mode == 0 && t->scan != nullptr) {
        STR id{0, nullptr}, rec{0, nullptr};
        DBscan(f, DBGS_DROP, &id, &rec, 0, 0, nullptr, t->scan);
      }
    } else {
      s->state = RS_NOT_STARTED;
      f->fd_replflags &= ~FDR_GROUPHELD;
      if (mode == 0) EndTableScan(t);
    }
    each_part(f, [](fdesc *p) { p->fd_scanlatch = latch_kind(p); });
    if (mode == 1 && (f->fd_replflags & FDR_ISOPENDING)) {
      TXDemoteRecordLock(f, t->row_key.length, t->row_key.data, 1, nullptr);
      f->fd_replflags &= ~FDR_ISOPENDING;
      result = 0;
    }
  });
  return result;
}

void open_group_pass(CompileContext &cx, queryblock *b, int32_t &counter) {
  stmthdr *h = cx.stmt->header;
  if (h->group_list != nullptr) {
    end_block_scans(b);
    fatal(KQMSG_GROUP_PASS_OPEN);
  }
  auto *list = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  std::memset(list, 0, sizeof(sellist));
  SELinit(list);
  const std::string header = record_list_header(b);
  list->sl_hdr = static_cast<unsigned char *>(KQmalloc(header.size()));
  std::memcpy(list->sl_hdr, header.data(), header.size());
  list->sl_hdrlen = static_cast<int32_t>(header.size());
  SELmake(list, 0);
  list->sl_flags |= SEL_FLAG_RECORDS;
  h->group_list = list;
  g_work_counter = b->sample_counter;
  g_work_interval = b->sample_interval > 0 ? b->sample_interval : 1;
  counter = b->output_rows;
  if (TXbegin(kPassTxMode, kPassTxIsolation) != 0) fatal(KQMSG_TX_DELETE_IN_COMMIT);
  h->pass_depth += 2;
}

void free_group_list(CompileContext &cx) {
  stmthdr *h = cx.stmt->header;
  if (h->group_list == nullptr) return;
  SELclose(h->group_list);
  KQfree(h->group_list);
  h->group_list = nullptr;
}

// Rolls the pass back and frees its list: the rollback's result.
int roll_back_pass(CompileContext &cx, queryblock *b) {
  stmthdr *h = cx.stmt->header;
  int r = 0;
  if (h->pass_depth > 1) {
    r = TXrollback(TX_active);
    h->pass_depth -= 2;
  }
  free_group_list(cx);
  if (r != 0) end_block_scans(b);
  return r;
}

int close_group_pass(CompileContext &cx, queryblock *b) {
  stmthdr *h = cx.stmt->header;
  int r = 0;
  if (h->pass_depth > 1) {
    r = TXcommit(TX_active);
    h->pass_depth -= 2;
  }
  b->sample_counter = g_work_counter;
  b->sample_interval = g_work_interval;
  free_group_list(cx);
  if (r != 0) end_block_scans(b);
  return r;
}

void clear_row_values(queryblock *b) {
  for (tableref *t = b->tables; t != nullptr; t = t->next)
    ClearColumnValues(static_cast<coldesc *>(t->columns));
  ClearColumnValues(static_cast<coldesc *>(b->columns));
}

int replay_group_row(CompileContext &cx, queryblock *b) {
  stmthdr *h = cx.stmt->header;
  clear_row_values(b);
  int missing = 0;
  ReadListRow(b, 0, h->group_list, &missing);
  prednode *criteria = b->where;
  b->where = nullptr;
  const int r = RecordDispatch(b, Outselptr);
  b->where = criteria;
  if (r != 0) {
    roll_back_pass(cx, b);
    end_block_scans(b);
  }
  return r;
}

bool list_at_end(const sellist *l) {
  return l == nullptr || (l->sl_rflags & 0x2) != 0;
}

// Collects the rows of the held group into the group list; 0 at the end
// of the group (or of the rows, or at the row limit), else the failure.
int collect_group(CompileContext &cx, queryblock *b, int mode, int32_t &counter, fdesc *&owner) {
  stmthdr *h = cx.stmt->header;
  for (;;) {
    const int r = NextQualifiedRow(b, scan_list(b));
    if (r == 0) {
      int unknown = 0;
      if (b->where != nullptr && EvalCriteria(b, b->where, 1, 0, 0, &unknown, 0, 1) == 0) continue;
      if (g_work_counter + 1 != g_work_interval) {
        ++g_work_counter;
        continue;
      }
      if (DMLRowIsolationLock(b, 0) == 0) {
        g_work_counter = 0;
        std::string row;
        if (!record_list_row(b, row)) {
          roll_back_pass(cx, b);
          return KQMSG_ID_TOO_LONG;
        }
        SELadd(h->group_list, static_cast<int32_t>(row.size()), reinterpret_cast<unsigned char *>(row.data()));
        ++counter;
        if (b->row_limit != 0 && b->row_limit == counter) return 0;
        continue;
      }
      // Refused inside the pass: give the pass up, wait for the row's locks
      // outside it, then read the group again in a new pass.
      set_lock_aborted(false);
      trace_line("    onegroup reset srverrflg.lockabort inside subtransaction", 0);
      const int s = set_group_state(b, 0, 0);
      if (roll_back_pass(cx, b) != 0 || s != 0) {
        warning(KQMSG_GROUP_ROLLBACK);
        return KQMSG_GROUP_ROLLBACK;
      }
      set_no_wait(b, false);
      const int again = DMLRowIsolationLock(b, 1);
      set_no_wait(b, true);
      const int s2 = set_group_state(b, 1, 0);
      if (again != 0) {
        set_lock_aborted(false);
        trace_line("    onegroup reset srverrflg.lockabort outside subtransaction", 0);
        return KQMSG_ENGINE_FAILURE_FIRST;
      }
      if (s2 != 0) {
        end_block_scans(b);
        warning(KQMSG_GROUP_NOTHING_DEMOTED);
        return KQMSG_GROUP_NOTHING_DEMOTED;
      }
      open_group_pass(cx, b, counter);
      continue;
    }
    if (lock_aborted()) {
      set_lock_aborted(false);
      const int r2 = start_group_retry(b, &owner);
      if (r2 == 0) continue;
      set_group_state(b, 0, 0);
      const int rb = roll_back_pass(cx, b);
      return rb != 0 ? rb : r2;
    }
    if (r == -8) {
      const int s = set_group_state(b, 2, 0);
      if (s == 0) return 0;
      if (s == 2) {
        roll_back_pass(cx, b);
        warning(KQMSG_GROUP_END_UNHELD);
        return KQMSG_GROUP_END_UNHELD;
      }
      continue;
    }
    if (r == -1) return 0;
    roll_back_pass(cx, b);
    warning(KQMSG_GROUP_SOURCE_ERROR);
    return r;
  }
  (void)mode;
}

} // namespace

void release_row_state(queryblock *b) {
  for (tableref *t = b->tables; t != nullptr; t = t->next) {
    EndTableScan(t);
    KQfree(t->scan);
    t->scan = nullptr;
    KQfree(t->key_buf.data);
    KQfree(t->record_buf.data);
    t->key_buf = t->record_buf = STR{0, nullptr};
    t->row_key = t->row_record = STR{0, nullptr};
  }
  KQfree(b->scan);
  b->scan = nullptr;
  if (stmthdr *h = b->header; h != nullptr) {
    if (h->group_list != nullptr) {
      SELclose(h->group_list);
      KQfree(h->group_list);
      h->group_list = nullptr;
    }
    h->pass_depth = 0;
    for (STR *s : {&h->search_strings, &h->search_positions}) {
      KQfree(s->data);
      *s = STR{0, nullptr};
    }
  }
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int GroupMode(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  rowsource *first = scan_list(block);
  if (first != nullptr) {
    const fdesc *f = first->table->fd;
    if (f == nullptr || !(f->fd_replflags & FDR_ISOLATION) || block->source != nullptr || !OptimScan ||
        TX_active == nullptr)
      return 0;
  }
  if (block->stmt != nullptr && (block->stmt->flags & SQLSTMT_LAYER)) {
    if (block->stmt->flags & kStmtToList) return (block->stmt->flags & kStmtOwnTx) ? 2 : 1;
    return 4;
  }
  const stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  if (block->result_list != 0 || (h != nullptr && (h->flags & HDR_SORTED) && block->parent == nullptr)) return 8;
  return 16;
}

KQ_EXPORT int onegroup(queryblock *block, int mode) {
  auto &cx = velmora::query::compile_context();
  const int32_t kept_rows = block->output_rows;
  const int32_t kept_count = StmtRecordCount;
  fdesc *owner = nullptr;
  int r = start_group_retry(block, &owner);
  if (r != 0) return r;
  int32_t counter = 0;
  open_group_pass(cx, block, counter);
  r = collect_group(cx, block, mode, counter, owner);
  if (r != 0) return r;
  stmthdr *h = cx.stmt->header;
  SELactivate(h->group_list, nullptr);
  RewindSelect(h->group_list);
  block->output_rows = kept_rows;
  StmtRecordCount = kept_count;
  if (counter != kept_rows) {
    block->sample_counter = 0;
    block->sample_interval = 1;
    while (!list_at_end(h->group_list)) {
      r = replay_group_row(cx, block);
      if (r != 0) return r;
      if (CursorGroupMode != 0) {
        GroupReplayPending = 1;
        return 0;
      }
    }
  }
  return close_group_pass(cx, block);
}

KQ_EXPORT int qengine(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  const int saved_mode = RunGroupMode;
  struct Restore {
    int saved;
    ~Restore() { RunGroupMode = saved; }
  } restore{saved_mode};
  RunGroupMode = 0;
  if (GroupMode(block) == 1) CursorGroupMode = 0;
  if (block->source != nullptr) {
    sqlstmt *s = block->source;
    const bool sorted = (cx.stmt->header->flags & HDR_SORTED) != 0;
    const bool layer = block->stmt != nullptr && (block->stmt->flags & (SQLSTMT_LAYER | SQLSTMT_VIEW));
    if (!layer && block->stmt == nullptr && velmora::query::exec::is_union_node(s))
      velmora::query::exec::mark_report_rows(s);
    if (StmtExecute(s) != 0) return -1;
    int32_t reported = 0;
    for (int f = StmtFetch(s); f != -1; f = StmtFetch(s)) {
      if (f != 0 && f != -8) return f;
      if (f != 0) continue;
      ++reported;
      // A row of the source goes into the ORDER BY sort, to the statement
      // layer, or to the report as the record.
      if (sorted) {
        SortInsertByKeys(s);
      } else if (layer || block->stmt != nullptr) {
        StmtDeliverRow(block, s->row);
      } else {
        const int r = ReportRow(block, s->row);
        if (r != 0) return r;
      }
    }
    if (sorted && !layer && block->stmt == nullptr) {
      const int r = RunSortedRows(block);
      if (r != 0) return r;
    }
    // The report's count is the rows the source gave.
    if (!layer && block->stmt == nullptr) StmtRecordCount = reported;
    if (lock_aborted()) {
      set_lock_aborted(false);
      return KQMSG_ENGINE_FAILURE_FIRST;
    }
    return 0;
  }
  if (scan_list(block) == nullptr) return 0; // no table: no rows
  reset_entries(block);
  RunGroupMode = begin_no_wait(block);
  // Each row's column values are computed afresh: outside SQL (where no
  // criteria of the table ran since) a lone table's were cleared as its row
  // was fetched.
  const bool clear_each_row = cx.sql_mode || block->tables->next != nullptr;
  for (;;) {
    bool limit = false;
    int r;
    rowsource *rows = scan_list(block);
    while ((r = NextQualifiedRow(block, rows)) != -1) {
      if (r == -8) continue;
      if (clear_each_row) clear_row_values(block);
      const int d = RecordDispatch(block, Outselptr);
      if (d != 0) {
        EndScans(block->tables);
        return d;
      }
      if (block->row_limit != 0 && block->output_rows >= block->row_limit) {
        limit = true;
        break;
      }
    }
    if (limit || !lock_aborted()) break;
    set_lock_aborted(false);
    r = RunGroupMode == 0 ? KQMSG_ENGINE_FAILURE_FIRST : onegroup(block, RunGroupMode);
    if (r != 0) {
      trace_line("    qengine %d error exit", r);
      return r;
    }
    if (block->row_limit != 0 && block->output_rows >= block->row_limit) break;
  }
  // A grouped block's groups are finished once its rows are in.
  if (block->grouping != 0 || (block->result_list & GROUP_HAS_GROUP_BY)) {
    const int g = GroupFinish(block);
    if (g != 0) {
      EndScans(block->tables);
      return g;
    }
  }
  EndScans(block->tables);
  return 0;
}

KQ_EXPORT int cursor_qengine(queryblock *block, int flags) {
  auto &cx = velmora::query::compile_context();
  if (flags & kCursorReset) {
    reset_entries(block);
    return 0;
  }
  if (block->source != nullptr) {
    sqlstmt *s = block->source;
    const int e = StmtExecute(s);
    if (e != 0) return e;
    const int f = StmtFetch(s);
    if (f != 0) return f;
    StmtDeliverRow(block, s->row);
    return 0;
  }
  sqlstmt *s = block->stmt;
  if (s == nullptr || scan_list(block) == nullptr) return -1;
  const bool view = (s->flags & SQLSTMT_VIEW) != 0;
  if (!view) {
    if (block->output_rows == 0 && GroupReplayPending == 0) {
      CursorGroupMode = begin_no_wait(block);
      GroupReplayPending = 0;
    } else if (GroupReplayPending) {
      stmthdr *h = cx.stmt->header;
      if (!list_at_end(h->group_list)) return replay_group_row(cx, block);
      GroupReplayPending = 0;
      const int c = close_group_pass(cx, block);
      if (c != 0) return c;
      if (GroupStopCopy) return -8;
    }
  }
  s->flags &= ~kStmtRowBuilt;
  while (!(s->flags & kStmtRowBuilt)) {
    const int r = NextQualifiedRow(block, scan_list(block));
    if (r == -8) return -8;
    if (r == -1) {
      if (!lock_aborted()) {
        EndScans(block->tables);
        return -1;
      }
      set_lock_aborted(false);
      const int g = (view || CursorGroupMode == 0) ? KQMSG_ENGINE_FAILURE_FIRST : onegroup(block, CursorGroupMode);
      if (g != 0) {
        trace_line("    cursor_qengine %d error exit", g);
        return g;
      }
      if (GroupReplayPending) return 0;
      continue;
    }
    clear_row_values(block);
    const int32_t dispatched = block->output_rows;
    const int d = RecordDispatch(block, Outselptr);
    if (d != 0) {
      EndScans(block->tables);
      return d;
    }
    // A row the dispatcher took ends the fetch, whether the statement layer
    // built it or the statement's kind acted on it.
    if (block->output_rows != dispatched) s->flags |= kStmtRowBuilt;
  }
  return 0;
}

KQ_EXPORT void EndTableScan(tableref *table) {
  if (table->dir_scan_saved) {
    // A directory scan's place kept apart is given up.
    intptr_t other[7];
    DBscandir_getstate(other);
    DBscandir_setstate(table->dir_scan);
    DBscandir_setstate(other);
    table->dir_scan_saved = 0;
  }
  if (table->scan == nullptr || table->fd == nullptr) return;
  // A directory file's scan and an XML data scan keep their place outside
  // the group-scan words (sh_fd stays null) but hold the id and record they
  // gave last.
  const DBscanhandle *h = table->scan;
  const bool held = table->fd->fd_type == FT_DIRECTORY || table->fd->fd_type == FT_DIRECTORY_OS ||
                    table->fd->fd_xml == 1;
  if (h->sh_fd == nullptr && !(held && (h->sh_mapid.data != nullptr || h->sh_maprec.data != nullptr))) return;
  STR id{0, nullptr}, rec{0, nullptr};
  DBscan(table->fd, DBGS_END, &id, &rec, 0, 0, nullptr, table->scan);
  table->row_key = table->row_record = STR{0, nullptr};
}

KQ_EXPORT void EndScans(tableref *tables) {
  for (tableref *t = tables; t != nullptr; t = t->next)
    if (engine_scanned(t)) EndTableScan(t);
}

KQ_EXPORT void EndStatementScans(queryblock *block) {
  for (queryblock *b = block; b != nullptr; b = b->next)
    EndScans(b->tables);
}

KQ_EXPORT void ReleaseReadLocks(void) {
  auto &cx = velmora::query::compile_context();
  if (TX_active != nullptr && TX_active->isolation >= 2) return;
  for (queryblock *b = cx.stmt; b != nullptr; b = b->next)
    for (tableref *t = b->tables; t != nullptr; t = t->next) {
      DBscanhandle *h = t->scan;
      if (h == nullptr || h->sh_fd == nullptr || h->sh_group == 0) continue;
      const int kind = h->sh_fd->fd_scanlatch != 0 ? static_cast<int>(h->sh_fd->fd_scanlatch) : LK_READ;
      DBrsemv(h->sh_fd, h->sh_group, nulstr, kind);
      h->sh_group = 0; // the scan latches the group again when it goes on
    }
}

} // extern "C"
