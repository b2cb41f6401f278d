// StmtRelease: the one release of what a statement and the parser hold,
// partial for a statement the SQL statement layer keeps prepared, full at
// the end of a run or a failure.
#include <string>

#include "query_internal.h"
#include "report/report_internal.h"
#include "sentence/sentence_internal.h"
#include "sql/sql_call.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/query_state.h"
#include "velmora/query_tape.h"
#include "velmora/query_xml_hooks.h"
#include "velmora/report_layout.h"
#include "velmora/select.h"
#include "velmora/terminal_input.h"
#include "velmora/trans.h"
#include "velmora/vdesc.h"

namespace {

using velmora::query::lexer;
using velmora::query::parser;

void empty_at(int index) {
  rel_var(&ATvar[index]);
  str_store(STR{0, nullptr}, &ATvar[index], 0);
}

// The statement's texts the lexer made of its own (never the caller's).
void free_rewritten_text(velmora::query::CompileContext &cx, stmthdr *h) {
  if (!cx.sql_mode || !cx.lex.LexRewritten) return;
  const bool separate = h->kept_text.data != h->text.data;
  if (h->text.data != nullptr && h->text.length > 0) KQfree(h->text.data);
  if (separate && h->kept_text.data != nullptr && h->kept_text.length > 0) KQfree(h->kept_text.data);
  h->text = h->kept_text = STR{0, nullptr};
  cx.lex.LexRewritten = 0;
}

void close_temp_lists(velmora::query::CompileContext &cx) {
  for (sellist *l : cx.parse.TempLists) {
    SELclose(l);
    KQfree(l);
  }
  cx.parse.TempLists.clear();
}

} // namespace

extern "C" KQ_EXPORT void StmtRelease(queryblock *stmt, int full) {
  auto &cx = velmora::query::compile_context();
  auto &p = cx.parse;
  auto &lx = cx.lex;
  stmthdr *h = stmt->header;
  if (p.PrecisionSaved && Pshmseg != nullptr) velmora::pp_set(PPS_PRECISION, static_cast<uint32_t>(p.SavedPrecision));
  p.PrecisionSaved = false;
  velmora::set_input_wait(nullptr);
  current_dictionary = nullptr;
  p.SearchStrings.clear();
  velmora::query::close_phrases(h);
  free_rewritten_text(cx, h);
  // A TOXML document's own file is closed whatever way the run ended.
  if (stmt->xml_flags & QB_XML) {
    const auto &xml = velmora::hooks::query_xml();
    if (xml.abandon != nullptr) xml.abandon();
  }
  if (!full) {
    lx.LexEcho.clear();
    lx.LexFieldItem.clear();
    p.WordBuffer.clear();
  } else {
    velmora::query::AuxPortOff(h);
    if (cx.sql_mode && h->kind != STMT_SSELECT && h->kind != STMT_SELECT) SELclose(&Select[0]);
    ReportRelease(h);
    Pclose(h->print_unit);
    TapeRestore();
    velmora::query::close_reformat_target();
    close_temp_lists(cx);
    empty_at(AT_FILENAME);
    empty_at(AT_ID);
    empty_at(AT_RECORD);
    velmora::query::reset_query_counters();
    if (h->flags & HDR_SORTED) sortfin();
    sortunique = 0; // SAVING UNIQUE holds for one statement
    trans_caching = 0;
    transflush();
    // The statement's blocks, with everything hung on them.
    if (cx.block == stmt) cx.block = nullptr;
    for (queryblock *b = stmt; b != nullptr; b = b->next)
      velmora::query::release_row_state(b);
    FreeBreakSpecs(h);
    velmora::query::FreeCallArguments(h);
    FreeAliasList(h->using_columns); // the JOIN ... USING columns
    h->using_columns = nullptr;
    DMLReleaseStatement(stmt);
    FreeStmtContext(stmt);
    lx.LexFileName.clear();
    lx.LexUsingName.clear();
  }
  lx.LexDataPath.clear();
  lx.LexDictPath.clear();
  lx.LexAsName.clear();
  if (!p.UnionPrep) lx.LexUnion = 0;
}
