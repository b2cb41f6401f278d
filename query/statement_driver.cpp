// RunStatement, the spine of the query engine: every query-language
// sentence and SQL statement is set up (TRANS caches, nesting, arena mark,
// query block and header, lexer input, parser), parsed, checked, prepared
// or optimized and run, ended with its messages and @SELECTED, and released;
// a refusal or a fatal error takes the failure exit, which leaves nothing
// held. StmtFlushPendingRow writes the last buffered row of a view.
#include <optional>
#include <set>
#include <string>

#include "query_internal.h"
#include "sentence/sentence_internal.h"
#include "sql/sql_exec_internal.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dirfile.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr_text.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/query_dml.h"
#include "velmora/query_driver.h"
#include "velmora/query_engine.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/query_tape.h"
#include "velmora/query_xml_hooks.h"
#include "velmora/report_layout.h"
#include "velmora/select.h"
#include "velmora/sica.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_views.h"
#include "velmora/table_refs.h"
#include "velmora/terminal_input.h"
#include "velmora/trans.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

namespace velmora::query {
namespace {

// Bits of RunStatement's call flags.
constexpr int kCallLayer = 2;   // an error layer, and the TRANS caches in statement mode
constexpr int kCallPrepare = 4; // the whole value: the statement layer prepares a statement
// The quiet ends of a sentence (the user quit, the sentence aborted, ...).
constexpr int kQuietLast = KQMSG_ABANDON + 20;
// The SQL null, the next key given when a view's last row is flushed.
constexpr unsigned char kSqlNull = 0x80;

// Where a run ended.
enum class Ending {
  Done,     // the normal clean-up, with the count
  Returned, // a result was handed back as it stands (prepared, refused in the statement layer)
  Failed    // the failure exit
};

struct Outcome {
  Ending ending = Ending::Done;
  int result = 0;
};

struct Call {
  STR text;
  sqlstmt *stmt;
  int flags;
  int mark = 0;
  queryblock *saved_outer = nullptr;
  bool own_layer() const { return (flags & kCallLayer) != 0; }
};

void set_selected(double value) {
  rel_var(&ATvar[AT_SELECTED]);
  num_store(value, &ATvar[AT_SELECTED]);
}

bool is_sql_kind_of_list(int kind) {
  return kind == STMT_SSELECT || kind == STMT_SELECT;
}

// T.DUMP, T.LOAD, and REFORMAT or SREFORMAT to tape.
// The sentence's FIRST and SAMPLE counts become the block's row limit:
// FIRST n, else SAMPLE n (a sample count of 1 and a first-n count of 0
// mean that none was given).
void apply_row_counts(queryblock *b) {
  if (b == nullptr || b->row_limit != 0) return;
  if (b->first_n > 0)
    b->row_limit = b->first_n;
  else if (b->sample > 1)
    b->row_limit = b->sample;
}

bool uses_tape(const stmthdr *h) {
  return h->kind == STMT_TDUMP || h->kind == STMT_TLOAD ||
         ((h->kind == STMT_REFORMAT || h->kind == STMT_SREFORMAT) && (h->flags & HDR_REFORMAT_TAPE));
}

// A view named as the target of a data change must be updatable: it has
// a view state that says so.
bool updatable_view(const tableref *t) {
  if (t == nullptr || t->fd == nullptr || t->fd->fd_type != FT_TYPE41) return true;
  const viewctx *ctx = ViewContextOf(t->fd);
  return ctx != nullptr && ctx->view != nullptr && !ctx->view->not_updatable;
}

bool view_targets_ok(CompileContext &cx, stmthdr *h) {
  const bool insert = h->kind == STMT_INSERT_SELECT || h->kind == STMT_INSERT_VALUES;
  tableref *target = insert                                               ? cx.stmt->insert_target
                     : (h->kind == STMT_UPDATE || h->kind == STMT_DELETE) ? cx.stmt->tables
                                                                          : nullptr;
  if (!updatable_view(target)) {
    const std::string name = target->name.length > 0 ? std::string(reinterpret_cast<const char *>(target->name.data),
                                                                   static_cast<size_t>(target->name.length))
                                                     : std::string();
    warning(KQMSG_VIEW_NOT_UPDATABLE, name.c_str());
    return false;
  }
  for (tableref *t : {cx.stmt->insert_target, cx.stmt->tables})
    if (t != nullptr && t->fd != nullptr && t->fd->fd_type == FT_TYPE41 && t->view_tables.length > 0 &&
        ResolveTableRefColumns(t) != 0)
      return false;
  return true;
}

// The target of an INSERT of association rows (the INSERT target) or of
// an UPDATE of them (the first table) must unnest an association of kind
// 0 or 1 (a reference without an association record of its own, a file's
// dictionary association, is of kind 0): 950178 otherwise.
bool assoc_row_target_ok(CompileContext &cx, const stmthdr *h) {
  const bool insert = h->kind == STMT_INSERT_SELECT || h->kind == STMT_INSERT_VALUES;
  const tableref *t = insert ? cx.stmt->insert_target : cx.stmt->tables;
  constexpr uint32_t kAssocKind = 0x3u;
  if (t != nullptr && (t->assoc == nullptr || (t->assoc->flags & kAssocKind) <= 1)) return true;
  warning(KQMSG_ASSOC_ROW_TARGET);
  return false;
}

// A statement refused after its parse: the statement layer gets its
// compiled statement back with -1; a sentence takes the failure exit.
Outcome refused(CompileContext &cx, Call &call) {
  if (call.stmt == nullptr) return {Ending::Failed, 0};
  call.stmt->compiled = cx.stmt;
  U_release_expbuf(call.mark);
  return {Ending::Returned, -1};
}

Outcome sql_checks(CompileContext &cx, Call &call) {
  stmthdr *h = cx.stmt->header;
  ParserState &p = cx.parse;
  if (call.stmt != nullptr && (call.stmt->flags & SQLSTMT_LAYER)) {
    call.stmt->compiled = cx.stmt;
    const tableref *first = cx.stmt->tables;
    if (p.SquawkOpt || p.NoSelectOpt) {
      warning(KQMSG_SQL_SQUAWK);
      U_release_expbuf(call.mark);
      return {Ending::Returned, 1};
    }
    if (first != nullptr && first->inquire) {
      warning(KQMSG_SQL_INQUIRE);
      U_release_expbuf(call.mark);
      return {Ending::Returned, 1};
    }
  }
  if (call.stmt == nullptr) DMLBeginStatementTx(cx.stmt);
  // The statements of the views the statement reads are prepared (not
  // while union members are), then the targets are checked.
  if ((!p.UnionPrep && PrepareViewStatements(cx.stmt, cx.lex.LexPickSyntax) != 0) ||
      !view_targets_ok(cx, h)) {
    h->assoc_row_mark = 0;
    return refused(cx, call);
  }
  // Association rows are written only through an association without an
  // ordering column; the mark is cleared in every case.
  const bool assoc_rows = h->assoc_row_mark != 0;
  h->assoc_row_mark = 0;
  if (assoc_rows && !assoc_row_target_ok(cx, h)) return refused(cx, call);
  for (outcol *c = cx.stmt->outcols; c != nullptr; c = c->next)
    if (c->ref != nullptr && c->ref->assoc.length > 0) RegisterAssociation(c->ref, 1, nullptr);
  if (h->kind == STMT_UPDATE)
    for (assignment *a = cx.stmt->assignments; a != nullptr; a = a->next)
      if (a->value != nullptr && a->value->assoc.length > 0) RegisterAssociation(a->value, 1, a);
  RegisterPredicateAssociations(cx.stmt->where);
  return {Ending::Done, 0};
}

// Steps after the parse up to the run; Ending::Done means "go on".
Outcome check(CompileContext &cx, Call &call) {
  stmthdr *h = cx.stmt->header;
  ParserState &p = cx.parse;
  LexState &lx = cx.lex;
  lx.LexFieldItem.clear();
  p.SavedName[0].clear();
  p.SavedName[1].clear();
  lx.LexEcho.clear();
  Popen(h->print_unit);
  AuxPortOn(h);
  if (!cx.sql_mode) {
    if (call.stmt != nullptr) {
      warning(KQMSG_QUERY_THROUGH_SQL);
      return {Ending::Failed, 0};
    }
    switch (SentenceSetup(cx.stmt)) {
    case SetupResult::Failed:
      return {Ending::Failed, 0};
    case SetupResult::Answered:
      return {Ending::Done, 1}; // the index short cut: the common end
    case SetupResult::GoOn:
      break;
    }
  } else {
    if (h->kind == STMT_CREATE_VIEW) {
      WriteCreateView(cx.stmt);
      return {Ending::Done, 1};
    }
    Outcome o = sql_checks(cx, call);
    if (o.ending != Ending::Done) return o;
    // An SQL statement reads select list 0 only when it names it; a
    // query-language sentence reads an active list 0 as its source.
    if (Select[0].sl_state == SEL_READABLE && !p.SlistUsed[0]) {
      fatal(KQMSG_LIST_ZERO_ACTIVE);
      return {Ending::Failed, 0}; // fatal errors deferred
    }
    // SELECT DISTINCT ... TO SLIST keeps each row once, as SAVING UNIQUE.
    if (call.stmt == nullptr && cx.stmt->distinct && (h->kind == STMT_SSELECT || h->kind == STMT_SELECT) &&
        !DistinctListSetup(cx.stmt))
      return {Ending::Failed, 0};
  }
  if (call.stmt != nullptr) {
    call.stmt->compiled = cx.stmt;
    cx.stmt->stmt = call.stmt;
    U_release_expbuf(call.mark);
    // A view's statement reads the view state from the view's SICA.
    if (call.stmt->flags & SQLSTMT_VIEW) ReadCompiledView(call.stmt);
    return {Ending::Returned, 0};
  }
  // A sentence starts the statements of the views it reads.
  if (cx.sql_mode && ExecuteViewStatements(nullptr, cx.stmt) != 0) {
    warning(KQMSG_SQ_EXECUTE_FAILED);
    return {Ending::Failed, 0};
  }
  return {Ending::Done, 0};
}

// The value the session's client gave at its logon.
int32_t g_client_logon_value = 0;

// The EXPLAIN prompt before the run: false when the user answered Q. A
// client's session with a non-zero logon value is not asked.
bool explain_prompt() {
  if ((pp_word(PPS_MODE_WORD) & PPS_MODE_NO_PAGINATION) && g_client_logon_value != 0) return true;
  // Input from a pipe or a file with nothing stacked as DATA: the plan is
  // shown and the sentence goes on, as report pages go on without their
  // prompt; the answer would be the next sentence.
  if (prompt_takes_no_line()) return true;
  warning(KQMSG_EXPLAIN_PROMPT);
  // The answer lies in the input's scratch buffer.
  const STR answer = velmora::input(0, 1, INPUT_NO_ECHO | INPUT_RETURN_AT_MAX | INPUT_NO_LINE_END | INPUT_KEEP_ALIVE);
  const bool quit = answer.length > 0 && (answer.data[0] == 'Q' || answer.data[0] == 'q');
  fmtprint("\n");
  return !quit;
}

// The run, by statement kind; Ending::Failed for the failure exit.
Outcome run(CompileContext &cx, Call &) {
  stmthdr *h = cx.stmt->header;
  // The run fills the statement's own list; the ending moves it into the
  // header's numbered list. The optimizer may fill it already, from an
  // index.
  Outselptr = statement_output_list();
  SELclose(Outselptr);
  const int optimized = QueryOptimize(cx.stmt);
  if (optimized == -1) return {Ending::Failed, 0};
  StmtRecordCount = 0;
  if (optimized == -2) {
    // Answered from an index: the list holds the ids, and its count is
    // the statement's.
    StmtRecordCount = Outselptr->sl_count;
    return {Ending::Done, 0};
  }
  if (!cx.sql_mode && (h->flags & HDR_EXPLAIN) && !explain_prompt()) return {Ending::Failed, 0};
  if (!(h->flags & HDR_SORTED) && ((h->flags & HDR_PERCENT) || is_sql_kind_of_list(h->kind))) {
    if (SELmake(Outselptr, 0) != 0) {
      mfatal(KQMSG_LIST_FAILED);
      return {Ending::Failed, 0}; // fatal errors deferred
    }
  }
  ApplyComputedFormats(cx.stmt);
  switch (h->kind) {
  case STMT_SUM_STAT:
  case STMT_SORT:
  case STMT_LIST:
  case STMT_SREFORMAT:
  case STMT_REFORMAT:
    if (h->output_columns == 0 && !cx.parse.ItemList) {
      warning(KQMSG_NO_OUTPUT_COLUMN);
      return {Ending::Failed, 0};
    }
    if (!cx.sql_mode) ReportLayout();
    break;
  default:
    break;
  }
  StmtRecordCount = 0;
  apply_row_counts(cx.stmt);
  if (uses_tape(h)) TapeSetup(cx.stmt);
  if (h->kind == STMT_TLOAD) {
    TapeLoadRun(cx.stmt);
    return {Ending::Done, 0};
  }
  // An INSERT with VALUES writes its one row without a row loop.
  if (h->kind == STMT_INSERT_VALUES)
    return InsertRow(cx.stmt, DML_SOURCE_VALUES) == 0 ? Outcome{Ending::Done, 0} : Outcome{Ending::Failed, 0};
  if (run_short_cut(cx.stmt)) return {Ending::Done, 0};
  // A report waiting at the terminal gives back the group latches its
  // scans hold.
  velmora::set_input_wait(ReleaseReadLocks);
  if (cx.sql_mode) {
    // Each block's tables get their paths and restrictions, then the index
    // shortcuts of sorting and grouping, and the plan shown.
    if (PrepareQueryBlocks(cx.stmt) == -1) return {Ending::Failed, 0};
    if (!(h->flags & HDR_NO_OPTIMIZE)) {
      SortByIndex();
      GroupByIndex();
    }
    if (h->flags & HDR_EXPLAIN) {
      ExplainBlock(cx.stmt, 0);
      if (!explain_prompt()) return {Ending::Failed, 0};
    }
    StmtRecordCount = 0;
  }
  if (cx.sql_mode && (h->kind == STMT_SORT || h->kind == STMT_LIST)) ReportLayout();
  // A TOXML report sets up its map and writes its document's head first.
  if (cx.stmt->xml_flags & QB_XML) {
    if (!XmlOutputNameAllowed(cx.stmt)) return {Ending::Failed, 0};
    const auto &xml = velmora::hooks::query_xml();
    const int started = xml.start != nullptr ? xml.start(cx.stmt) : 0;
    if (started < 0) return {Ending::Failed, 0};
    if (started == 1) {
      // Only the schema was wanted: the statement ends normally, with no
      // records listed.
      StmtRecordCount = 0;
      return {Ending::Done, 1};
    }
  }
  // This sentence's ending reports its sorted rows, so its sort items may
  // carry them.
  h->rows_carried = ROWS_CARRIABLE;
  const int r = qengine(cx.stmt);
  if (r == -1 || (r >= KQMSG_ENGINE_FAILURE_FIRST && r <= KQMSG_ENGINE_FAILURE_LAST)) return {Ending::Failed, 0};
  // Rows carried through the sort are taken from its merge by the report;
  // other sorted rows are merged into the output list here.
  if ((h->flags & HDR_SORTED) && h->rows_carried != ROWS_CARRIED && cx.stmt->union_tree == nullptr)
    qinsert(0, nullptr);
  return {Ending::Done, 0};
}

// The closing lines of each kind; false when the statement must end as a
// failure.
bool end_of_statement(CompileContext &cx) {
  stmthdr *h = cx.stmt->header;
  switch (h->kind) {
  case STMT_INSERT_SELECT:
  case STMT_DELETE:
  case STMT_UPDATE:
  case STMT_INSERT_VALUES:
    return true;
  case STMT_TDUMP:
    TapeDumpEnd(cx.stmt);
    return true;
  case STMT_TLOAD:
    TapeLoadEnd(cx.stmt);
    return true;
  case STMT_SUM_STAT:
  case STMT_SORT:
  case STMT_LIST:
  case STMT_COUNT:
  case STMT_SSELECT:
  case STMT_SELECT:
  case STMT_CHECKSUM:
  case STMT_SREFORMAT:
  case STMT_REFORMAT:
    return SentenceEnding(cx.stmt);
  default:
    warning(KQMSG_NO_STATEMENT_ENDING, static_cast<int>(h->kind));
    return true;
  }
}

// The common end: the count in the output list, the SQL rows messages and
// the statement's own transaction. A failed flush or commit takes the
// failure exit: nothing was committed, so no count is reported.
Outcome common_end(CompileContext &cx) {
  stmthdr *h = cx.stmt->header;
  if (h->output_list != nullptr) h->output_list->sl_count = StmtRecordCount;
  if (!cx.sql_mode) return {Ending::Done, 0};
  if (StmtFlushPendingRow(cx.stmt) != 0) return {Ending::Failed, 0};
  if (h->tx_started && DMLEndStatementTx(cx.stmt, 1) != 0) {
    h->rows = 0;
    return {Ending::Failed, 0};
  }
  const int n = h->rows;
  switch (h->kind) {
  case STMT_INSERT_SELECT:
  case STMT_INSERT_VALUES:
    n == 1 ? warning(KQMSG_ROW_INSERTED) : warning(KQMSG_ROWS_INSERTED, n);
    break;
  case STMT_DELETE:
    n == 1 ? warning(KQMSG_ROW_DELETED) : warning(KQMSG_ROWS_DELETED, n);
    break;
  case STMT_UPDATE:
    n == 1 ? warning(KQMSG_ROW_UPDATED) : warning(KQMSG_ROWS_UPDATED, n);
    break;
  default:
    break;
  }
  return {Ending::Done, 0};
}

// The statement from its parse to its end, inside the driver's layer.
Outcome compile_and_run(CompileContext &cx, Call &call) {
  if (yyparse() != 0) {
    if (call.stmt != nullptr) {
      U_release_expbuf(call.mark);
      call.stmt->compiled = cx.stmt;
      FreePendingTrees();
      return {Ending::Returned, -1};
    }
    return {Ending::Failed, 0};
  }
  if (PrepareUnionStatement(cx.stmt) != 0) return {Ending::Failed, 0};
  Outcome o = check(cx, call);
  if (o.ending != Ending::Done) return o;
  if (o.result == 0) {
    o = run(cx, call);
    if (o.ending != Ending::Done) return o;
    if (o.result == 0 && !end_of_statement(cx)) return {Ending::Failed, 0};
  }
  return common_end(cx);
}

void close_list(sellist *&list) {
  if (list != nullptr) SELclose(list);
  list = nullptr;
}

// Frees the caller's text from nothing: a header text that is the caller's
// becomes empty before the release.
void disown_caller_text(CompileContext &cx, const Call &call) {
  stmthdr *h = cx.stmt->header;
  if (h->text.data == call.text.data) h->text = STR{0, nullptr};
  if (h->kept_text.data == call.text.data) h->kept_text = STR{0, nullptr};
}

// The failure exit; with rethrow (a fatal error in a call without a layer
// of its own) the number goes on to the caller's layer after the release.
int failure_exit(CompileContext &cx, Call &call, int msgno, bool rethrow) {
  if (cx.sql_mode && TX_active != nullptr && msgno >= KQMSG_ABANDON && msgno <= kQuietLast) {
    TXErrorRecovery(TX_active);
    cx.stmt->header->tx_started = 0;
  }
  UnionSortsFinish();
  if (cx.stmt->xml_flags & QB_XML) {
    const auto &xml = velmora::hooks::query_xml();
    if (xml.abandon != nullptr) xml.abandon();
  }
  U_release_expbuf(call.mark);
  if (cx.sql_mode) DMLEndStatementTx(cx.stmt, 0);
  FreePendingTrees();
  close_list(Outselptr);
  cx.lex.LexFieldItem.clear();
  cx.lex.LexEcho.clear();
  if (msgno == KQMSG_ABANDON) close_list(cx.stmt->header->output_list);
  disown_caller_text(cx, call);
  ReleaseUnionStatement(cx.stmt);
  StmtRelease(cx.stmt, 1);
  cx.stmt = nullptr;
  cx.block = nullptr;
  if (call.stmt != nullptr && call.stmt->compiled != nullptr) call.stmt->compiled = nullptr;
  if (rethrow || msgno == KQMSG_ABORT_SENTENCE || msgno == KQMSG_LOG_OFF || msgno == KQMSG_END_SESSION)
    fatal_error(msgno);
  set_selected(-1);
  return -1;
}

// Explicit ids that name no record, reported after the report on its print
// unit, once each. Only a sentence names ids; those of an SQL statement are
// derived from its criteria (or a view's key) and are not reported.
void report_missing_ids(CompileContext &cx) {
  const stmthdr *h = cx.stmt->header;
  tableref *t = cx.stmt->tables;
  if (cx.sql_mode || t == nullptr || t->fd == nullptr || t->keys == nullptr || t->key_from_pred ||
      t->access != ACCESS_EXPLICIT || h->kind == STMT_CREATE_VIEW)
    return;
  std::set<std::string> seen;
  for (const exprnode *e = t->keys; e != nullptr; e = e->next_item) {
    if (!seen.insert(std::string(reinterpret_cast<const char *>(e->value.data),
                                 e->value.length > 0 ? static_cast<size_t>(e->value.length) : 0))
             .second)
      continue;
    int status = 0;
    STR got = DBprobe(t->fd, e->value, &status);
    if (got.data != nullptr && got.length > 0) KQfree(got.data);
    if (status & 1) Pprintmsg(h->print_unit, KQMSG_RECORD_NOT_FOUND, &e->value);
  }
}

int normal_end(CompileContext &cx, Call &call) {
  report_missing_ids(cx);
  const int count = StmtRecordCount;
  close_list(Outselptr);
  disown_caller_text(cx, call);
  ReleaseUnionStatement(cx.stmt);
  StmtRelease(cx.stmt, 1);
  U_release_expbuf(call.mark);
  cx.stmt = call.saved_outer;
  cx.block = call.saved_outer;
  set_selected(count);
  return count;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" KQ_EXPORT int RunStatement(STR verb, STR text, STR typed, int pick, sqlstmt *stmt, int flags) {
  auto &cx = velmora::query::compile_context();
  Call call{text, stmt, flags};
  if (call.own_layer()) {
    transflush();
    trans_caching = 1;
  }
  if (cx.stmt != nullptr) {
    if (cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_CALL)) {
      call.saved_outer = cx.stmt;
      cx.stmt = nullptr;
    } else if (stmt == nullptr) {
      fatal(KQMSG_STATEMENT_CURRENT);
      return -1; // fatal errors deferred: the current statement stays as it is
    }
  }
  call.mark = U_mark_expbuf();
  queryblock *top = NewQueryBlock(nullptr);
  top->stmt = stmt;
  cx.stmt = cx.block = top;
  UnionSortsReset();
  LexState &lx = cx.lex;
  lx.LexPickSyntax = static_cast<int16_t>(pick);
  lx.LexPickQuote = pick;
  lx.LexInput = text;
  lx.LexOriginal = typed;
  lx.LexVerbName = verb;
  top->header->text = top->header->kept_text = text;
  top->header->typed_text = velmora::strtext::owned(text);
  lx.LexSavedLiteral.clear();

  // The parser's set-up runs inside the layer too, so that a fatal error
  // of its own (a malformed parse message) releases the statement.
  Outcome outcome;
  int msgno = 0;
  const int critical = Icritical;
  try {
    std::optional<velmora::ErrorLayer> layer;
    if (call.own_layer()) layer.emplace(LAYER_QUERY);
    if (flags == kCallPrepare && ParserReady)
      ParseReset();
    else
      ParseInit();
    outcome = compile_and_run(cx, call);
  } catch (const velmora::FatalError &e) {
    msgno = e.msgno();
    if (!call.own_layer()) return failure_exit(cx, call, msgno, true);
    Icritical = critical;
    outcome = {Ending::Failed, 0};
  }
  switch (outcome.ending) {
  case Ending::Returned:
    return outcome.result;
  case Ending::Failed:
    return failure_exit(cx, call, msgno, false);
  case Ending::Done:
    break;
  }
  return normal_end(cx, call);
}

extern "C" void StmtSetClientLogonValue(int32_t value) {
  g_client_logon_value = value;
}

extern "C" KQ_EXPORT int StmtFlushPendingRow(queryblock *stmt) {
  stmthdr *h = stmt->header;
  const bool insert = h->kind == STMT_INSERT_SELECT || h->kind == STMT_INSERT_VALUES;
  tableref *t = insert ? stmt->insert_target : stmt->tables;
  if (t == nullptr) return 0;
  static unsigned char null_byte = kSqlNull;
  const STR null_key{1, &null_byte};
  if (FlushUpdateRow(stmt, t, null_key) != 0) return -1;
  if (t->view_tables.length == 0) {
    // The run is over: the next one starts with no pending record.
    ResetAssocRows();
    return 0;
  }
  if (h->kind == STMT_UPDATE && stmt->assignments != nullptr && stmt->flag) {
    SwapParserState(h, stmt->tables, 1);
    if (FlushUpdateRow(stmt, t, null_key) != 0) return -1;
  }
  h->rows = h->rows_accumulated;
  return 0;
}
