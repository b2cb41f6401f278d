// The closing work of each statement kind after the run: the select-list
// ending of SELECT and SSELECT (the count message, the result moved into
// the numbered list and made readable, or dropped when nothing was found),
// the listing ending of SUM, STAT, SORT, LIST and the SQL SELECT (the
// sorted output pass, the label flush, breaks and totals, the closing
// count message), CHECK.SUM's result and REFORMAT's sorted pass.
//
// The statement's output list: the driver points Outselptr at the one list
// kept here (statement_output_list) for the run; the ending moves what it
// holds into the header's numbered list.
#include <cstring>
#include <memory>
#include <string>

#include "column_text.h"
#include "exec/row_internal.h"
#include "query_internal.h"
#include "report/report_internal.h"
#include "sentence_internal.h"
#include "sort/sorted_items.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/print.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/query_tape.h"
#include "velmora/query_xml_hooks.h"
#include "velmora/report_layout.h"
#include "velmora/select.h"
#include "velmora/vdesc.h"

extern "C" {
// The result list saved under its TO SLIST name (save_result_list.cpp).
KQ_EXPORT int SaveResultList(queryblock *stmt, STR name);
}

namespace velmora::query {
namespace {

using namespace cols;

// The closing count messages: (SUM/STAT form, listing form) pairs start at
// these numbers; d is 0 for SUM and STAT, 1 for the others.
constexpr int kCountPlain = KQMSG_SUMMED_COUNT;             // 1100 + d
constexpr int kCountDetail = KQMSG_SUMMED_COUNT_DETAIL;     // 1157 + d
constexpr int kSampledDetail = KQMSG_SAMPLED_SUMMED_DETAIL; // 1159 + d
constexpr int kSampledPlain = KQMSG_SAMPLED_SUMMED_COUNT;   // 1161 + d
// The terminal's print unit.
constexpr int kTerminal = 0;
// The value mark that starts a sorted id's value position.
constexpr int kNoPosition = 0;

sellist g_output{};
bool g_output_ready = false;

void release_row(tableref *t) {
  KQfree(t->key_buf.data);
  KQfree(t->record_buf.data);
  t->key_buf = t->record_buf = STR{0, nullptr};
  t->row_key = t->row_record = STR{0, nullptr};
}

// SELECT and SSELECT: the count, and the result made the numbered list.
bool select_list_ending(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  const ParserState &p = cx.parse;
  // A unique sort (SAVING UNIQUE, SELECT DISTINCT ... TO SLIST) dropped
  // the repeated rows: the list holds fewer than were selected.
  const int count = sortunique && Outselptr != nullptr ? Outselptr->sl_count : StmtRecordCount;
  const bool named = h->list_name.length > 0;
  if (!((p.SearchVerb && p.NoSelectOpt) || h->count_suppressed || named))
    Pprintmsg(h->print_unit, KQMSG_LIST_COUNT, count, static_cast<int>(h->list_number));
  sellist *out = h->output_list;
  if (out != nullptr && out != Outselptr) SELclose(out);
  if (h->explode_buffer != nullptr && p.SearchVerb && p.ExplodeOpt) {
    KQfree(h->explode_buffer);
    h->explode_buffer = nullptr;
  }
  if ((count == 0 && !cx.sql_mode) || (p.SearchVerb && p.NoSelectOpt)) {
    if (Outselptr != nullptr) SELclose(Outselptr);
    return true;
  }
  if (out == nullptr || Outselptr == nullptr) return true;
  if (out != Outselptr) SELcpy(out, Outselptr);
  SELactivate(out, nullptr);
  out->sl_count = count;
  if (named && SaveResultList(stmt, h->list_name) != 0) return false;
  return true;
}

// One sorted row reported: its id (which the row takes over) and, when it
// was carried through the sort, its record (copied); without one the
// record is read by its id where the report needs it, and a row whose
// record has gone is passed over.
void report_sorted_row(CompileContext &cx, queryblock *stmt, STR id, const STR *carried, int32_t value,
                       int32_t subvalue, bool reformat) {
  tableref *t = stmt->tables;
  if (t != nullptr) {
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    release_row(t);
    t->key_buf = id;
    t->row_key = id;
  }
  rel_var(&ATvar[AT_ID]);
  str_store(id, &ATvar[AT_ID], 0);
  bool skip = false;
  if (t != nullptr && (carried != nullptr || t->reread_sorted || t->column_record || t->whole_item || reformat)) {
    int rs = 0;
    STR rec{0, nullptr};
    if (carried != nullptr) {
      const auto n = static_cast<size_t>(carried->length > 0 ? carried->length : 0);
      rec = STR{static_cast<int32_t>(n), static_cast<unsigned char *>(KQmalloc(n + 1))};
      if (n > 0) std::memcpy(rec.data, carried->data, n);
    } else {
      rec = DBread(t->fd, id, &rs);
    }
    if (rs & 1) {
      KQfree(rec.data);
      skip = true;
    } else {
      if (reformat && value > kNoPosition) {
        // Every field becomes its value at the position.
        std::string r = text(rec), cut;
        const std::vector<std::string> fields = split(r, AM);
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i > 0) cut += static_cast<char>(AM);
          const std::vector<std::string> values = split(fields[i], VM);
          if (static_cast<size_t>(value) <= values.size()) cut += values[static_cast<size_t>(value - 1)];
        }
        KQfree(rec.data);
        rec = owned(cut);
      }
      t->record_buf = rec;
      t->row_record = rec;
      t->needs[0] = 1;
      rel_var(&ATvar[AT_RECORD]);
      str_store(rec, &ATvar[AT_RECORD], 0);
    }
  }
  if (t != nullptr) {
    // The exploded position the report writer lists.
    const bool selected = value > kNoPosition;
    t->value_number = selected ? value : kNoPosition;
    t->subvalue_number = selected ? subvalue : 0;
  }
  if (!skip) {
    if (cx.parse.ItemList != 0 && !reformat)
      ReportItem(stmt);
    else
      ReportRow(stmt, STR{0, nullptr});
  }
  if (t != nullptr) release_row(t);
}

// The sorted rows of a listing whose sort items carry them, taken from the
// sort's merge as it goes (no output list is filled, no record read
// again). The sort level is taken off the stack here, so the statement's
// release has none left to end.
void carried_output(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  const std::unique_ptr<SortedItems> sorted = SortedItems::take();
  h->flags &= ~HDR_SORTED;
  h->rows_carried = ROWS_NOT_CARRIED;
  if (sorted == nullptr) return;
  STR item{0, nullptr};
  while (sorted->next(item)) {
    CarriedRow row;
    if (!carried_row(item, row)) continue;
    const auto k = static_cast<size_t>(row.id.length > 0 ? row.id.length : 0);
    STR id{static_cast<int32_t>(k), static_cast<unsigned char *>(KQmalloc(k + 1))};
    if (k > 0) std::memcpy(id.data, row.id.data, k);
    report_sorted_row(cx, stmt, id, row.has_record ? &row.record : nullptr, kNoPosition, 0, false);
  }
}

// The sorted output pass: the sorted ids read back and each row reported.
void sorted_output(CompileContext &cx, queryblock *stmt, bool reformat) {
  stmthdr *h = stmt->header;
  if (!reformat && h->rows_carried == ROWS_CARRIED) {
    carried_output(cx, stmt);
    return;
  }
  sellist *out = h->output_list;
  if (out == nullptr || Outselptr == nullptr) return;
  if (out != Outselptr) {
    SELclose(out);
    SELcpy(out, Outselptr);
  }
  SELactivate(out, nullptr);
  if (out->sl_flags & SEL_FLAG_RECORDS) {
    ReportRecordList(cx.stmt);
    return;
  }
  for (;;) {
    int32_t field = 0, value = 0, subvalue = 0, status = 0;
    STR id = readnext(out, &field, &value, &subvalue, &status, nullptr, nullptr);
    if (status != 0) {
      KQfree(id.data);
      break;
    }
    report_sorted_row(cx, stmt, id, nullptr, value, subvalue, reformat);
  }
}

bool complete_report(const queryblock *b) {
  return b->sample_interval <= 1 && (b->row_limit == 0 || b->output_rows < b->row_limit);
}

// The closing count message and its arguments.
void closing_count(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  const int count = StmtRecordCount;
  const int d = h->kind == STMT_SUM_STAT ? 0 : 1;
  const bool complete = complete_report(stmt);
  int msg = 0;
  bool detail = false;
  if (!cx.sql_mode) {
    // A first table in exploded mode counts plainly.
    const bool exploded = stmt->byexp != 0;
    const bool assocs = stmt->assoc_count != 0;
    if (exploded) {
      msg = kCountPlain + d;
    } else if (!assocs) {
      msg = (complete ? kCountPlain : kSampledPlain) + d;
    } else {
      msg = (complete ? kCountDetail : kSampledDetail) + d;
      detail = true;
    }
  } else {
    const bool assoc_form = stmt->grouping == 0 && h->parsed_assocs == 1 && stmt->assoc_count > 0 &&
                            stmt->assocs[0].exploded != 0;
    if (assoc_form) {
      msg = complete ? KQMSG_LISTED_COUNT_DETAIL : KQMSG_SAMPLED_LISTED_DETAIL;
      detail = true;
    } else {
      msg = complete ? KQMSG_LISTED_COUNT : KQMSG_SAMPLED_LISTED_COUNT;
    }
  }
  if (detail) {
    Pprintmsg(h->print_unit, msg, count, static_cast<int>(h->detail_lines));
    if (count == 0 && h->print_unit != kTerminal) printmsg(msg, count, static_cast<int>(h->detail_lines));
  } else {
    Pprintmsg(h->print_unit, msg, count);
    if (count == 0 && h->print_unit != kTerminal) printmsg(msg, count);
  }
}

// The label rows still to print: each row, then the skip lines. The
// report writer fills its own rows; the header's rows are the set-up's.
void flush_labels(queryblock *stmt) {
  stmthdr *h = stmt->header;
  if (!(h->flags & HDR_LABELS)) return;
  if (h->report != nullptr) velmora::report::FlushLabelRow(stmt, velmora::report::ReportStateOf(stmt));
  if (h->labels_pending == 0 || h->label_rows == nullptr) return;
  for (int r = 0; r < h->label_row_count; ++r) {
    STR &row = h->label_rows[r];
    Pprint(h->print_unit, row.length, row.data);
    Pcrlf(h->print_unit);
    row.length = std::min<int32_t>(row.length, h->label_indent);
  }
  for (int i = 0; i < h->label_skip; ++i)
    Pcrlf(h->print_unit);
  const Pchan *c = h->print_unit >= 0 && h->print_unit < PCHANNELS ? Pctrl[h->print_unit].pchan : nullptr;
  if ((h->flags & HDR_DBL_SPC) && !(h->flags & HDR_DET_SUP) && c != nullptr && c->length > 0) Pcrlf(h->print_unit);
  h->labels_pending = 0;
}

// The break records still pending, and the grand total.
void breaks_and_totals(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  const int count = StmtRecordCount;
  const bool item_listing = cx.parse.ItemList != 0;
  // The pending breaks, newest first as the header keeps them: each is
  // printed for its level and freed.
  auto *b = static_cast<breakspec *>(h->pending_breaks);
  h->pending_breaks = nullptr;
  h->heading_break = nullptr;
  while (b != nullptr) {
    breakspec *next = b->next;
    b->eject = 0; // its eject mark
    if (count != 0 && !item_listing) ReportFormat(h->break_levels - b->level + 2, b);
    release(b->text);
    KQfree(b);
    b = next;
  }
  // The grand total: without a GRAND.TOTAL text it is printed with no
  // break record (the '=' line under the totals, "**" under the first
  // column).
  auto *grand = static_cast<breakspec *>(h->grand_total);
  h->grand_total = nullptr;
  const bool pick_grand = cx.lex.LexPickSyntax && grand != nullptr && h->break_levels > 0;
  if (count != 0 && (cx.parse.TotalsOpt || pick_grand)) {
    if (grand != nullptr && grand->eject) Peject(h->print_unit);
    ReportFormat(h->break_levels + 1, grand);
    if (h->kind == STMT_SUM_STAT && cx.parse.StatVerb) {
      for (int i = 0; i < 2; ++i) {
        ++cx.parse.StatVerb;
        Pcrlf(h->print_unit);
        ReportFormat(h->break_levels + 1, grand);
      }
    }
  }
  if (grand == nullptr) return;
  release(grand->text);
  KQfree(grand);
}

void listing_ending(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  const int count = StmtRecordCount;
  if (h->kind == STMT_SUM_STAT) Pcrlf(h->print_unit);
  if ((h->flags & (HDR_SORTED | HDR_PERCENT)) && stmt->union_tree == nullptr && stmt->grouping == 0)
    sorted_output(cx, stmt, false);
  // An SQL report counts its rows in the header when it explodes them;
  // otherwise each selected row was counted as it was dispatched.
  if (cx.sql_mode && h->rows > 0) StmtRecordCount = h->rows;
  flush_labels(stmt);
  breaks_and_totals(cx, stmt);
  if (count == 0 && !(h->flags & HDR_FORCE) && h->print_unit >= 0 && h->print_unit < PCHANNELS &&
      Pctrl[h->print_unit].pchan != nullptr)
    Pctrl[h->print_unit].pchan->flags &= ~PF_NEWPAGE;
  // A report whose last lines filled the screen's page ends there: its
  // closing count begins no page of headings alone.
  const auto stay_on_page = [h] {
    if (h->print_unit == 0 && Pctrl[0].pchan != nullptr) Pctrl[0].pchan->flags &= ~PF_NEWPAGE;
  };
  stay_on_page();
  if (cx.parse.ItemList) return;
  if (stmt->xml_flags & QB_XML) {
    // The document's end and its TO file belong to the XML writer; a
    // TOXML listing has no closing count line.
    const auto &xml = velmora::hooks::query_xml();
    if (xml.finish != nullptr) xml.finish(stmt, count);
    return;
  }
  if (h->count_suppressed) return;
  Pfmtprint(h->print_unit, "\n");
  stay_on_page();
  if (h->margin_given)
    for (int i = 0; i < h->margin; ++i)
      Pfmtprint(h->print_unit, "%s", " ");
  closing_count(cx, stmt);
}

void checksum_ending(queryblock *stmt) {
  stmthdr *h = stmt->header;
  std::string name;
  for (const outcol *c = stmt->outcols; c != nullptr; c = c->next)
    if (!c->hidden) {
      name = text(c->heading);
      break;
    }
  if (name.empty() && stmt->tables != nullptr) name = text(stmt->tables->name);
  const int64_t total = stmt->checksum[0];
  const int count = StmtRecordCount;
  const int64_t average = count != 0 ? total / count : 0;
  STR s = view(name);
  Pprintmsg(h->print_unit, KQMSG_CHECKSUM_RESULT, &s, static_cast<int>(total), static_cast<int>(average), count,
            static_cast<int>(stmt->checksum[1]), static_cast<int>(stmt->checksum[2]));
}

} // namespace

sellist *statement_output_list() {
  if (!g_output_ready) {
    SELinit(&g_output);
    g_output_ready = true;
  }
  return &g_output;
}

bool SentenceEnding(queryblock *stmt) {
  auto &cx = compile_context();
  stmthdr *h = stmt->header;
  switch (h->kind) {
  case STMT_COUNT:
    Pprintmsg(h->print_unit, KQMSG_COUNT_RESULT, StmtRecordCount);
    return true;
  case STMT_SSELECT:
  case STMT_SELECT:
    return select_list_ending(cx, stmt);
  case STMT_SUM_STAT:
  case STMT_SORT:
  case STMT_LIST:
    listing_ending(cx, stmt);
    return true;
  case STMT_CHECKSUM:
    checksum_ending(stmt);
    return true;
  case STMT_SREFORMAT:
  case STMT_REFORMAT:
    if ((h->flags & (HDR_SORTED | HDR_PERCENT)) && stmt->union_tree == nullptr && stmt->grouping == 0)
      sorted_output(cx, stmt, true);
    if (h->flags & HDR_REFORMAT_TAPE) TapeDumpEnd(stmt);
    if (h->output_list != nullptr && h->output_list != Outselptr) SELclose(h->output_list);
    return true;
  default:
    return true;
  }
}

} // namespace velmora::query
